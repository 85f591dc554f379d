#pragma once

#include <nlohmann/json.hpp>

#include "llm_core/types.h"

namespace kestrova::sdk {

// Reads an OpenAI-style usage object, with the cache and cost members that different vendors
// use. Counts are taken only from non-negative JSON integers (wider values keep their low 32
// bits); the total falls back to input + output, saturating. Any value is accepted: a null or
// odd usage gives zero counts.
llm::Usage parse_openai_usage(const nlohmann::json& usage);

}  // namespace kestrova::sdk
