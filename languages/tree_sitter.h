#pragma once

// Owning wrappers around the tree-sitter C library, plus the text predicates of queries,
// which the C library leaves to its caller.

#include <tree_sitter/api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace kestrova::languages::ts {

// The grammars compiled into this program.
const TSLanguage* rust_grammar();
const TSLanguage* typescript_grammar();
const TSLanguage* tsx_grammar();
const TSLanguage* javascript_grammar();
const TSLanguage* python_grammar();
const TSLanguage* go_grammar();
const TSLanguage* html_grammar();
const TSLanguage* css_grammar();
const TSLanguage* c_grammar();
const TSLanguage* cpp_grammar();
const TSLanguage* csharp_grammar();

// The node's source bytes, as they are.
std::string_view node_bytes(TSNode node, std::string_view source);
// The node's source text: empty when its bytes are not valid UTF-8.
std::string node_text(TSNode node, std::string_view source);
// Whether the node is an ERROR node.
inline bool is_error(TSNode node) {
    return ts_node_is_error(node);
}
inline std::string_view kind(TSNode node) {
    return ts_node_type(node);
}

class Tree {
  public:
    explicit Tree(TSTree* tree) : tree_(tree) {}
    TSNode root() const { return ts_tree_root_node(tree_.get()); }
    const TSTree* get() const { return tree_.get(); }

  private:
    struct Deleter {
        void operator()(TSTree* t) const { ts_tree_delete(t); }
    };
    std::unique_ptr<TSTree, Deleter> tree_;
};

class Parser {
  public:
    Parser();
    // False when the runtime refuses the grammar (an ABI it does not read).
    bool set_language(const TSLanguage* language);
    // No tree when the runtime gives up.
    std::optional<Tree> parse(std::string_view source);

  private:
    struct Deleter {
        void operator()(TSParser* p) const { ts_parser_delete(p); }
    };
    std::unique_ptr<TSParser, Deleter> parser_;
};

// A cursor over a tree's nodes; the only correct source of a child's field name.
class TreeCursor {
  public:
    explicit TreeCursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
    ~TreeCursor() { ts_tree_cursor_delete(&cursor_); }
    TreeCursor(const TreeCursor&) = delete;
    TreeCursor& operator=(const TreeCursor&) = delete;

    TSNode node() const { return ts_tree_cursor_current_node(&cursor_); }
    // Null when the current node is in no field.
    const char* field_name() const { return ts_tree_cursor_current_field_name(&cursor_); }
    bool first_child() { return ts_tree_cursor_goto_first_child(&cursor_); }
    bool next_sibling() { return ts_tree_cursor_goto_next_sibling(&cursor_); }
    bool parent() { return ts_tree_cursor_goto_parent(&cursor_); }
    std::uint32_t depth() const { return ts_tree_cursor_current_depth(&cursor_); }

  private:
    TSTreeCursor cursor_;
};

// The direct children of a node, in order, with their field names (null when in no field);
// none for a null node.
struct ChildField {
    TSNode node;
    const char* field;
};
std::vector<ChildField> children_with_fields(TSNode node);
// The direct children of a node, in order.
std::vector<TSNode> children(TSNode node);

// Parent and previous sibling. The library finds both by walking down from the root, which
// costs time in proportion to the siblings passed on the way; while a NodeIndex made for the
// nodes an extraction looks at is alive on this thread, both answer at once for those nodes
// and their ancestors. Results are the same with or without one.
TSNode parent(TSNode node);
TSNode prev_sibling(TSNode node);

// The node itself when it is of kind `kind`, else its nearest ancestor of that kind at most
// `levels` steps up; a null node when there is none.
TSNode self_or_ancestor(TSNode node, std::string_view kind, int levels);

class NodeIndex {
  public:
    // Indexes the ancestors of every target, with all their children, walking from `root`
    // with a cursor (no recursion), and makes itself current on this thread until destroyed.
    NodeIndex(TSNode root, const std::vector<TSNode>& targets);
    NodeIndex(const NodeIndex&) = delete;
    NodeIndex& operator=(const NodeIndex&) = delete;
    ~NodeIndex();

  private:
    friend TSNode parent(TSNode);
    friend TSNode prev_sibling(TSNode);
    struct Links {
        TSNode parent;
        TSNode prev;
    };
    struct Key {
        const void* id;
        std::uint32_t start;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.id) ^ (std::size_t{k.start} * 0x9E3779B97F4A7C15ull);
        }
    };
    const Links* find(TSNode node) const;
    std::unordered_map<Key, Links, KeyHash> links_;
    const NodeIndex* previous_;
};

// A query that failed to compile, described the way the library reports it.
struct QueryError {
    std::uint32_t row = 0;     // from 0, in the query source
    std::uint32_t column = 0;  // from 0, in bytes
    std::uint32_t offset = 0;
    std::string message;  // "Query error at {row+1}:{column+1}. {what}"
};

// A compiled query whose text predicates (#eq?, #not-eq?, #any-of?, #match? and their
// negations) are evaluated by predicates_hold. Immutable once made, so one query serves any
// number of cursors on any number of threads.
class Query {
  public:
    [[nodiscard]] static std::expected<Query, QueryError> compile(const TSLanguage* language,
                                                                  std::string_view source);
    Query(Query&&) noexcept;
    Query& operator=(Query&&) noexcept;
    ~Query();

    const TSQuery* get() const { return query_.get(); }
    std::uint32_t pattern_count() const { return ts_query_pattern_count(query_.get()); }
    std::uint32_t start_byte_for_pattern(std::uint32_t pattern) const {
        return ts_query_start_byte_for_pattern(query_.get(), pattern);
    }
    std::optional<std::uint32_t> capture_index(std::string_view name) const;
    // Whether every text predicate of the match's pattern holds on the source text.
    bool predicates_hold(const TSQueryMatch& match, std::string_view source) const;

  private:
    struct Predicate;
    struct Deleter {
        void operator()(TSQuery* q) const { ts_query_delete(q); }
    };
    Query() = default;
    std::unique_ptr<TSQuery, Deleter> query_;
    std::vector<std::vector<Predicate>> predicates_;  // per pattern
};

class QueryCursor {
  public:
    QueryCursor();
    void exec(const Query& query, TSNode node);
    bool next_match(TSQueryMatch& match) {
        return ts_query_cursor_next_match(cursor_.get(), &match);
    }

  private:
    struct Deleter {
        void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
    };
    std::unique_ptr<TSQueryCursor, Deleter> cursor_;
};

}  // namespace kestrova::languages::ts
