#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_platform::walk {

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

    // `rel` is the path relative to the ignore file's folder, '/'-separated;
    // `name` is its last component.
    bool matches(std::string_view rel, std::string_view name, bool is_dir) const;
};

// Parses one line; false for blank lines and comments.
bool parse_ignore_line(std::string_view line, IgnorePattern& out);

// All patterns of an ignore file's text (a leading UTF-8 byte-order mark is skipped).
std::vector<IgnorePattern> parse_ignore_text(std::string_view text);

// Expands "{a,b}" alternatives (not nested) into separate patterns. An
// unclosed brace or class is an error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> expand_braces(std::string_view glob);

}  // namespace kestrova_platform::walk
