/*
 * Parses source text, walks the resulting trees and runs queries over them on top of the
 * tree-sitter C library. Query::compile turns a query text into the library's query plus a list of
 * decoded text predicates per pattern; a QueryCursor then yields structural matches, and the
 * caller passes each one to predicates_hold with the source that was parsed. Parent and sibling
 * lookups first try the thread's current NodeIndex and its predecessors, then fall back to the
 * library. Failures come back as empty optionals or as a QueryError with a position.
 */
#include "languages/tree_sitter.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "platform/text.h"

extern "C" {
// Entry points of the grammar libraries. They have C linkage, so without the extern "C" block the
// linker would look for mangled C++ names.
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_c_sharp();
}

namespace kestrova::languages::ts {

const TSLanguage* rust_grammar() {
    return tree_sitter_rust();
}
const TSLanguage* typescript_grammar() {
    return tree_sitter_typescript();
}
const TSLanguage* tsx_grammar() {
    return tree_sitter_tsx();
}
const TSLanguage* javascript_grammar() {
    return tree_sitter_javascript();
}
const TSLanguage* python_grammar() {
    return tree_sitter_python();
}
const TSLanguage* go_grammar() {
    return tree_sitter_go();
}
const TSLanguage* html_grammar() {
    return tree_sitter_html();
}
const TSLanguage* css_grammar() {
    return tree_sitter_css();
}
const TSLanguage* c_grammar() {
    return tree_sitter_c();
}
const TSLanguage* cpp_grammar() {
    return tree_sitter_cpp();
}
// The grammar's own symbol spells the language c_sharp, while the wrapper uses csharp.
const TSLanguage* csharp_grammar() {
    return tree_sitter_c_sharp();
}

// Clamps the node's range to `source`, so a node from a longer text cannot read past the end: a
// node at bytes 8 to 20 over a 10-byte source gives bytes 8 to 10. The view points into `source`
// and lives no longer than it.
std::string_view node_bytes(TSNode node, std::string_view source) {
    std::size_t start = std::min<std::size_t>(ts_node_start_byte(node), source.size());
    // The lower bound is `start`, already capped at the size, so the bounds given to clamp are in
    // order and the subtraction below cannot wrap.
    std::size_t end = std::clamp<std::size_t>(ts_node_end_byte(node), start, source.size());
    return source.substr(start, end - start);
}

std::string node_text(TSNode node, std::string_view source) {
    std::string_view bytes = node_bytes(node, source);
    if (!platform::text::is_valid_utf8(bytes)) return {};
    return std::string(bytes);
}

// A new parser has no language; until set_language succeeds, parse returns no tree.
Parser::Parser() : parser_(ts_parser_new()) {}

bool Parser::set_language(const TSLanguage* language) {
    return ts_parser_set_language(parser_.get(), language);
}

std::optional<Tree> Parser::parse(std::string_view source) {
    // The null argument is the previous tree for incremental parsing, so each call parses from
    // scratch. Syntax errors still produce a tree, with ERROR nodes in it; null means that no
    // parse took place or finished.
    TSTree* tree = ts_parser_parse_string(parser_.get(), nullptr, source.data(),
                                          static_cast<std::uint32_t>(source.size()));
    if (tree == nullptr) return std::nullopt;
    return Tree(tree);
}

// Uses a cursor because the field name belongs to the position in the parent, which the cursor
// tracks as it moves. The null check comes first so that no cursor is made on a null node.
std::vector<ChildField> children_with_fields(TSNode node) {
    std::vector<ChildField> out;
    if (ts_node_is_null(node)) return out;
    TreeCursor cursor(node);
    if (!cursor.first_child()) return out;
    do {
        out.push_back({cursor.node(), cursor.field_name()});
    } while (cursor.next_sibling());
    return out;
}

std::vector<TSNode> children(TSNode node) {
    std::vector<TSNode> out;
    if (ts_node_is_null(node)) return out;
    TreeCursor cursor(node);
    if (!cursor.first_child()) return out;
    do {
        out.push_back(cursor.node());
    } while (cursor.next_sibling());
    return out;
}

// ---------------------------------------------------------------------------------------
// Queries

struct Query::Predicate {
    enum class Op { Eq, AnyOf, Match };
    Op op = Op::Eq;
    bool positive = true;
    bool match_all = true;  // "any-" variants hold when one captured node satisfies them
    std::uint32_t capture = 0;
    std::optional<std::uint32_t> other_capture;  // #eq? between two captures
    std::vector<std::string> values;             // the literal, or the #any-of? list
    std::shared_ptr<re2::RE2> regex;
};

namespace {

// Cuts the name at `offset` for use in an error message. The accepted characters include those of
// predicate names, such as "any-of?". An offset at or past the end gives an empty view.
std::string_view word_at(std::string_view source, std::uint32_t offset) {
    std::size_t i = std::min<std::size_t>(offset, source.size());
    std::size_t j = i;
    while (j < source.size()) {
        char c = source[j];
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '/' || c == '?' || c == '!';
        if (!word) break;
        ++j;
    }
    return source.substr(i, j - i);
}

// Turns the library's byte offset into a row and column by counting newlines before it. For
// "(a)\n(bad)" and offset 5, the newline at 3 gives row 1 and line_start 4, so column 1; the
// message adds one to each and reads "Query error at 2:2. Invalid node type bad".
QueryError describe(std::string_view source, std::uint32_t offset, TSQueryError kind) {
    QueryError e;
    e.offset = offset;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < source.size(); ++i) {
        if (source[i] == '\n') {
            ++e.row;
            line_start = i + 1;
        }
    }
    e.column =
        static_cast<std::uint32_t>(std::min<std::size_t>(offset, source.size()) - line_start);
    std::string what;
    std::string word(word_at(source, offset));
    switch (kind) {
        case TSQueryErrorNodeType:
            what = "Invalid node type " + word;
            break;
        case TSQueryErrorField:
            what = "Invalid field name " + word;
            break;
        case TSQueryErrorCapture:
            what = "Invalid capture name " + word;
            break;
        case TSQueryErrorStructure:
            what = "Impossible pattern";
            break;
        case TSQueryErrorLanguage:
            what = "Incompatible language";
            break;
        case TSQueryErrorSyntax:
        default:
            what = "Invalid syntax";
            break;
    }
    e.message = "Query error at " + std::to_string(e.row + 1) + ":" + std::to_string(e.column + 1) +
                ". " + what;
    return e;
}

QueryError predicate_error(std::string_view source, std::uint32_t pattern_start, std::string what) {
    QueryError e = describe(source, pattern_start, TSQueryErrorSyntax);
    // The text before the first ". " holds only fixed words, digits and a colon, so this finds the
    // end of the position. The part after it is replaced by `what`.
    std::size_t dot = e.message.find(". ");
    e.message = e.message.substr(0, dot + 2) + what;
    return e;
}

// The view points into memory owned by the query; compile copies it before storing it in a
// predicate.
std::string_view string_value(const TSQuery* q, std::uint32_t id) {
    std::uint32_t len = 0;
    const char* s = ts_query_string_value_for_id(q, id, &len);
    return {s, len};
}

}  // namespace

