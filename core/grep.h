#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace kestrova::core {
class Store;
}

namespace kestrova::core {

// The most bytes of one line kept in memory at a time (its line feed counted). A longer line is
// still searched to its end, in windows of this size that overlap by a quarter of it (a match
// longer than the overlap that crosses from one window into the next is not seen); its reported
// text, and its text as a context line, is its first max_line_bytes bytes cut back to a whole
// character, while the column still counts from the line's real start. At most about twice
// this is held for one line.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// The longest pattern a search accepts; a longer one is refused before it is compiled.
inline constexpr std::size_t kMaxPatternBytes = std::size_t{64} << 10;

struct GrepOptions {
    std::optional<std::uint64_t> max_matches;  // stop once this many hits are collected
    std::uint64_t before_context = 0;
    std::uint64_t after_context = 0;
    bool case_insensitive = false;
    bool smart_case = false;  // ignore case when the pattern holds no upper-case letter
    std::size_t max_line_bytes = kMaxLineBytes;
    // When set, the search ends once this moment has passed, keeping what it found so far.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct ContextLine {
    std::uint64_t line = 0;  // 1-based
    std::string text;
    bool operator==(const ContextLine&) const = default;
};

struct EnclosingSymbol {
    std::string name;
    std::string kind;  // the stored kind word
    bool operator==(const EnclosingSymbol&) const = default;
};

struct GrepMatch {
    std::string path;  // the searched folder joined with the path below it
    std::uint64_t line = 0;
    std::optional<std::uint64_t> col;  // 1 + byte offset of the first match in the line
    std::string text;
    std::vector<ContextLine> before;
    std::vector<ContextLine> after;
    std::optional<EnclosingSymbol> enclosing_symbol;
    bool operator==(const GrepMatch&) const = default;
};

void to_json(nlohmann::json& j, const ContextLine& c);
void to_json(nlohmann::json& j, const EnclosingSymbol& s);
void to_json(nlohmann::json& j, const GrepMatch& m);

// A line's bytes as text: invalid UTF-8 becomes U+FFFD, and every carriage
// return and line feed at its end is removed.
std::string line_text(std::string_view bytes);

// Compiles a search pattern as grep does: the case settings, lines matched
// one at a time (a match never spans a line break), and bounded compile
// memory. The error is the engine's message.
[[nodiscard]] std::expected<std::unique_ptr<re2::RE2>, std::string> compile_pattern(
    std::string_view pattern, const GrepOptions& options);

// Receives what the line searcher reports for one search.
class MatchSink {
  public:
    enum class ContextKind { Before, After, Other };

    explicit MatchSink(std::optional<std::uint64_t> max_matches) : max_(max_matches) {}

    // Starts a new file: later hits carry this path; pending before-lines are dropped.
    void begin_file(std::string path);
    // A matching line (its bytes with the terminator; for a line too long to be held whole,
    // its head) and where its first match starts (1 + the byte offset); false: stop this file.
    bool matched_at(std::uint64_t line_number, std::string_view line, std::uint64_t col);
    // A context line; always goes on.
    bool context(ContextKind kind, std::uint64_t line_number, std::string_view line);

    bool full() const { return max_ && hits_.size() >= *max_; }
    std::vector<GrepMatch>& hits() { return hits_; }

  private:
    std::optional<std::uint64_t> max_;
    std::string path_;
    std::vector<GrepMatch> hits_;
    std::vector<ContextLine> pending_before_;
};

// Searches one file line by line (line feed ends a line) and reports to the
// sink. Files holding NUL bytes are searched like any other.
[[nodiscard]] Result<void> search_file(const std::filesystem::path& file, const re2::RE2& pattern,
                                       std::uint64_t before, std::uint64_t after, MatchSink& sink,
                                       std::size_t max_line_bytes = kMaxLineBytes);

// Every regular file under `dir` (default walk filters; links not followed)
// searched for `pattern`: files in walk order, hits in line order. A folder
// that cannot be opened has no hits.
[[nodiscard]] Result<std::vector<GrepMatch>> grep_dir(const std::filesystem::path& dir,
                                                      std::string_view pattern,
                                                      const GrepOptions& options);

struct GrepOutcome {
    std::vector<GrepMatch> hits;
    bool timed_out = false;  // the deadline ended the search; `hits` is what it found until then
};

// As grep_dir, from a handle on the folder (or file) to search, which `shown` names in the
// hits' paths. Folders below are opened from their parent's handle and each file with openat
// and O_NOFOLLOW on its folder's handle, never by path text, so a folder swapped for a link
// while the search runs cannot bring in text from outside the start.
[[nodiscard]] Result<GrepOutcome> grep_at(int start, const std::filesystem::path& shown,
                                          std::string_view pattern, const GrepOptions& options);

// Marks each hit with the innermost stored symbol whose lines enclose it. The
// caller holds the store lock. Store errors leave hits unmarked.
void annotate_enclosing(std::vector<GrepMatch>& hits, Store& store);

}  // namespace kestrova::core
