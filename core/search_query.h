#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// Reads the query language of the full-text index and writes the equivalent
// FTS5 MATCH expression, built only from quoted words, column filters and
// the operators AND, OR and NOT. The expression is bound as a parameter; no
// text of the query reaches SQL or FTS5 syntax unquoted.
//
// The language:
//   word            looked up in content and symbol_names
//   "a phrase"      the words in this order, next to each other
//   field:word      field:"a phrase"   content, symbol_names; path and
//                   language take one exact value (quoted, or up to white space)
//   +clause         must match       -clause   must not match
//   a AND b         both must match  a OR b    either (the default)
//   ( ... )         grouping
// Groups nest at most kMaxQueryNesting deep; a deeper query is refused.
// A word splits into the index's words; several become a phrase ("foo_bar"
// finds foo followed by bar). Words longer than 40 bytes are dropped.
//
// Result: the expression, none when nothing can match (an empty query, or
// only words that were dropped), or an error text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> to_fts_match(
    std::string_view query);

inline constexpr int kMaxQueryNesting = 32;

// The query with each of the 22 characters " ! # & ( ) * + - / : < > ? [ \ ] ^ { | } ~
// replaced by a space.
std::string clean_query(std::string_view query);

}  // namespace kestrova::core
