#pragma once

// Small node and text helpers shared by the display extractors (internal to this folder).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "languages/display.h"
#include "languages/display_extract.h"
#include "languages/kinds.h"
#include "languages/tree_sitter.h"

namespace kestrova::languages {

inline bool is_null(TSNode n) {
    return ts_node_is_null(n);
}

// The first child under field `name`, or a null node.
inline TSNode field(TSNode n, std::string_view name) {
    if (is_null(n)) return n;
    return ts_node_child_by_field_name(n, name.data(), static_cast<std::uint32_t>(name.size()));
}

// Every child under field `name`, in order.
std::vector<TSNode> field_children(TSNode n, std::string_view name);
std::vector<TSNode> named_children(TSNode n);
// The direct children (named and anonymous) of kind `kind`.
std::vector<TSNode> children_of_kind(TSNode n, std::string_view kind);

// The node's text, "" for a null node or bytes that are not UTF-8.
inline std::string str(TSNode n, std::string_view source) {
    return is_null(n) ? std::string() : text(n, source);
}
// The first direct child of kind `kind`, or a null node.
inline TSNode first(TSNode n, std::string_view kind) {
    if (is_null(n)) return n;
    return child_by_kind(n, kind).value_or(TSNode{});
}

// Split at Unicode white space and joined with single blanks.
std::string spaced(std::string_view text);
std::string_view trim(std::string_view text);
// Without every leading repetition of `prefix`.
std::string_view drop_leading(std::string_view text, std::string_view prefix);
// Without quotation marks (double and single) at either end.
std::string_view unquote(std::string_view text);
// A direct anonymous child whose kind is exactly `word`.
bool has_anonymous(TSNode n, std::string_view word);
// The source bytes [start, end) read lossily (empty when end < start).
std::string lossy(std::string_view source, std::uint32_t start, std::uint32_t end);

inline DetailRow row(std::string key, std::optional<std::string> value, std::string style) {
    return DetailRow{std::move(key), std::move(value), std::move(style), std::nullopt};
}

}  // namespace kestrova::languages

namespace kestrova::languages {

// Per-language extractors.
namespace c {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
std::optional<TSNode> declared_name(TSNode declarator);
std::string type_around(TSNode declaration, TSNode declarator, TSNode name,
                        std::string_view source);
std::string collapse(const std::vector<std::string>& texts);
std::vector<DetailRow> param_rows(TSNode list, std::string_view source);
SymbolDisplay extract_enum(TSNode node, std::string_view name, std::string_view source);
SymbolDisplay extract_typedef(TSNode node, std::string_view name, std::string_view source);
}  // namespace c
namespace cpp {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
bool has_keyword(TSNode node, std::string_view keyword);
}  // namespace cpp
namespace css {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
SymbolDisplay extract_selector(TSNode node, std::string_view name, std::string_view source,
                               std::string_view prefix);
}  // namespace css
namespace csharp {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
std::string spaced(std::string_view text);
std::string type_parameters(TSNode node, std::string_view source);
std::vector<std::string> attributes_and_modifiers(TSNode node, std::string_view source);
std::vector<std::string> accessors(TSNode node, std::string_view source);
std::vector<DetailRow> param_rows(TSNode list, std::string_view source);
SymbolDisplay extract_member(TSNode node, std::string_view name, std::string_view source);
}  // namespace csharp
namespace go {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
}
namespace rust_lang {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
bool has_visibility(TSNode node, std::string_view source);
}  // namespace rust_lang
namespace typescript {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
}
namespace javascript {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
SymbolDisplay extract_const(TSNode node, std::string_view name, std::string_view source);
}  // namespace javascript
namespace python {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
}
namespace html {
SymbolDisplay extract(SymbolKind kind, TSNode node, std::string_view name, std::string_view source);
}

}  // namespace kestrova::languages
