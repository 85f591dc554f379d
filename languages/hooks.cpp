// The content and naming hooks of the configurations: the C++ header test, the TypeScript
// test, and the symbol-name hooks of C++ and C#.

#include <re2/re2.h>

#include <cassert>
#include <cstdlib>
#include <string>
#include <vector>

#include "languages/config.h"
#include "languages/display_helpers.h"
#include "platform/text.h"

namespace kestrova::languages {

namespace {

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

// Marks of C++ in a header. "\s" is written out as the ASCII set (with vertical tab), which
// is what the test means by white space; RE2's "\w" and "\b" are ASCII already.
const RE2& marks() {
    // Compiled once, on the first call. The leading (?m) holds for every alternative, so ^ and $
    // stand for line edges: includes, templates and class heads must begin a line, while std::,
    // constexpr and nullptr count anywhere.
    static const RE2 re(
        "(?m)^[\\t\\x0B\\f\\r ]*#[\\t\\x0B\\f\\r ]*include[\\t\\x0B\\f\\r ]*<(cstdint|cstddef|"
        "cstring|string|vector|map|set|list|array|memory|optional|utility|functional|algorithm|"
        "unordered_map|unordered_set|(i|o|io|s)stream)>"
        "|^[\\t\\x0B\\f\\r ]*template[\\t\\x0B\\f\\r ]*<"
        "|^[\\t\\x0B\\f\\r ]*(class|struct)[\\t\\x0B\\f\\r ]+\\w+[\\t\\x0B\\f\\r ]*(final[\\t\\x0B"
        "\\f\\r ]*)?:[\\t\\x0B\\f\\r ]*(public|private|protected)"
        "|^[\\t\\x0B\\f\\r ]*(class|namespace)[\\t\\x0B\\f\\r ]+\\w+[\\t\\x0B\\f\\r ]*(\\{|$)"
        "|^[\\t\\x0B\\f\\r ]*(public|private|protected)[\\t\\x0B\\f\\r ]*:[\\t\\x0B\\f\\r ]*$"
        "|\\bstd::\\w+"
        "|^[\\t\\x0B\\f\\r ]*using[\\t\\x0B\\f\\r ]+namespace\\b"
        "|\\bconstexpr\\b|\\bnullptr\\b");
    // A pattern that failed to compile would match nothing and make every header read as not C++,
    // so the process stops here, also in builds where assert is compiled out.
    if (!re.ok()) {
        assert(false && "the C++ marks compile");
        std::abort();
    }
    return re;
}

// A negated test of __cplusplus; white space here is the Unicode White_Space set.
const RE2& not_cpp() {
    static const RE2 re(
        "![\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]*(defined[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]*\\(?"
        "[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]*)?__cplusplus");
    if (!re.ok()) {
        assert(false && "compiles");
        std::abort();
    }
    return re;
}

bool has_mark(std::string_view text) {
    return RE2::PartialMatch(text, marks());
}

// Drops comments but copies quoted literals whole, so the slashes in a string such as "a//b" do
// not begin a comment. Newlines inside comments are kept, because the caller reads directives line
// by line and several marks are bound to a line start.
std::string strip_comments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            out.push_back(c);
            ++i;
            while (i < s.size()) {
                char d = s[i];
                if (d == '\\') {
                    out.push_back(d);
                    ++i;
                    if (i < s.size()) out.push_back(s[i++]);
                    continue;
                }
                out.push_back(d);
                ++i;
                // An unescaped newline ends the literal too, so a lone apostrophe, as in 1'000,
                // hides comments no further than the end of its line.
                if (d == c || d == '\n') break;
            }
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            i += 2;
            while (i < s.size()) {
                if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
                    i += 2;
                    break;
                }
                if (s[i] == '\n') out.push_back('\n');
                ++i;
            }
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// State of one open conditional. skip drops the lines of its current branch; skip_else is the
// value skip takes when #else is reached.
struct Block {
    bool skip = false;
    bool skip_else = false;
};

// A condition with "||" does not count, since its branch could be compiled for C too:
// "defined(__cplusplus) || X" is handled like an unrelated condition.
bool tests_cplusplus(std::string_view arg) {
    return arg.find("__cplusplus") != std::string_view::npos &&
           arg.find("||") == std::string_view::npos;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Decides in two passes. A source with no mark is rejected before further work. Otherwise comments
// are removed, branches compiled only for C++ are dropped, and what remains must still hold a
// mark. A C header whose only mark is "namespace x {" under #ifdef __cplusplus therefore returns
// false.
bool cpp_header::reads_as_cpp(std::string_view source) {
    if (!has_mark(source)) return false;
    std::string stripped = strip_comments(source);
    std::string kept;
    kept.reserve(stripped.size());
    std::vector<Block> stack;
    std::string_view rest = stripped;
    while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        std::size_t first = 0;
        while (first < line.size() && ascii_space(line[first])) ++first;
        if (first < line.size() && line[first] == '#' && first + 1 < line.size()) {
            std::size_t p = first + 1;
            while (p < line.size() && ascii_space(line[p])) ++p;
            std::size_t w = p;
            while (w < line.size()) {
                char c = line[w];
                bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_';
                if (!word) break;
                ++w;
            }
            std::string_view directive = line.substr(p, w - p);
            std::string_view arg = line.substr(w);
            if (directive == "if") {
                if (tests_cplusplus(arg)) {
                    bool negated = RE2::PartialMatch(arg, not_cpp());
                    // For "!defined(__cplusplus)" this branch is the C side, so it is kept and its
                    // #else is dropped; a plain test drops this branch and keeps the #else.
                    stack.push_back(negated ? Block{false, true} : Block{true, false});
                } else {
                    // Unrelated conditionals are pushed too, so that each #endif pops its own
                    // entry and not that of an enclosing __cplusplus block.
                    stack.push_back({});
                }
            } else if (directive == "ifdef" || directive == "ifndef") {
                if (trim_ascii(arg) == "__cplusplus") {
                    stack.push_back(directive == "ifdef" ? Block{true, false} : Block{false, true});
                } else {
                    stack.push_back({});
                }
            } else if (directive == "elif") {
                if (!stack.empty()) {
                    bool s = tests_cplusplus(arg) && !RE2::PartialMatch(arg, not_cpp());
                    stack.back() = {s, false};
                }
            } else if (directive == "else") {
                if (!stack.empty()) stack.back() = {stack.back().skip_else, false};
            } else if (directive == "endif") {
                if (!stack.empty()) stack.pop_back();
            }
        }
        bool skipped = false;
        // One skipping level is enough, so a conditional nested in a dropped branch stays dropped
        // whatever its own state. The stack has already changed for this line: an opening #ifdef
        // __cplusplus goes with its branch, while its #endif is judged by the outer levels only.
        for (const Block& b : stack) skipped = skipped || b.skip;
        if (!skipped) {
            kept.append(line);
            kept.push_back('\n');
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return has_mark(kept);
}

bool cpp::claims(std::string_view extension, std::string_view source) {
    if (extension == "h") return cpp_header::reads_as_cpp(source);
    return true;
}

bool typescript::is_typescript(std::string_view, std::string_view source) {
    std::string_view s = source;
    while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
    while (!s.empty()) {
        auto [c, len] = platform::text::decode_first(s);
        // A zero length must end the loop, as removing nothing would repeat it forever.
        if (len == 0 || !platform::text::is_unicode_whitespace(c)) break;
        s.remove_prefix(len);
    }
    // The blank in "<TS " keeps a type assertion such as "<TSNode>x" from being rejected.
    return !(s.starts_with("<?xml") || s.starts_with("<!DOCTYPE") || s.starts_with("<TS "));
}

std::optional<std::string> cpp::symbol_name(TSNode name, TSNode definition,
                                            std::string_view source) {
    auto text_of = [&](TSNode n) -> std::optional<std::string> {
        std::string_view bytes = ts::node_bytes(n, source);
        if (!platform::text::is_valid_utf8(bytes)) return std::nullopt;
        return std::string(bytes);
    };
    std::string_view kind = ts::kind(name);
    if (kind != "pointer_declarator" && kind != "reference_declarator" &&
        kind != "function_declarator") {
        return text_of(name);
    }
    if (ts::kind(definition) == "declaration") {
        // A function declarator declared inside a function body gets no name. The walk goes up
        // from the declaration and stops at the first enclosing block or at the translation unit.
        for (TSNode n = ts::parent(definition); !ts_node_is_null(n); n = ts::parent(n)) {
            std::string_view k = ts::kind(n);
            if (k == "translation_unit") break;
            if (k == "compound_statement") return std::nullopt;
        }
    }
    TSNode node = name;
    // Unwraps pointers and references: "int **f()" passes two pointer declarators before the
    // function declarator. "int *p" ends at an identifier without children and gets no name.
    while (ts::kind(node) != "function_declarator") {
        TSNode next = ts_node_child_by_field_name(node, "declarator", 10);
        if (ts_node_is_null(next)) next = ts_node_named_child(node, 0);
        if (ts_node_is_null(next)) return std::nullopt;
        node = next;
    }
    node = ts_node_child_by_field_name(node, "declarator", 10);
    if (ts_node_is_null(node)) return std::nullopt;
    // For "a::b::f" the name field leads one qualifier further in each time, so only the last
    // part, "f", is returned.
    while (ts::kind(node) == "qualified_identifier") {
        TSNode next = ts_node_child_by_field_name(node, "name", 4);
        if (ts_node_is_null(next)) break;
        node = next;
    }
    std::string_view k = ts::kind(node);
    if (k == "identifier" || k == "field_identifier" || k == "operator_name" ||
        k == "destructor_name") {
        return text_of(node);
    }
    if (k == "template_function") {
        TSNode n = ts_node_child_by_field_name(node, "name", 4);
        if (ts_node_is_null(n)) return std::nullopt;
        return text_of(n);
    }
    // Other shapes, such as the parenthesized declarator in "int (*p)(int)", give no symbol name.
    return std::nullopt;
}

bool csharp::has_keyword(TSNode node, std::string_view word) {
    return has_anonymous(node, word);
}

std::optional<std::string> csharp::symbol_name(TSNode name, TSNode definition,
                                               std::string_view source) {
    std::string_view kind = ts::kind(definition);
    if (kind == "indexer_declaration") return "this[]";
    std::string_view bytes = ts::node_bytes(name, source);
    if (!platform::text::is_valid_utf8(bytes)) return std::nullopt;
    std::string normal = platform::text::join_words(bytes);
    if (kind == "operator_declaration") return "operator " + normal;
    if (kind == "destructor_declaration") return "~" + normal;
    if (kind == "conversion_operator_declaration") {
        // A conversion without the "explicit" keyword is named implicit, so one to int becomes
        // "implicit operator int".
        return std::string(has_keyword(definition, "explicit") ? "explicit" : "implicit") +
               " operator " + normal;
    }
    return normal;
}

}  // namespace kestrova::languages
