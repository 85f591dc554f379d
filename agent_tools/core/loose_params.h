#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The lenient parameter reading of the code tools and check_errors: a value
// counts only when it has the expected JSON kind, and anything else (absent,
// null, a number written as a string, a negative or fractional count) reads as
// absent, so the caller's default applies instead of an error.
namespace kestrova_agent_tools::core::loose_params {

using Json = nlohmann::json;

// A JSON string; parameters that are not an object hold nothing.
std::optional<std::string> string_param(const Json& params, std::string_view key);
// A JSON boolean.
std::optional<bool> bool_param(const Json& params, std::string_view key);
// A JSON number that is a whole number of at least 0.
std::optional<uint64_t> count_param(const Json& params, std::string_view key);

}  // namespace kestrova_agent_tools::core::loose_params
