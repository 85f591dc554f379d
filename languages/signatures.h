#pragma once

// A symbol's signature and the documentation comment written above it.

#include <optional>
#include <string>
#include <string_view>

#include "languages/tree_sitter.h"

namespace kestrova::languages {

// The declaration without its body: the text before the first "{", or else the first line;
// for a Python def or class, the header up to the colon that closes it. Trimmed of white
// space at both ends.
std::string extract_signature(TSNode node, std::string_view source);

// A CSS rule's summary: the selector signature followed by the rule's declarations in braces,
// within a budget of 500 bytes ("..." marks what did not fit).
std::string extract_signature_with_body(TSNode node, std::string_view source);

// The "///" or "/**" comments directly above the node (above its export statement, when an
// export statement holds it), cleaned and in source order.
std::optional<std::string> extract_doc_comment(TSNode node, std::string_view source);

}  // namespace kestrova::languages
