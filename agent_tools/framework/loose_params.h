#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The lenient parameter reading of the code tools, check_errors and the cloud
// and task tools: a value counts only when it has the expected JSON kind, and
// anything else (absent, null, a number written as a string, a negative or
// fractional count, a blank text) reads as absent, so the caller's default or
// its own "required" text applies instead of a reader error.
// The folder is named for what it holds; the namespace keeps its settled name.
namespace kestrova::tools {

using Json = nlohmann::json;

// A JSON string; parameters that are not an object hold nothing.
std::optional<std::string> string_param(const Json& params, std::string_view key);
// A JSON string trimmed of Unicode white space, when anything is left of it.
std::optional<std::string> filled_text_param(const Json& params, std::string_view key);
// A JSON boolean.
std::optional<bool> bool_param(const Json& params, std::string_view key);
// A JSON number that is a whole number of at least 0.
std::optional<uint64_t> count_param(const Json& params, std::string_view key);

}  // namespace kestrova::tools
