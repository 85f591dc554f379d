/*
 * Turns SymbolDisplay records into compact JSON text and back. Writing fills an order-keeping JSON
 * object and dumps it. Reading takes two stages: the parser's events let TreeBuilder grow a tree
 * of Node values, then read_display walks that tree through the smaller readers, which yield a
 * typed value or an error string that their callers pass up unchanged. The whole text is parsed
 * before the walk begins, so a syntax error near the end is reported ahead of a wrong type near
 * the start. The writer produces the object form, while the reader also takes arrays.
 */
#include "languages/display.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/json_read.h"

namespace kestrova::languages {
namespace {

using Ordered = nlohmann::ordered_json;

Ordered range_json(const SourceRange& r) {
    Ordered o = Ordered::object();
    o["line"] = r.line;
    o["column"] = r.column;
    return o;
}

// The order of the assignments is the order of the members in the text. Key and style are written
// even when they are empty strings, because read_row refuses an object without them; value and
// source may be left out, and read_row then leaves them unset.
Ordered row_json(const DetailRow& row) {
    Ordered o = Ordered::object();
    o["key"] = row.key;
    if (row.value) o["value"] = *row.value;
    o["style"] = row.style;
    if (row.source) o["source"] = range_json(*row.source);
    return o;
}

// ---------------------------------------------------------------------------------------
// Reader. nlohmann's DOM keeps the last of two equal keys and has no depth limit, so the
// text is read through its SAX interface into a small tree that keeps every member in
// order, refusing excessive depth while it reads (the SAX parser itself is iterative).

struct Node {
    // The type tells which of the fields below carries the value, and the others keep their
    // defaults, so a reader has to test it before it uses a field. Signed and Unsigned are
    // separate because the parser reports negative integers through one event and the remaining
    // ones through another.
    enum class Type { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    double float_value = 0;
    std::string text;
    std::vector<Node> elements;
    // A list of pairs instead of a map, so that a key given twice is still there twice when
    // first_sighting looks for repeats.
    std::vector<std::pair<std::string, Node>> members;
};

// Scalars go into the tree through add; arrays and objects go in through open and stay on stack_
// until close. An event that returns false ends the parse at once. The root may be read only after
// the parse has succeeded; after a failure it can be a half-built tree.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    Node root;
    std::string error;

