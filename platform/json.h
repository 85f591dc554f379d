#pragma once

// JSON reading and writing on nlohmann::json. Json keeps object keys sorted; OrderedJson keeps
// them in insertion order for records written "in this order". Every writer replaces invalid
// UTF-8 rather than throwing, and every reader returns its error as a value.
//
// Every reader here refuses a text nested deeper than kMaxDepth before any deeper value is built:
// nlohmann parses without recursion, but copying, comparing and dumping a value recurse once per
// level, so a few hundred kilobytes of "[" from a file, a model or the page would otherwise
// overflow the stack long after the parse succeeded. JSON from outside is read only through
// these functions.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects any reader accepts ("[]" is one level, a scalar none).
inline constexpr std::size_t kMaxDepth = 256;

// The readers' failure text for a deeper text: "JSON nested more than 256 levels deep".
std::string depth_failure();

// True when `value` nests arrays and objects more than `limit` levels deep. Walks without
// recursion, so it is safe on any value, however it was built.
bool deeper_than(const Json& value, std::size_t limit = kMaxDepth);
bool deeper_than(const OrderedJson& value, std::size_t limit = kMaxDepth);

// Compact when indent < 0. Invalid UTF-8 in strings becomes U+FFFD.
std::string dump(const Json& value, int indent = -1);
std::string dump(const OrderedJson& value, int indent = -1);

// The whole text must be one JSON value (surrounding white space allowed). The error is the
// parser's own message without its "[json.exception...]" prefix, depth_failure() for a text
// nested too deeply, or "out of memory" when the value does not fit.
[[nodiscard]] std::expected<Json, std::string> parse(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text);

// As parse, but an object holding the same key twice is an error: "duplicate field `key`".
[[nodiscard]] std::expected<Json, std::string> parse_unique_keys(std::string_view text);
std::expected<OrderedJson, std::string> parse_ordered_unique_keys(std::string_view text);

// For texts that may hold secrets (credentials, tokens): the error names the kind of failure
// and its position only, never the bytes that were read.
[[nodiscard]] std::expected<Json, std::string> parse_redacted(std::string_view text);

// How the readers' type-failure texts ("invalid type: floating point `1.5`, expected u64") write
// the value they found, one rule for every reader in the program.
// A number: the shortest text that reads back as the same double, written positionally and
// always with a decimal point ("1.0", "1.5", "0.0000001", "100000000000000000000.0").
std::string float_text(double value);
// A string: in double quotes, with \", \\, \n, \r, \t, \0, and every other control character
// (C0, DEL and C1) as \u{1b}.
std::string quote_text(std::string_view text);
// The found value as those texts name it ("integer `3`", "string \"a\"", "sequence", "map").
// Null is the one word the readers differ on, so each names its own.
std::string describe_found(const Json& value, std::string_view null_text = "null");

// nlohmann's exception text without its "[json.exception.<kind>.<id>] " prefix.
std::string strip_exception_prefix(std::string_view what);

}  // namespace kestrova::platform::json