// These are defaulted here and not in the header because the vector of predicates needs the
// complete Predicate type to move or destroy its elements.
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;

std::expected<Query, QueryError> Query::compile(const TSLanguage* language,
                                                std::string_view source) {
    std::uint32_t offset = 0;
    TSQueryError kind = TSQueryErrorNone;
    TSQuery* raw = ts_query_new(language, source.data(), static_cast<std::uint32_t>(source.size()),
                                &offset, &kind);
    if (raw == nullptr) return std::unexpected(describe(source, offset, kind));
    Query q;
    // Ownership passes to `q` before the predicates are read, so each early return below frees the
    // library's query.
    q.query_.reset(raw);
    std::uint32_t patterns = ts_query_pattern_count(raw);
    q.predicates_.resize(patterns);
    for (std::uint32_t p = 0; p < patterns; ++p) {
        std::uint32_t count = 0;
        const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(raw, p, &count);
        // Predicate errors report where the pattern starts, not where the predicate itself stands.
        std::uint32_t start = ts_query_start_byte_for_pattern(raw, p);
        std::uint32_t i = 0;
        // The steps form a flat list with a Done step after each predicate. For (#eq? @a "x") they
        // are string, capture, string, Done: `end` stops at 3, argc is 2, and the next predicate
        // starts at 4.
        while (i < count) {
            std::uint32_t end = i;
            while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
            // steps[i..end) is one predicate: its operator, then its arguments.
            if (end == i || steps[i].type != TSQueryPredicateStepTypeString) {
                return std::unexpected(predicate_error(source, start, "Invalid predicate"));
            }
            std::string_view op = string_value(raw, steps[i].value_id);
            std::uint32_t argc = end - i - 1;
            const TSQueryPredicateStep* args = steps + i + 1;
            Predicate pred;
            bool known = true;
            if (op == "eq?" || op == "not-eq?" || op == "any-eq?" || op == "any-not-eq?") {
                pred.op = Predicate::Op::Eq;
            } else if (op == "match?" || op == "not-match?" || op == "any-match?" ||
                       op == "any-not-match?") {
                pred.op = Predicate::Op::Match;
            } else if (op == "any-of?" || op == "not-any-of?") {
                pred.op = Predicate::Op::AnyOf;
            } else {
                // The predicate is skipped without an error, so a directive such as #set! compiles
                // but never affects predicates_hold.
                known = false;  // other predicates carry no text condition here
            }
            if (known) {
                // Searches the whole name, since the negation may follow a prefix, as in
                // "any-not-eq?".
                pred.positive = op.find("not-") == std::string_view::npos;
                // "any-of?" begins with "any-" too, but there it refers to the list of values and
                // not to the captured nodes, so it still needs all nodes to satisfy it.
                pred.match_all = !op.starts_with("any-") || pred.op == Predicate::Op::AnyOf;
                // The first argument must be a capture and at least one value must follow, so
                // #any-of? with an empty list is rejected.
                if (argc < 2 || args[0].type != TSQueryPredicateStepTypeCapture) {
                    return std::unexpected(
                        predicate_error(source, start, "Wrong arguments to #" + std::string(op)));
                }
                pred.capture = args[0].value_id;
                if (pred.op == Predicate::Op::AnyOf) {
                    for (std::uint32_t a = 1; a < argc; ++a) {
                        if (args[a].type != TSQueryPredicateStepTypeString) {
                            return std::unexpected(predicate_error(
                                source, start, "Wrong arguments to #" + std::string(op)));
                        }
                        pred.values.emplace_back(string_value(raw, args[a].value_id));
                    }
                } else {
                    if (argc != 2) {
                        return std::unexpected(predicate_error(
                            source, start, "Wrong arguments to #" + std::string(op)));
                    }
                    if (args[1].type == TSQueryPredicateStepTypeCapture) {
                        // A regex has to be known at compile time, so it cannot come from a
                        // capture. Rejecting that here also guarantees that values[0] exists
                        // below.
                        if (pred.op == Predicate::Op::Match) {
                            return std::unexpected(predicate_error(
                                source, start, "Wrong arguments to #" + std::string(op)));
                        }
                        pred.other_capture = args[1].value_id;
                    } else {
                        pred.values.emplace_back(string_value(raw, args[1].value_id));
                    }
                    if (pred.op == Predicate::Op::Match) {
                        // Compiled once and then only read, so matching costs no regex build per
                        // node. Quiet keeps RE2 from logging a bad pattern, which is returned as
                        // an error instead.
                        pred.regex = std::make_shared<re2::RE2>(pred.values[0], RE2::Quiet);
                        if (!pred.regex->ok()) {
                            return std::unexpected(predicate_error(
                                source, start, "Invalid regex " + pred.regex->error()));
                        }
                    }
                }
                q.predicates_[p].push_back(std::move(pred));
            }
            i = end + 1;
        }
    }
    return q;
}