    bool null() override { return add(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.type = Node::Type::Bool;
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n;
        n.type = Node::Type::Signed;
        n.signed_value = v;
        return add(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.type = Node::Type::Unsigned;
        n.unsigned_value = v;
        return add(std::move(n));
    }
    // The second argument is the number as written in the text. It is dropped because no reader
    // accepts a float; the type alone is needed, for the error message.
    bool number_float(number_float_t v, const string_t&) override {
        Node n;
        n.type = Node::Type::Float;
        n.float_value = v;
        return add(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.type = Node::Type::String;
        // The parser hands over a mutable string, so its content can be moved out without a copy.
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(binary_t&) override {
        // JSON text has no binary values; the event belongs to the library's binary formats and is
        // refused here.
        error = "unexpected binary value";
        return false;
    }
    // The argument is an element count, which the parser does not know beforehand for JSON text,
    // so it is ignored.
    bool start_object(std::size_t) override { return open(Node::Type::Object); }
    // One pending key is enough even for nested objects: in {"a":{"b":1}} the inner object is
    // placed, which uses up "a", before the key "b" arrives.
    bool key(string_t& k) override {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Type::Array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // A message that is already recorded is kept, so the first problem wins.
        if (error.empty()) {
            std::string what = ex.what();
            // Keep the reader's own words, without the library's bracketed tag.
            if (auto pos = what.find("] ");
                what.starts_with("[json.exception") && pos != std::string::npos) {
                what = what.substr(pos + 2);
            }
            error = what.empty() ? "syntax error at byte " + std::to_string(position) : what;
        }
        return false;
    }

  private:
    // The open containers, outermost first. They point into the vectors of their parents, which
    // would move on growth. The pointers stay valid because a new node is appended only to the
    // innermost open container: a parent's list cannot grow until its open child has been closed
    // and popped.
    std::vector<Node*> stack_;
    std::string pending_key_;
    bool has_root_ = false;

    // Puts the node where the text has it: as the root when nothing is open, otherwise at the end
    // of the innermost container. The returned address is that of the node inside the tree, which
    // open needs for its stack.
    Node* place(Node&& n) {
        if (stack_.empty()) {
            root = std::move(n);
            has_root_ = true;
            return &root;
        }
        Node* parent = stack_.back();
        if (parent->type == Node::Type::Array) {
            parent->elements.push_back(std::move(n));
            return &parent->elements.back();
        }
        // The parent is an object here, as open pushes only arrays and objects. The key was set by
        // the key event just before this value.
        parent->members.emplace_back(std::move(pending_key_), std::move(n));
        pending_key_.clear();
        return &parent->members.back().second;
    }
    bool add(Node&& n) {
        place(std::move(n));
        return true;
    }
    bool open(Node::Type type) {
        // The check comes before the push, so 128 containers may be open at once and the 129th is
        // refused.
        if (stack_.size() >= kMaxDepth) {
            error = "recursion limit exceeded";
            return false;
        }
        Node n;
        n.type = type;
        // The empty container is placed first and its address in the tree is pushed, so that
        // children land in the tree and not in the local node, which has been moved from.
        stack_.push_back(place(std::move(n)));
        return true;
    }
    bool close() {
        // The stack cannot be empty here, because the parser reports an end only for a container
        // whose start it has reported.
        stack_.pop_back();
        return true;
    }
};

// Gives the words used in error messages. Both integer types read "integer", since the split
// between them comes from the parser and means nothing to a reader of the message.
const char* type_name(const Node& n) {
    switch (n.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return "boolean";
        case Node::Type::Signed:
            return "integer";
        case Node::Type::Unsigned:
            return "integer";
        case Node::Type::Float:
            return "floating point";
        case Node::Type::String:
            return "string";
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
    }
    return "value";
}

using Err = std::unexpected<std::string>;

// For a null where text is needed, the message is "invalid type: null, expected a string".
Err invalid_type(const Node& n, std::string_view expected) {
    return Err(std::string("invalid type: ") + type_name(n) + ", expected " +
               std::string(expected));
}

[[nodiscard]] std::expected<std::string, std::string> read_string(const Node& n) {
    if (n.type != Node::Type::String) return invalid_type(n, "a string");
    return n.text;
}

// Accepts 0 to 4294967295. The value 4294967296 arrives as Unsigned and fails the range check, -1
// arrives as Signed and fails likewise, and 1.0 is a Float and ends as an invalid type, even
// though it is a whole number.
[[nodiscard]] std::expected<std::uint32_t, std::string> read_u32(const Node& n) {
    if (n.type == Node::Type::Unsigned) {
        if (n.unsigned_value > UINT32_MAX) {
            return Err("invalid value: integer `" + std::to_string(n.unsigned_value) +
                       "`, expected u32");
        }
        return static_cast<std::uint32_t>(n.unsigned_value);
    }
    if (n.type == Node::Type::Signed) {
        // The bound is widened to 64 bits so that both comparisons are made between signed values.
        if (n.signed_value < 0 || n.signed_value > static_cast<std::int64_t>(UINT32_MAX)) {
            return Err("invalid value: integer `" + std::to_string(n.signed_value) +
                       "`, expected u32");
        }
        return static_cast<std::uint32_t>(n.signed_value);
    }
    return invalid_type(n, "u32");
}

[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_badges(const Node& n) {
    if (n.type != Node::Type::Array) return invalid_type(n, "a sequence");
    std::vector<std::string> out;
    out.reserve(n.elements.size());
    for (const Node& e : n.elements) {
        auto s = read_string(e);
        // One bad element fails the whole list; the badges read so far are dropped.
        if (!s) return Err(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// Marks a recognised member as seen; a second sighting is an error.
[[nodiscard]] std::expected<void, std::string> first_sighting(bool& seen, std::string_view name) {
    // Callers run this before they read the value, so a repeated member is reported as a duplicate
    // even if its second value also has the wrong type.
    if (seen) return Err(platform::json::duplicate_field(name));
    seen = true;
    return {};
}

Err missing(std::string_view name) {
    return Err(platform::json::missing_field(name));
}

// Also used for arrays that are too short. The member count is the full one, so a row of two
// elements gives "invalid length 2, expected struct DetailRow with 4 elements".
Err too_long(std::size_t len, std::string_view what, std::size_t members) {
    return Err("invalid length " + std::to_string(len) + ", expected " + std::string(what) +
               " with " + std::to_string(members) + " elements");
}

[[nodiscard]] std::expected<SourceRange, std::string> read_range(const Node& n) {
    constexpr std::string_view kWhat = "struct SourceRange";
    if (n.type == Node::Type::Array) {
        if (n.elements.size() != 2) return too_long(n.elements.size(), kWhat, 2);
        auto line = read_u32(n.elements[0]);
        if (!line) return Err(line.error());
        auto column = read_u32(n.elements[1]);
        if (!column) return Err(column.error());
        return SourceRange{*line, *column};
    }
    if (n.type != Node::Type::Object) return invalid_type(n, kWhat);
    std::optional<std::uint32_t> line, column;
    bool seen_line = false, seen_column = false;
    for (const auto& [k, v] : n.members) {
        if (k == "line") {
            if (auto r = first_sighting(seen_line, k); !r) return Err(r.error());
            auto x = read_u32(v);
            if (!x) return Err(x.error());
            line = *x;
        } else if (k == "column") {
            if (auto r = first_sighting(seen_column, k); !r) return Err(r.error());
            auto x = read_u32(v);
            if (!x) return Err(x.error());
            column = *x;
        }
    }
    // Checked after the loop, since members may come in any order; line is reported first when
    // both are absent.
    if (!line) return missing("line");
    if (!column) return missing("column");
    return SourceRange{*line, *column};
}

[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_optional_string(
    const Node& n) {
    // An explicit null and an absent member both end as an empty optional.
    if (n.type == Node::Type::Null) return std::optional<std::string>{};
    auto s = read_string(n);
    if (!s) return Err(s.error());
    return std::optional<std::string>{std::move(*s)};
}

[[nodiscard]] std::expected<std::optional<SourceRange>, std::string> read_optional_range(
    const Node& n) {
    if (n.type == Node::Type::Null) return std::optional<SourceRange>{};
    auto r = read_range(n);
    if (!r) return Err(r.error());
    return std::optional<SourceRange>{*r};
}

[[nodiscard]] std::expected<DetailRow, std::string> read_row(const Node& n) {
    constexpr std::string_view kWhat = "struct DetailRow";
    DetailRow row;
    if (n.type == Node::Type::Array) {
        const auto& e = n.elements;
        // The source may be left off the end of the array, but the value may not: it sits before
        // the style, so a row without one has to hold null there, as in ["n", null, "param"].
        if (e.size() < 3 || e.size() > 4) return too_long(e.size(), kWhat, 4);
        auto key = read_string(e[0]);
        if (!key) return Err(key.error());
        auto value = read_optional_string(e[1]);
        if (!value) return Err(value.error());
        auto style = read_string(e[2]);
        if (!style) return Err(style.error());
        row.key = std::move(*key);
        row.value = std::move(*value);
        row.style = std::move(*style);
        if (e.size() == 4) {
            auto source = read_optional_range(e[3]);
            if (!source) return Err(source.error());
            row.source = *source;
        }
        return row;
    }
    if (n.type != Node::Type::Object) return invalid_type(n, kWhat);
    // Separate flags are needed because the fields cannot show whether they were given: a key of
    // "" is accepted and equals the default, and a null value looks like an absent one.
    bool seen_key = false, seen_value = false, seen_style = false, seen_source = false;
    for (const auto& [k, v] : n.members) {
        if (k == "key") {
            if (auto r = first_sighting(seen_key, k); !r) return Err(r.error());
            auto s = read_string(v);
            if (!s) return Err(s.error());
            row.key = std::move(*s);
        } else if (k == "value") {
            if (auto r = first_sighting(seen_value, k); !r) return Err(r.error());
            auto s = read_optional_string(v);
            if (!s) return Err(s.error());
            row.value = std::move(*s);
        } else if (k == "style") {
            if (auto r = first_sighting(seen_style, k); !r) return Err(r.error());
            auto s = read_string(v);
            if (!s) return Err(s.error());
            row.style = std::move(*s);
        } else if (k == "source") {
            if (auto r = first_sighting(seen_source, k); !r) return Err(r.error());
            auto s = read_optional_range(v);
            if (!s) return Err(s.error());
            row.source = *s;
        }
    }
    if (!seen_key) return missing("key");
    if (!seen_style) return missing("style");
    return row;
}

[[nodiscard]] std::expected<std::vector<DetailRow>, std::string> read_details(const Node& n) {
    if (n.type != Node::Type::Array) return invalid_type(n, "a sequence");
    std::vector<DetailRow> out;
    out.reserve(n.elements.size());
    for (const Node& e : n.elements) {
        auto row = read_row(e);
        if (!row) return Err(row.error());
        out.push_back(std::move(*row));
    }
    return out;
}

[[nodiscard]] std::expected<SymbolDisplay, std::string> read_display(const Node& n) {
    constexpr std::string_view kWhat = "struct SymbolDisplay";
    SymbolDisplay d;
    if (n.type == Node::Type::Array) {
        const auto& e = n.elements;
        // The label is required; badges and details may be cut off from the end, so lengths 1 to 3
        // pass. Details cannot be given without badges in this form, though the badges may be an
        // empty array.
        if (e.empty() || e.size() > 3) return too_long(e.size(), kWhat, 3);
        auto label = read_string(e[0]);
        if (!label) return Err(label.error());
        d.label = std::move(*label);
        if (e.size() > 1) {
            auto badges = read_badges(e[1]);
            if (!badges) return Err(badges.error());
            d.badges = std::move(*badges);
        }
        if (e.size() > 2) {
            auto details = read_details(e[2]);
            if (!details) return Err(details.error());
            d.details = std::move(*details);
        }
        return d;
    }
    if (n.type != Node::Type::Object) return invalid_type(n, kWhat);
    bool seen_label = false, seen_badges = false, seen_details = false;
    for (const auto& [k, v] : n.members) {
        if (k == "label") {
            if (auto r = first_sighting(seen_label, k); !r) return Err(r.error());
            auto s = read_string(v);
            if (!s) return Err(s.error());
            d.label = std::move(*s);
        } else if (k == "badges") {
            if (auto r = first_sighting(seen_badges, k); !r) return Err(r.error());
            auto b = read_badges(v);
            if (!b) return Err(b.error());
            d.badges = std::move(*b);
        } else if (k == "details") {
            if (auto r = first_sighting(seen_details, k); !r) return Err(r.error());
            auto rows = read_details(v);
            if (!rows) return Err(rows.error());
            d.details = std::move(*rows);
        }
    }
    // Badges and details may be missing, which matches to_json leaving out empty lists:
    // {"label":"f()"} reads back as a record with two empty lists.
    if (!seen_label) return missing("label");
    return d;
}

}  // namespace

std::string to_json(const SymbolDisplay& display) {
    Ordered o = Ordered::object();
    o["label"] = display.label;
    if (!display.badges.empty()) o["badges"] = display.badges;
    if (!display.details.empty()) {
        Ordered rows = Ordered::array();
        for (const DetailRow& row : display.details) rows.push_back(row_json(row));
        o["details"] = std::move(rows);
    }
    // The -1 asks for output without line breaks or indentation, and false leaves non-ASCII
    // characters unescaped. The replace handler matters because the default one throws on bytes
    // that are not UTF-8.
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<SymbolDisplay, std::string> from_json(std::string_view text) {
    // The JSON library would skip a leading byte-order mark; a stored value never has one.
    if (text.starts_with("\xEF\xBB\xBF")) return Err("expected value at line 1 column 1");
    TreeBuilder builder;
    bool ok = false;
    try {
        // The last argument makes the parser demand the end of the text after the value, so "{} x"
        // is an error.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return Err(ex.what());
    }
    // The fallback text covers a parse that stopped without recording a message.
    if (!ok) return Err(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    return read_display(builder.root);
}

}  // namespace kestrova::languages
