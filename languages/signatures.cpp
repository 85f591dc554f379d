#include "languages/signatures.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/text.h"

namespace kestrova::languages {

namespace {

// A Python def or class: its header ends at the colon before the body, and a "{" after that
// colon (a dict in the body, a docstring) or before it (a dict as a default value) must not
// end it.
bool python_block_header(TSNode node) {
    if (ts_node_language(node) != ts::python_grammar()) return false;
    std::string_view kind = ts::kind(node);
    return kind == "function_definition" || kind == "class_definition";
}

// The end byte of the colon that closes a Python def or class header: the last colon among
// the node's own tokens before its body. None when error recovery left no such colon.
std::optional<std::uint32_t> python_header_colon_end(TSNode node) {
    std::optional<std::uint32_t> end;
    for (const ts::ChildField& child : ts::children_with_fields(node)) {
        if (child.field != nullptr && std::string_view(child.field) == "body") break;
        if (!ts_node_is_named(child.node) && ts::kind(child.node) == ":") {
            end = ts_node_end_byte(child.node);
        }
    }
    return end;
}

std::string_view first_line(std::string_view view) {
    view = view.substr(0, view.find('\n'));
    if (view.ends_with('\r')) view.remove_suffix(1);
    return view;
}

}  // namespace

std::string extract_signature(TSNode node, std::string_view source) {
    // The text is read whole (bytes that are not UTF-8 anywhere in it make it empty), but only
    // the part kept is copied: a definition can hold most of the file.
    std::string_view view = ts::node_bytes(node, source);
    if (!platform::text::is_valid_utf8(view)) return {};
    if (python_block_header(node)) {
        auto colon = python_header_colon_end(node);
        view = colon ? view.substr(0, *colon - ts_node_start_byte(node)) : first_line(view);
        return std::string(platform::text::trim_unicode(view));
    }
    std::size_t brace = view.find('{');
    if (brace != std::string_view::npos) {
        view = view.substr(0, brace);
    } else {
        view = first_line(view);
    }
    return std::string(platform::text::trim_unicode(view));
}

std::string extract_signature_with_body(TSNode node, std::string_view source) {
    std::string base = extract_signature(node, source);
    TSNode rule = ts::self_or_ancestor(node, "rule_set", 5);
    if (ts_node_is_null(rule)) return base;
    TSNode block{};
    for (TSNode child : ts::children(rule)) {
        if (ts::kind(child) == "block") {
            block = child;
            break;
        }
    }
    if (ts_node_is_null(block)) return base;
    std::vector<std::string> declarations;
    for (TSNode child : ts::children(block)) {
        if (ts::kind(child) != "declaration") continue;
        std::string text = ts::node_text(child, source);
        std::string_view d = platform::text::trim_unicode(text);
        while (d.ends_with(';')) d.remove_suffix(1);
        if (!d.empty()) declarations.emplace_back(d);
    }
    if (declarations.empty()) return base;
    std::string out = base + " { ";
    std::size_t budget = out.size() >= 500 ? 0 : 500 - out.size();
    for (std::size_t k = 0; k < declarations.size(); ++k) {
        std::string piece = declarations[k];
        if (k + 1 < declarations.size()) piece += "; ";
        if (piece.size() > budget) {
            out += "...";
            break;
        }
        out += piece;
        budget -= piece.size();
    }
    out += " }";
    return out;
}

std::optional<std::string> extract_doc_comment(TSNode node, std::string_view source) {
    // A comment written above `export function f` or `export class C` is a sibling of the
    // export statement, not of the declaration it holds.
    TSNode anchor = node;
    if (TSNode up = ts::parent(node); !ts_node_is_null(up) && ts::kind(up) == "export_statement") {
        anchor = up;
    }
    std::vector<std::string> lines;
    for (TSNode sib = ts::prev_sibling(anchor); !ts_node_is_null(sib);
         sib = ts::prev_sibling(sib)) {
        std::string_view kind = ts::kind(sib);
        if (kind != "comment" && kind != "line_comment" && kind != "block_comment") break;
        std::string text = ts::node_text(sib, source);
        std::string_view t = text;
        if (t.size() < 3 || !(t.starts_with("///") || t.starts_with("/**"))) break;
        while (t.starts_with("///")) t.remove_prefix(3);
        while (t.starts_with("/**")) t.remove_prefix(3);
        while (t.ends_with("*/")) t.remove_suffix(2);
        lines.emplace_back(platform::text::trim_unicode(t));
    }
    if (lines.empty()) return std::nullopt;
    std::reverse(lines.begin(), lines.end());
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

}  // namespace kestrova::languages
