// Fills {key} placeholders of a prompt with context values.
#pragma once

#include <string>
#include <string_view>

#include "agents/pipelines/pipeline.h"

namespace kestrova::agents {

// Replaces every "{key}" (key: one or more ASCII letters, digits, "_" or "-") whose key is in the
// context with that payload's text; unknown keys stay as written, braces included. Matches are
// found left to right without overlap and inserted text is not scanned again, so "{{a}}" becomes
// "{" + value + "}". A hand scanner in one pass: linear in the text, whatever its shape.
std::string resolve_templates(std::string_view text, const PipelineContext& context);

}  // namespace kestrova::agents