std::optional<std::uint32_t> Query::capture_index(std::string_view name) const {
    std::uint32_t n = ts_query_capture_count(query_.get());
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t len = 0;
        const char* s = ts_query_capture_name_for_id(query_.get(), i, &len);
        if (std::string_view(s, len) == name) return i;
    }
    return std::nullopt;
}

// The predicates of a pattern are joined by "and": the first that fails ends the check. A pattern
// without predicates holds.
bool Query::predicates_hold(const TSQueryMatch& match, std::string_view source) const {
    if (match.pattern_index >= predicates_.size()) return true;
    // The texts are compared in place: node_text's copy per captured node cost an
    // allocation for every candidate match.
    auto text_of = [&](TSNode node) {
        std::string_view bytes = node_bytes(node, source);
        return platform::text::is_valid_utf8(bytes) ? bytes : std::string_view();
    };
    for (const Predicate& pred : predicates_[match.pattern_index]) {
        std::optional<std::string_view> other;
        if (pred.other_capture) {
            // Only the first node of the other capture is used, even if that capture matched
            // several.
            for (std::uint16_t c = 0; c < match.capture_count; ++c) {
                if (match.captures[c].index == *pred.other_capture) {
                    other = text_of(match.captures[c].node);
                    break;
                }
            }
            if (!other) continue;  // nothing to compare with
        }
        // Over every node of the capture: "all" variants need each to satisfy it, "any"
        // variants one; a capture absent from the match leaves the predicate satisfied.
        bool any_node = false;
        bool all_ok = true;
        bool one_ok = false;
        for (std::uint16_t c = 0; c < match.capture_count; ++c) {
            if (match.captures[c].index != pred.capture) continue;
            any_node = true;
            std::string_view text = text_of(match.captures[c].node);
            bool hit = false;
            switch (pred.op) {
                case Predicate::Op::Eq:
                    // With another capture, `values` is empty; values[0] is read only when the
                    // comparison is with a literal.
                    hit = text == (other ? *other : std::string_view(pred.values[0]));
                    break;
                case Predicate::Op::AnyOf:
                    hit = std::find(pred.values.begin(), pred.values.end(), text) !=
                          pred.values.end();
                    break;
                case Predicate::Op::Match:
                    // PartialMatch accepts a hit anywhere in the text, so a pattern that must
                    // cover the whole of it needs ^ and $.
                    hit = RE2::PartialMatch(text, *pred.regex);
                    break;
            }
            // Negation applies per node, before the results are combined. For nodes "a" and "b"
            // against the literal "a", #not-eq? gives false and true, so it fails, while
            // #any-not-eq? holds because one node passes.
            bool ok = hit == pred.positive;
            all_ok = all_ok && ok;
            one_ok = one_ok || ok;
        }
        if (!any_node) continue;
        if (pred.match_all ? !all_ok : !one_ok) return false;
    }
    return true;
}

