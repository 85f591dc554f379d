#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrova::platform::walk {

// Wildcard matching with the rules of ignore files: '*' and '?' and classes
// never match '/' when `pathname` is set; "**" between slashes (or at either
// end) spans directories; '\' escapes the next character; classes take
// ranges, '!' or '^' negation and [:alpha:]-style names.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

// One line of an ignore file.
struct IgnorePattern {
    std::string pattern;    // without '!', the leading '/' and the trailing '/'
    bool negated = false;   // "!pattern": re-includes what it matches
    bool dir_only = false;  // "pattern/": matches folders only
    bool anchored = false;  // held a '/': matched against the whole relative path
    std::string original;   // the line as written, for diagnostics

    // How the pattern is matched, settled when it is parsed: most lines of real ignore files
    // are a plain name, "*.ext" or "prefix*", which need no wildcard matcher.
    enum class Form : std::uint8_t { Unknown, Literal, Suffix, Prefix, Glob };
    Form form = Form::Unknown;

    // `rel` is the path relative to the ignore file's folder, '/'-separated;
    // `name` is its last component.
    bool matches(std::string_view rel, std::string_view name, bool is_dir) const;
};

// The patterns of one ignore file, arranged so that a path is judged without trying each in
// turn: plain names and extensions are looked up, only the other patterns are tried.
class IgnoreMatcher {
  public:
    IgnoreMatcher() = default;
    explicit IgnoreMatcher(std::vector<IgnorePattern> patterns);

    bool empty() const { return patterns_.empty(); }
    const std::vector<IgnorePattern>& patterns() const { return patterns_; }

    // The pattern that decides: the last one in file order that matches; nullptr if none.
    const IgnorePattern* last_match(std::string_view rel, std::string_view name, bool is_dir) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Index = std::unordered_map<std::string, std::vector<std::uint32_t>, Hash,
                                     std::equal_to<>>;  // positions, latest first

    std::vector<IgnorePattern> patterns_;
    Index by_name_;       // plain names matched against the last component
    Index by_extension_;  // "*<text>" by what follows the text's last '.'
    // A pattern tried in turn, with a run of plain characters that any path it matches holds
    // (empty when none is known): most paths are turned away by that alone.
    struct Tried {
        std::uint32_t at;
        std::string holds;
    };
    std::vector<Tried> rest_;  // in file order
};

// Parses one line; false for blank lines and comments.
bool parse_ignore_line(std::string_view line, IgnorePattern& out);

// All patterns of an ignore file's text (a leading UTF-8 byte-order mark is skipped).
std::vector<IgnorePattern> parse_ignore_text(std::string_view text);

// Expands "{a,b}" alternatives (not nested) into separate patterns. An
// unclosed brace or class is an error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> expand_braces(
    std::string_view glob);

}  // namespace kestrova::platform::walk
