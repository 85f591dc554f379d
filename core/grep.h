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

// The most bytes of one line kept in memory at a time (its line feed counted). A line up to
// this long is searched whole. A longer one is still searched to its end, in windows of about
// this size that overlap by the longest match the pattern can make, so no match falls between
// two of them; a pattern whose matches have no bound needs the whole line, and such a line is
// then passed over and reported as not searched (SkippedLine). At most about twice this is held
// for one line.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// The most bytes of a line's text that a hit or a context line shows: the whole line when it is
// no longer, else that much around the match (a context line: its start), cut at character
// boundaries with "…" at each cut. The column still counts from the line's real start.
inline constexpr std::size_t kMaxMatchTextBytes = std::size_t{64} << 10;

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

// A line that was not searched, and so may hold matches that the search does not report.
struct SkippedLine {
    enum class Reason {
        // Longer than max_line_bytes, while a match of the pattern may be any length, so the
        // line would have to be held whole.
        TooLong,
        // So long that one search of it whole, which a pattern whose matches may be any length
        // needs, could outlast the deadline by far: the engine's work grows with the line's
        // length times the size of the compiled pattern.
        TooLongForPattern,
    };
    std::string path;
    std::uint64_t line = 0;
    Reason reason = Reason::TooLong;
    bool operator==(const SkippedLine&) const = default;
};

void to_json(nlohmann::json& j, const ContextLine& c);
void to_json(nlohmann::json& j, const EnclosingSymbol& s);
void to_json(nlohmann::json& j, const GrepMatch& m);

// A line's bytes as text: invalid UTF-8 becomes U+FFFD, and every carriage
// return and line feed at its end is removed.
std::string line_text(std::string_view bytes);

// The text shown for a line of `size` bytes (its line feed not counted) around byte `at` (a hit's
// first match; 0 for a context line): as line_text gives it when that is at most
// kMaxMatchTextBytes, else at most that many bytes around `at` (half before it where the line
// allows), cut at character boundaries with "…" at each cut. `bytes` holds the line from byte
// `offset` on, at least the bytes within kMaxMatchTextBytes of `at`.
std::string match_text(std::string_view bytes, std::uint64_t offset, std::uint64_t size,
                       std::uint64_t at);

// Compiles a search pattern as grep does: the case settings, lines matched
// one at a time (a match never spans a line break), and bounded compile
// memory. The error is the engine's message.
[[nodiscard]] std::expected<std::unique_ptr<re2::RE2>, std::string> compile_pattern(
    std::string_view pattern, const GrepOptions& options);

// Receives what the line searcher reports for one search, as it finds it.
class LineReceiver {
  public:
    enum class ContextKind { Before, After, Other };

    // Starts a new file: later hits are in it.
    virtual void begin_file(std::string path) = 0;
    // A matching line's shown text (as match_text gives it; valid during the call only) and
    // where its first match starts (1 + the byte offset); false: stop this file.
    virtual bool matched_at(std::uint64_t line_number, std::string_view text,
                            std::uint64_t col) = 0;
    // A context line's text (match_text); always goes on.
    virtual bool context(ContextKind kind, std::uint64_t line_number, std::string text) = 0;
    // A line that could not be searched.
    virtual void skipped(std::uint64_t line_number, SkippedLine::Reason reason) = 0;
    // No more hits are wanted: the search ends.
    virtual bool full() const = 0;

  protected:
    ~LineReceiver() = default;
};

// Keeps every hit as a GrepMatch, with its context lines, up to `max_matches`.
class MatchSink final : public LineReceiver {
  public:
    explicit MatchSink(std::optional<std::uint64_t> max_matches) : max_(max_matches) {}

    // Later hits carry this path; pending before-lines are dropped.
    void begin_file(std::string path) override;
    bool matched_at(std::uint64_t line_number, std::string_view text, std::uint64_t col) override;
    bool context(ContextKind kind, std::uint64_t line_number, std::string text) override;
    void skipped(std::uint64_t line_number, SkippedLine::Reason reason) override;

    bool full() const override { return max_ && hits_.size() >= *max_; }
    std::vector<GrepMatch>& hits() { return hits_; }
    // The first kMaxSkippedKept lines not searched, and how many there were in all.
    static constexpr std::size_t kMaxSkippedKept = 10;
    std::vector<SkippedLine>& skipped_lines() { return skipped_; }
    std::uint64_t skipped_count() const { return skipped_count_; }

  private:
    std::optional<std::uint64_t> max_;
    std::string path_;
    std::vector<GrepMatch> hits_;
    std::vector<ContextLine> pending_before_;
    std::vector<SkippedLine> skipped_;
    std::uint64_t skipped_count_ = 0;
};

// Searches one file line by line (line feed ends a line) and reports to the
// sink: each line's first match, as the engine finds it in that line alone. Files holding NUL
// bytes are searched like any other.
[[nodiscard]] Result<void> search_file(const std::filesystem::path& file, const re2::RE2& pattern,
                                       std::uint64_t before, std::uint64_t after,
                                       LineReceiver& sink,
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
    // Lines passed over unsearched (the first MatchSink::kMaxSkippedKept of them), and their
    // number in all: they may hold matches that `hits` lacks.
    std::vector<SkippedLine> skipped;
    std::uint64_t skipped_count = 0;
};

// As grep_dir, from a handle on the folder (or file) to search, which `shown` names in the
// hits' paths. Folders below are opened from their parent's handle and each file with openat
// and O_NOFOLLOW on its folder's handle, never by path text, so a folder swapped for a link
// while the search runs cannot bring in text from outside the start.
[[nodiscard]] Result<GrepOutcome> grep_at(int start, const std::filesystem::path& shown,
                                          std::string_view pattern, const GrepOptions& options);

// As grep_at, each hit and line handed to `receiver` as the search finds it instead of kept:
// what a caller that shows hits as they come, and keeps none, uses. True when the deadline ended
// the search.
[[nodiscard]] Result<bool> grep_at(int start, const std::filesystem::path& shown,
                                   std::string_view pattern, const GrepOptions& options,
                                   LineReceiver& receiver);

// Marks each hit with the innermost stored symbol whose lines enclose it. The
// caller holds the store lock. Store errors leave hits unmarked.
void annotate_enclosing(std::vector<GrepMatch>& hits, Store& store);

}  // namespace kestrova::core