QueryCursor::QueryCursor() : cursor_(ts_query_cursor_new()) {}

// Starts a new run from `node` and drops the state of any earlier one. The query and the tree must
// stay alive while matches are being read.
void QueryCursor::exec(const Query& query, TSNode node) {
    ts_query_cursor_exec(cursor_.get(), query.get(), node);
}

}  // namespace kestrova::languages::ts

namespace kestrova::languages::ts {

namespace {
// Head of this thread's chain of live indexes, linked through previous_; null when there is none.
thread_local const NodeIndex* current_index = nullptr;
}

// Works from the sorted, distinct start bytes of the targets, so one binary search tells whether a
// subtree can contain a target and the others are not entered. The root gets no links of its own;
// looking it up falls through to the library.
NodeIndex::NodeIndex(TSNode root, const std::vector<TSNode>& targets) : previous_(current_index) {
    std::vector<std::uint32_t> starts;
    starts.reserve(targets.size());
    for (TSNode t : targets) starts.push_back(ts_node_start_byte(t));
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    auto holds_target = [&](TSNode n) {
        std::uint32_t s = ts_node_start_byte(n);
        std::uint32_t e = ts_node_end_byte(n);
        auto it = std::lower_bound(starts.begin(), starts.end(), s);
        // The first start at or after `s` decides. With starts 10 and 40, a node over 12 to 30
        // finds 40 and is left out, while one over 12 to 50 is kept. The equality test keeps
        // zero-width nodes, for which *it < e cannot hold.
        return it != starts.end() && (*it < e || *it == s);
    };
    if (!starts.empty()) {
        // Depth-first over the nodes that hold a target's start; every child of such a node
        // gets its links.
        std::vector<TSNode> stack{root};
        while (!stack.empty()) {
            TSNode node = stack.back();
            stack.pop_back();
            TreeCursor cursor(node);
            if (!cursor.first_child()) continue;
            // Stays null for the first child, which has no previous sibling.
            TSNode prev{};
            do {
                TSNode child = cursor.node();
                // Written for each child, including those not entered, so siblings of a target's
                // ancestors are answered from the index too.
                links_[{child.id, ts_node_start_byte(child)}] = {node, prev};
                if (holds_target(child)) stack.push_back(child);
                prev = child;
            } while (cursor.next_sibling());
        }
    }
    current_index = this;
}

NodeIndex::~NodeIndex() {
    // Puts back the index that was current at construction, so nested indexes must be destroyed in
    // reverse order and on the thread that made them.
    current_index = previous_;
}

// Null means the node is not indexed, which differs from links whose `prev` is a null node.
const NodeIndex::Links* NodeIndex::find(TSNode node) const {
    auto it = links_.find({node.id, ts_node_start_byte(node)});
    return it == links_.end() ? nullptr : &it->second;
}

TSNode parent(TSNode node) {
    // Goes from the innermost index outwards, so a nested index does not hide the nodes known to
    // an outer one.
    for (const NodeIndex* index = current_index; index != nullptr; index = index->previous_) {
        if (const auto* links = index->find(node)) return links->parent;
    }
    return ts_node_parent(node);
}

TSNode prev_sibling(TSNode node) {
    for (const NodeIndex* index = current_index; index != nullptr; index = index->previous_) {
        // A null `prev` is returned as the answer: the node is a first child, and the library need
        // not be asked.
        if (const auto* links = index->find(node)) return links->prev;
    }
    return ts_node_prev_sibling(node);
}

// The node itself does not count as a level: with `levels` 2 the node, its parent and its
// grandparent are tested, and with 0 only the node.
TSNode self_or_ancestor(TSNode node, std::string_view wanted, int levels) {
    if (kind(node) == wanted) return node;
    TSNode up = node;
    for (int level = 0; level < levels; ++level) {
        up = parent(up);
        // Past the root there is no parent, so the search ends before `levels` is used up.
        if (ts_node_is_null(up)) break;
        if (kind(up) == wanted) return up;
    }
    return TSNode{};
}

}  // namespace kestrova::languages::ts
