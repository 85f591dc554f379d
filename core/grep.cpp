#include "core/grep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/grep_literals.h"
#include "core/grep_reach.h"
#include "core/store/store.h"
#include "platform/aligned_buffer.h"
#include "platform/os.h"
#include "platform/text.h"
#include "platform/walk/ignore_defaults.h"
#include "platform/walk/walk.h"

namespace kestrova::core {

void to_json(nlohmann::json& j, const ContextLine& c) {
    j = nlohmann::json{{"line", c.line}, {"text", c.text}};
}

void to_json(nlohmann::json& j, const EnclosingSymbol& s) {
    j = nlohmann::json{{"kind", s.kind}, {"name", s.name}};
}

void to_json(nlohmann::json& j, const GrepMatch& m) {
    j = nlohmann::json{{"path", m.path},
                       {"line", m.line},
                       {"col", m.col ? nlohmann::json(*m.col) : nlohmann::json(nullptr)},
                       {"text", m.text},
                       {"before", m.before},
                       {"after", m.after},
                       {"enclosing_symbol", m.enclosing_symbol ? nlohmann::json(*m.enclosing_symbol)
                                                               : nlohmann::json(nullptr)}};
}

namespace {

// The bytes less every carriage return and line feed at their end.
std::string_view without_line_end(std::string_view bytes) {
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
    return bytes;
}

}  // namespace

std::string line_text(std::string_view bytes) {
    bytes = without_line_end(bytes);
    // Nearly every line is valid already: copied whole, not rebuilt run by run.
    if (platform::text::is_valid_utf8(bytes)) return std::string(bytes);
    return platform::text::lossy(bytes);
}

namespace {

// Whether the pattern names an upper-case letter of its own (escapes such as
// \S or \p{Lu} do not count).
bool has_uppercase_literal(std::string_view pattern) {
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        if (pattern[pos] == '\\') {
            pos += 2;
            if (pos - 1 < pattern.size() && (pattern[pos - 1] == 'p' || pattern[pos - 1] == 'P') &&
                pos < pattern.size() && pattern[pos] == '{') {
                const auto close = pattern.find('}', pos);
                pos = close == std::string_view::npos ? pattern.size() : close + 1;
            }
            continue;
        }
        if (platform::text::is_uppercase(platform::text::next_scalar(pattern, pos))) return true;
    }
    return false;
}

// Compile memory for one pattern; RE2 fails the compile rather than exceed it.
constexpr int64_t kPatternMemory = 64 << 20;

}  // namespace

std::expected<std::unique_ptr<re2::RE2>, std::string> compile_pattern(std::string_view pattern,
                                                                      const GrepOptions& options) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(re2::RE2::Options::EncodingUTF8);
    opts.set_never_nl(true);  // one line at a time
    opts.set_max_mem(kPatternMemory);
    const bool ignore_case =
        options.case_insensitive || (options.smart_case && !has_uppercase_literal(pattern));
    opts.set_case_sensitive(!ignore_case);
    // ^ and $ are line anchors, as they are when each line is searched alone.
    std::string full = "(?m)";
    full += pattern;
    auto re = std::make_unique<re2::RE2>(full, opts);
    if (!re->ok()) {
        // The engine quotes the pattern it was given: show the caller's own.
        std::string message = re->error();
        if (auto at = message.find(full); at != std::string::npos)
            message.replace(at, full.size(), pattern);
        return std::unexpected(message);
    }
    return re;
}

// --- Shown text -------------------------------------------------------------------

namespace {

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // "…"

// Bytes as text, invalid UTF-8 as U+FFFD.
std::string as_text(std::string_view bytes) {
    if (platform::text::is_valid_utf8(bytes)) return std::string(bytes);
    return platform::text::lossy(bytes);
}

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest prefix of at most `max` bytes of `s` that ends with a whole character. Unlike a
// cut of a whole text, the byte after the prefix may not be at hand, so the last character is
// judged by its own first byte.
std::string_view whole_characters(std::string_view s, std::size_t max) {
    const std::size_t n = std::min(s.size(), max);
    if (n < s.size()) return platform::text::cut_at_boundary(s, n);
    if (n == 0) return s.substr(0, 0);
    const std::size_t start = platform::text::floor_char_boundary(s, n - 1);
    const auto lead = static_cast<unsigned char>(s[start]);
    const std::size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return s.substr(0, start + len <= n ? n : start);
}

}  // namespace

std::string match_text(std::string_view bytes, std::uint64_t offset, std::uint64_t size,
                       std::uint64_t at) {
    constexpr std::uint64_t cap = kMaxMatchTextBytes;
    at = std::min(at, size);
    const std::uint64_t lo = at > cap ? at - cap : 0;
    const std::uint64_t hi = std::min(size, at + cap);
    std::string_view window = bytes.substr(lo - offset, hi - lo);
    if (lo == 0 && hi == size) {
        std::string whole = line_text(window);
        if (whole.size() <= cap) return whole;
    }
    // Where the window cuts the line, it is moved off the middle of a character, so that no
    // half character shows as U+FFFD.
    if (hi < size) window = whole_characters(window, window.size());
    std::size_t first = 0;
    if (lo > 0) {
        while (first < 3 && first < at - lo && is_continuation(window[first])) ++first;
    }
    std::size_t split = std::min<std::size_t>(at - lo, window.size());
    split = std::max(first, platform::text::floor_char_boundary(window, split));
    std::string_view raw_after = window.substr(split);
    if (hi == size) {
        while (!raw_after.empty() && (raw_after.back() == '\n' || raw_after.back() == '\r'))
            raw_after.remove_suffix(1);
    }
    const std::string before = as_text(window.substr(first, split - first));
    const std::string after = as_text(raw_after);
    // Room for the text with a mark at each end; half of it before the match where the text
    // after it can fill the rest.
    const std::size_t room = cap - 2 * kCutMark.size();
    const std::size_t keep_after = std::min(after.size(), room - std::min(before.size(), room / 2));
    std::size_t keep_before = std::min(before.size(), room - keep_after);
    std::size_t from = before.size() - keep_before;
    while (from < before.size() && is_continuation(before[from])) ++from;
    const std::string_view tail = std::string_view(before).substr(from);
    const std::string_view head = platform::text::cut_at_boundary(after, keep_after);
    std::string out;
    out.reserve(tail.size() + head.size() + 2 * kCutMark.size());
    if (lo > 0 || from > 0) out += kCutMark;
    out += tail;
    out += head;
    if (hi < size || head.size() < after.size()) out += kCutMark;
    return out;
}

// --- Sink -------------------------------------------------------------------------

void MatchSink::begin_file(std::string path) {
    path_ = std::move(path);
    pending_before_.clear();
}

bool MatchSink::matched_at(std::uint64_t line_number, std::string_view text, std::uint64_t col) {
    if (hits_.size() == hits_.capacity()) {
        // Grown eightfold rather than twofold: the room not yet filled is never touched, so it
        // costs no memory, while each growth moves every hit into freshly faulted pages (and
        // gives the old ones back). A search with many hits then moves about a seventh of them
        // once, where doubling moves each of them about once.
        hits_.reserve(std::max<std::size_t>(64, hits_.capacity() * 8));
    }
    GrepMatch& m = hits_.emplace_back();
    m.col = col;
    m.path = path_;
    m.line = line_number;
    m.text = text;
    if (!pending_before_.empty()) {
        m.before = std::move(pending_before_);
        pending_before_.clear();
    }
    return !full();
}

bool MatchSink::context(ContextKind kind, std::uint64_t line_number, std::string text) {
    ContextLine c{line_number, std::move(text)};
    if (kind == ContextKind::Before) {
        pending_before_.push_back(std::move(c));
    } else if (kind == ContextKind::After && !hits_.empty()) {
        hits_.back().after.push_back(std::move(c));
    }
    return true;
}

void MatchSink::skipped(std::uint64_t line_number, SkippedLine::Reason reason) {
    ++skipped_count_;
    if (skipped_.size() < kMaxSkippedKept) skipped_.push_back({path_, line_number, reason});
}

// --- Line searcher ------------------------------------------------------------------

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

// The work one engine call is given, in program instructions times bytes searched. The engine is
// linear in the text only while its cached automaton fits its memory; a program of tens of
// thousands of instructions makes it fall back to stepping every instruction over every byte,
// some forty million such steps a second. Text is handed to it in windows of kWorkPerCall, about
// a second and a half at worst, so that a deadline is noticed between calls; an ordinary
// pattern's window is megabytes long. A window must hold every match that starts in it whole, so
// it reaches past the next window's start by the pattern's longest match; where that is
// unbounded, windows hold whole lines. No call is given more than kMostWorkPerCall (some
// twenty-five seconds at worst): a line that would need more is passed over and reported.
constexpr std::uint64_t kWorkPerCall = std::uint64_t{1} << 26;
constexpr std::uint64_t kMostWorkPerCall = std::uint64_t{1} << 30;
constexpr std::size_t kMinWindow = 4096;

// How a pattern's text is cut into engine calls; the same for every file of a search.
struct Windows {
    std::uint64_t program = 1;      // the compiled pattern's size
    std::size_t step = kMinWindow;  // bytes from one window's start to the next one's
    // The longest match in bytes, when windows may cut lines: each window reaches that much past
    // the next one's start. None: windows hold whole lines.
    std::optional<std::size_t> reach;
};

Windows windows_for(const re2::RE2& re) {
    Windows w;
    w.program = static_cast<std::uint64_t>(std::max(re.ProgramSize(), 1));
    w.step =
        static_cast<std::size_t>(std::max<std::uint64_t>(kWorkPerCall / w.program, kMinWindow));
    const auto longest = longest_match_bytes(re.pattern(), !re.options().case_sensitive());
    if (longest && (w.step + *longest) * w.program <= kMostWorkPerCall) {
        w.reach = longest;
    } else {
        // Whole lines: a window holds at least one, however short the step.
        w.step = static_cast<std::size_t>(std::max<std::uint64_t>(kWorkPerCall / w.program, 1));
    }
    return w;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class FileSearch {
  public:
    enum class Found { Match, None, Expired, Skip };

    FileSearch(const re2::RE2& re, const Windows& windows, Prefilter* prefilter,
               std::uint64_t before, std::uint64_t after, LineReceiver& sink,
               Deadline deadline = std::nullopt)
        : re_(re),
          windows_(windows),
          prefilter_(prefilter != nullptr && !prefilter->empty() ? prefilter : nullptr),
          before_(before),
          after_(after),
          sink_(sink),
          deadline_(deadline) {}

    // The longest match, when the pattern has one that windows may rely on.
    std::optional<std::size_t> reach() const { return windows_.reach; }

    // With a bounded reach: the leftmost match starting in text[from, to), at `at` (text
    // around that range is the engine's context, so "^", "$" and "\b" judge by the true
    // neighbouring bytes). Each window runs `reach` bytes past the next one's start, so a match
    // starting before that start lies in it whole, and only such a match is taken from it: one
    // starting later may follow an earlier, longer one that only the next window holds whole.
    Found within(const re2::StringPiece& text, std::size_t from, std::size_t to, std::size_t& at) {
        const std::size_t step = windows_.step;
        const std::size_t span = step + *windows_.reach;
        for (std::size_t w = from;; w += step) {
            if (expired()) return Found::Expired;
            const std::size_t stop = to - w > span ? w + span : to;
            re2::StringPiece m;
            if (re_.Match(text, w, stop, re2::RE2::UNANCHORED, &m, 1)) {
                at = static_cast<std::size_t>(m.data() - text.data());
                if (stop == to || at < w + step) return Found::Match;
            } else if (stop == to) {
                return Found::None;
            }
        }
    }

    bool timed_out() const { return timed_out_; }

    bool expired() {
        if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) return false;
        timed_out_ = true;
        return true;
    }

    // Processes the whole lines of buf_[start, end); false when the sink stopped. `final`: the
    // file ends with them.
    bool region(std::size_t start, std::size_t end, bool final) {
        final_ = final;
        if (prefilter_ != nullptr) return region_by_literals(start, end);
        return region_by_engine(start, end);
    }

    // A line too long to be held whole, given by its shown text; `col` when it matched. Not
    // `searched`: passed over, as its pattern needs it whole. False when the sink stopped.
    bool long_line(std::string text, std::optional<std::uint64_t> col, bool searched) {
        if (col) return report(text, *col);
        if (!searched) sink_.skipped(line_no_, SkippedLine::Reason::TooLong);
        if (after_left_ > 0) {
            sink_.context(LineReceiver::ContextKind::After, line_no_, std::move(text));
            --after_left_;
        } else if (before_ > 0) {
            ring_.emplace_back(line_no_, std::move(text));
            if (ring_.size() > before_) ring_.pop_front();
        }
        ++line_no_;
        return true;
    }

    std::string_view buf_;  // the bytes read so far and not yet consumed

  private:
    // Candidates that fail the engine's check before the prefilter is judged, and the fewest
    // bytes per failed candidate that keep it: below that the engine alone scans faster.
    static constexpr std::size_t kMissesBeforeJudging = 64;
    static constexpr std::size_t kBytesPerMiss = 256;

    // The leftmost match in the whole lines of buf_[from, to), at `at`. Skip: the line
    // buf_[at, skip_end) could not be searched, and none before it matched.
    Found find(std::size_t from, std::size_t to, std::size_t& at, std::size_t& skip_end) {
        const re2::StringPiece text(buf_.data(), buf_.size());
        if (windows_.reach) return within(text, from, to, at);
        re2::StringPiece m;
        for (std::size_t w = from; w < to;) {
            if (expired()) return Found::Expired;
            // Whole lines, up to the one that holds the step's last byte.
            const std::size_t mark = to - w > windows_.step ? w + windows_.step : to;
            const std::size_t e = next_line_end(mark - 1, to);
            const std::size_t last = line_start_of(w, e - 1);
            if ((e - last) * windows_.program > kMostWorkPerCall) {
                if (last > w && re_.Match(text, w, last, re2::RE2::UNANCHORED, &m, 1)) {
                    at = static_cast<std::size_t>(m.data() - text.data());
                    return Found::Match;
                }
                at = last;
                skip_end = e;
                return Found::Skip;
            }
            if (re_.Match(text, w, e, re2::RE2::UNANCHORED, &m, 1)) {
                at = static_cast<std::size_t>(m.data() - text.data());
                return Found::Match;
            }
            w = e;
        }
        return Found::None;
    }

    // As find over the whole line [line_start, line_end), for a pattern whose every match begins
    // with the needle, first found at `needle` in the line: no match starts before it, so one
    // that starts there is the line's leftmost, and one anchored call that need not find where
    // the match ends tells it (a search for the leftmost match runs the engine twice, forwards
    // to the match's end and back to its start). Failing that, the leftmost starts after it.
    // Only for a line the engine would take in one call, so that what is searched or passed
    // over is as find would have it.
    Found find_at_needle(std::size_t needle, std::size_t line_start, std::size_t line_end,
                         std::size_t& at, std::size_t& skip_end) {
        if ((line_end - line_start) * windows_.program > kWorkPerCall)
            return find(line_start, line_end, at, skip_end);
        const re2::StringPiece text(buf_.data(), buf_.size());
        if (re_.Match(text, needle, line_end, re2::RE2::ANCHOR_START, nullptr, 0)) {
            at = needle;
            return Found::Match;
        }
        return find(needle + 1, line_end, at, skip_end);
    }

    // The engine searches the whole range at once; lines are found around its matches.
    bool region_by_engine(std::size_t start, std::size_t end) {
        std::size_t pos = start;
        while (pos < end) {
            std::size_t found = 0, skip_end = 0;
            const Found f = find(pos, end, found, skip_end);
            if (f == Found::None || f == Found::Expired) break;
            if (f == Found::Skip) {
                pass_over(pos, found, skip_end);
                pos = skip_end;
                continue;
            }
            const std::size_t at = std::min(found, end);
            // An empty match right after the final line feed is no line at all.
            if (at == end && buf_[end - 1] == '\n') break;
            const std::size_t line_start = line_start_of(pos, at);
            const std::size_t line_end = next_line_end(at, end);
            // The engine's match is the leftmost: the line's first.
            if (!hit(pos, line_start, line_end, at - line_start + 1)) return false;
            pos = line_end;
        }
        if (timed_out_) return false;
        nonmatching(pos, end, true);
        return true;
    }

    // The prefilter finds where a needle occurs; the engine then checks only that line. Every
    // match holds a needle, so lines without one cannot match.
    bool region_by_literals(std::size_t start, std::size_t end) {
        const char* data = buf_.data();
        prefilter_->reset();
        std::size_t pos = start;   // the first line not yet handed on
        std::size_t scan = start;  // where the next needle is looked for
        std::size_t line = start;  // the start of the line that holds `scan`
        std::size_t misses = 0;
        while (scan < end) {
            const char* found = prefilter_->next(data + scan, data + end);
            if (found == nullptr) break;
            const auto at = static_cast<std::size_t>(found - data);
            const std::size_t line_start = line_start_of(line, at);
            // A needle without the bytes every match has around it is none of a match's: the
            // next one is looked for, in this line or after it, with no engine call.
            if (!prefilter_->fits(found, data + line_start, data + end)) {
                scan = at + 1;
                line = line_start;
                continue;
            }
            const std::size_t line_end = next_line_end(at, end);
            // The line's neighbours seen as context are a line feed or nothing, as for the
            // line searched alone, so the match found is the line's first.
            std::size_t m = 0, skip_end = 0;
            const Found f = prefilter_->begins_every_match()
                                ? find_at_needle(at, line_start, line_end, m, skip_end)
                                : find(line_start, line_end, m, skip_end);
            if (f == Found::Match) {
                if (!hit(pos, line_start, line_end, m - line_start + 1)) return false;
                pos = scan = line = line_end;
                continue;
            }
            if (f == Found::Expired) return false;
            if (f == Found::Skip) {
                pass_over(pos, line_start, line_end);
                pos = line_end;
            }
            scan = line = line_end;
            if (++misses >= kMissesBeforeJudging && (scan - start) / misses < kBytesPerMiss) {
                // Needles too common here: the rest of the file goes to the engine alone.
                prefilter_ = nullptr;
                nonmatching(pos, scan, false);
                return region_by_engine(scan, end);
            }
        }
        nonmatching(pos, end, true);
        return true;
    }

    // The text shown for the line buf_[a, b) around byte `at` of it.
    std::string shown(std::size_t a, std::size_t b, std::uint64_t at) const {
        std::string_view line = buf_.substr(a, b - a);
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        return match_text(line, 0, line.size(), at);
    }

    // As shown, but where the text is the line's own bytes (a line no longer than the shown
    // text's bound, valid UTF-8, as nearly every line is) a view of them, not a copy; else the
    // text is built in `scratch`.
    std::string_view shown_view(std::size_t a, std::size_t b, std::uint64_t at,
                                std::string& scratch) const {
        const std::string_view line = without_line_end(buf_.substr(a, b - a));
        if (line.size() <= kMaxMatchTextBytes && platform::text::is_valid_utf8(line)) return line;
        scratch = shown(a, b, at);
        return scratch;
    }

    // Hands on the lines of [pos, line_start) as not matching and [line_start, line_end) as
    // a match whose first match starts at column `col`; false when the sink stopped.
    bool hit(std::size_t pos, std::size_t line_start, std::size_t line_end, std::size_t col) {
        nonmatching(pos, line_start, false);
        return report(shown_view(line_start, line_end, col - 1, scratch_), col);
    }

    // Hands on the lines of [pos, line_start) as not matching, and reports [line_start,
    // line_end) as not searched; it still serves as a context line.
    void pass_over(std::size_t pos, std::size_t line_start, std::size_t line_end) {
        nonmatching(pos, line_start, false);
        sink_.skipped(line_no_, SkippedLine::Reason::TooLongForPattern);
        nonmatching(line_start, line_end, false);
    }

    // Hands on the kept before-lines and then the matching line; false when the sink stopped.
    bool report(std::string_view text, std::uint64_t col) {
        for (auto& [n, before] : ring_)
            sink_.context(LineReceiver::ContextKind::Before, n, std::move(before));
        ring_.clear();
        if (!sink_.matched_at(line_no_, text, col)) return false;
        ++line_no_;
        after_left_ = after_;
        return true;
    }

    std::size_t line_start_of(std::size_t lo, std::size_t at) const {
        if (at <= lo) return lo;
        const void* nl = ::memrchr(buf_.data() + lo, '\n', at - lo);
        return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1 : lo;
    }

    std::size_t next_line_end(std::size_t a, std::size_t b) const {
        const void* nl = std::memchr(buf_.data() + a, '\n', b - a);
        return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1 : b;
    }

    std::uint64_t lines_in(std::size_t a, std::size_t b) const {
        if (a >= b) return 0;
        const auto n =
            static_cast<std::uint64_t>(count_line_feeds(buf_.data() + a, buf_.data() + b));
        return n + (buf_[b - 1] != '\n' ? 1 : 0);
    }

    // Lines of [a, b) that do not match: after-context of the last hit first,
    // then the last `before` of them are kept for the next hit. The lines at the end of the
    // file (`tail` of the final region) need not even be counted.
    void nonmatching(std::size_t a, std::size_t b, bool tail) {
        while (after_left_ > 0 && a < b) {
            const std::size_t e = next_line_end(a, b);
            sink_.context(LineReceiver::ContextKind::After, line_no_, shown(a, e, 0));
            ++line_no_;
            --after_left_;
            a = e;
        }
        if (a >= b || (tail && final_)) return;
        if (before_ == 0) {
            line_no_ += lines_in(a, b);
            return;
        }
        // Find where the last `before_` lines begin.
        std::size_t k = b;
        std::uint64_t kept = 0;
        while (kept < before_ && k > a) {
            k = line_start_of(a, k - 1);
            ++kept;
        }
        if (k > a) {
            ring_.clear();  // everything older is further back than the window
            line_no_ += lines_in(a, k);
        }
        while (k < b) {
            const std::size_t e = next_line_end(k, b);
            ring_.emplace_back(line_no_, shown(k, e, 0));
            if (ring_.size() > before_) ring_.pop_front();
            ++line_no_;
            k = e;
        }
    }

    const re2::RE2& re_;
    Windows windows_;
    Prefilter* prefilter_;  // none once found not to pay off in this file
    std::uint64_t before_;
    std::uint64_t after_;
    LineReceiver& sink_;
    Deadline deadline_;
    bool timed_out_ = false;
    bool final_ = false;
    std::uint64_t line_no_ = 1;
    std::uint64_t after_left_ = 0;
    std::deque<std::pair<std::uint64_t, std::string>> ring_;  // before-lines' shown texts
    std::string scratch_;  // a hit's shown text, where it is not the line's own bytes
};

}  // namespace

namespace {

// A read buffer reused across files: grown on demand, never zero-filled. Its bytes lie at their
// file offset's place within a cache line (the block starts on one, a file's first byte at its
// start), so that every read lands where the kernel copies fastest, the first of a file and
// those after a partial line kept alike.
struct ReadBuffer {
    platform::AlignedBuffer block;  // its size: start + len
    std::size_t start = 0;          // where the bytes not yet consumed begin in block
    std::size_t len = 0;            // how many there are

    char* data() { return block.data() + start; }
    // Room after the content.
    std::size_t room() const { return block.capacity() - block.size(); }

    // A new file: nothing held, its first byte to go at the block's start.
    void reset() {
        start = len = 0;
        block.clear();
    }
    // Room for `more` bytes after the current content: what is held moves back to the block's
    // first cache line first (to the same place within it), and only then does the block grow.
    void reserve_more(std::size_t more) {
        if (room() >= more) return;
        const std::size_t to = start % platform::kCacheLineBytes;
        if (to != start) {
            if (len) std::memmove(block.data() + to, block.data() + start, len);
            start = to;
            block.resize(start + len);
        }
        if (room() < more) block.reserve(start + len + more);
    }
    void consume(std::size_t n) {
        start += n;
        len -= n;
    }
};

// Reads into the buffer's free room, never so far that the buffer would hold more than
// `max_line` bytes (it holds at most one unfinished line whenever it is read into); 0 at the
// end of the file. `asked`, when given, is set to the most the read could have given.
[[nodiscard]] std::expected<std::size_t, int> read_more(int fd, ReadBuffer& buf,
                                                        std::size_t max_line,
                                                        std::size_t* asked = nullptr) {
    buf.reserve_more(kReadChunk);
    const std::size_t room =
        std::min(buf.room(), buf.len < max_line ? max_line - buf.len : kReadChunk);
    if (asked != nullptr) *asked = room;
    auto n = platform::read_some(fd, buf.block, room);
    if (n) buf.len += *n;
    return n;
}

// The rest of a line longer than `max_line` bytes: buf holds its first max_line bytes and no
// line feed. Where the pattern's matches are bounded, the line is searched window by window as
// it is read: each search stops a byte short of what was read (that byte is only context: more
// of the line follows), and takes a match only where no earlier one could run past that point;
// the next window, which starts `reach` bytes back, decides the rest. A window also keeps the
// kMaxMatchTextBytes before that (and a byte of context), for a match's text to show what comes
// before it. A pattern whose matches may be any length needs the line whole: the line is read to
// its end and reported as not searched. Only the bytes shown for the line are kept: its head, or
// those around its match. On return buf holds what followed the line's line feed. False when
// the sink stopped or the deadline passed.
[[nodiscard]] Result<bool> search_long_line(int fd, FileSearch& search, ReadBuffer& buf,
                                            std::size_t max_line, bool& eof) {
    constexpr std::size_t kShown = kMaxMatchTextBytes;
    const auto reach = search.reach();
    const bool searched = reach && *reach + kShown + 1 <= max_line / 2;
    const std::string head(buf.data(), std::min(buf.len, kShown));
    std::string around;                    // the line's bytes near its match
    std::uint64_t around_from = 0;         // where `around` starts in the line
    std::uint64_t line_offset = 0;         // where buf's first byte lies in the line
    std::size_t from = 0;                  // where in buf the search goes on
    std::optional<std::uint64_t> at;       // where the line's first match starts in it
    std::optional<std::size_t> line_feed;  // in buf, once read
    for (;;) {
        if (search.expired()) return false;
        const std::size_t end = line_feed ? *line_feed : buf.len;  // the line's bytes in buf
        const bool last = line_feed || eof;
        std::size_t settled = end;  // every match starting before this is known
        if (searched && !at) {
            const std::size_t stop = last ? end : end - 1;
            settled = last ? end : stop - *reach;
            const re2::StringPiece text(buf.data(), buf.len);
            std::size_t m = 0;
            const auto found =
                from <= stop ? search.within(text, from, stop, m) : FileSearch::Found::None;
            if (found == FileSearch::Found::Expired) return false;
            if (found == FileSearch::Found::Match && (last || m < settled)) {
                at = line_offset + m;
                const std::size_t a = m > kShown ? m - kShown : 0;
                around_from = line_offset + a;
                around.assign(buf.data() + a, std::min(end, m + kShown) - a);
            }
        } else if (at && around_from + around.size() < *at + kShown) {
            // The text after the match, read since.
            const auto want = static_cast<std::size_t>(*at + kShown - around_from - around.size());
            around.append(buf.data(), std::min(end, want));
        }
        if (last) {
            const std::uint64_t size = line_offset + end;
            std::string text =
                at ? match_text(around, around_from, size, *at) : match_text(head, 0, size, 0);
            const auto col = at ? std::optional<std::uint64_t>(*at + 1) : std::nullopt;
            const bool go_on = search.long_line(std::move(text), col, searched);
            buf.consume(line_feed ? *line_feed + 1 : buf.len);
            return go_on;
        }
        // Keep what the next window needs: nothing once the line matched or when it is not
        // searched, else from the shown bytes (and a byte of context) before the first start
        // not yet settled.
        std::size_t drop = buf.len;
        if (searched && !at) {
            drop = settled > kShown + 1 ? settled - kShown - 1 : 0;
            from = settled - drop;
        }
        line_offset += drop;
        buf.consume(drop);
        // Fill the next window up to the bound or the line's end.
        std::size_t scan_from = buf.len;
        while (buf.len < max_line) {
            auto n = read_more(fd, buf, max_line);
            if (!n) return std::unexpected(KestrovaError::IoErrno(n.error()));
            if (*n == 0) {
                eof = true;
                break;
            }
            if (const void* nl = std::memchr(buf.data() + scan_from, '\n', buf.len - scan_from)) {
                line_feed = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
                break;
            }
            scan_from = buf.len;
        }
    }
}

// Searches the open file `fd` (the caller closes it). Sets `timed_out` when the deadline ended
// the search. `size`: the file's size when it was opened, if known.
[[nodiscard]] Result<void> search_fd(int fd, const re2::RE2& pattern, const Windows& windows,
                                     Prefilter* prefilter, std::uint64_t before,
                                     std::uint64_t after, LineReceiver& sink, ReadBuffer& buf,
                                     std::size_t max_line, Deadline deadline, bool& timed_out,
                                     std::optional<std::uint64_t> size = std::nullopt) {
    // Small enough for tests, never so small that a long line's window could not hold a
    // match's shown text and move on.
    max_line = std::max<std::size_t>(max_line, 4 * kMaxMatchTextBytes);
    FileSearch search(pattern, windows, prefilter, before, after, sink, deadline);
    buf.reset();
    std::size_t scanned = 0;  // bytes of buf already known to hold no line feed
    bool eof = false;
    std::uint64_t got = 0;  // bytes read from the file
    Result<void> result;
    for (;;) {
        if (!eof) {
            std::size_t asked = 0;
            auto n = read_more(fd, buf, max_line, &asked);
            if (!n) {
                result = std::unexpected(KestrovaError::IoErrno(n.error()));
                break;
            }
            got += *n;
            // A read that came short of what it asked, having reached the size the file had
            // when it was opened, found the end: a further read would only say so. (Bytes added
            // since are read as far as they were there; a file that shrank reads on to its end.)
            eof = *n == 0 || (size && got >= *size && *n < asked);
        }
        // Search only whole lines; keep a trailing partial line for the next read.
        std::size_t end;
        if (eof) {
            end = buf.len;
        } else {
            const char* base = buf.data();
            const void* last = ::memrchr(base + scanned, '\n', buf.len - scanned);
            if (last == nullptr) {
                scanned = buf.len;
                if (buf.len < max_line) continue;
                // One line has grown past the bound: it cannot be held whole.
                auto go_on = search_long_line(fd, search, buf, max_line, eof);
                if (!go_on) {
                    result = std::unexpected(go_on.error());
                    break;
                }
                if (!*go_on) break;
                scanned = 0;
                continue;
            }
            end = static_cast<std::size_t>(static_cast<const char*>(last) - base) + 1;
        }
        search.buf_ = std::string_view(buf.data(), end);
        if (end > 0 && !search.region(0, end, eof)) break;
        buf.consume(end);
        scanned = buf.len;
        if (eof) break;
    }
    timed_out = search.timed_out();
    return result;
}

}  // namespace

Result<void> search_file(const std::filesystem::path& file, const re2::RE2& pattern,
                         std::uint64_t before, std::uint64_t after, LineReceiver& sink,
                         std::size_t max_line_bytes) {
    // Never waiting on a FIFO, and searching only a regular file: a device has no end.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(KestrovaError::IoErrno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(KestrovaError::IoErrno(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(KestrovaError::Io(platform::os::not_regular_text(file)));
    }
    ReadBuffer buf;
    Prefilter prefilter = Prefilter::for_pattern(pattern);
    bool timed_out = false;
    auto r = search_fd(fd, pattern, windows_for(pattern), &prefilter, before, after, sink, buf,
                       max_line_bytes, std::nullopt, timed_out);
    ::close(fd);
    return r;
}

// --- grep_dir -------------------------------------------------------------------------

namespace {

Result<std::unique_ptr<re2::RE2>> checked_pattern(std::string_view pattern,
                                                  const GrepOptions& options) {
    if (pattern.empty()) return std::unexpected(KestrovaError::Other("empty pattern"));
    if (pattern.size() > kMaxPatternBytes) {
        return std::unexpected(KestrovaError::Other(
            fmt::format("Pattern too long: {} bytes; the most is 64 KiB ({} bytes)", pattern.size(),
                        kMaxPatternBytes)));
    }
    auto re = compile_pattern(pattern, options);
    if (!re) return std::unexpected(KestrovaError::Other("Invalid regex pattern: " + re.error()));
    return std::move(*re);
}

}  // namespace

Result<std::vector<GrepMatch>> grep_dir(const std::filesystem::path& dir, std::string_view pattern,
                                        const GrepOptions& options) {
    // The start is followed when it is a link, as a walk from its path would.
    const int fd = ::open(dir.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        // Nothing to search; the pattern is still judged.
        auto re = checked_pattern(pattern, options);
        if (!re) return std::unexpected(re.error());
        return std::vector<GrepMatch>{};
    }
    auto r = grep_at(fd, dir, pattern, options);
    ::close(fd);
    if (!r) return std::unexpected(r.error());
    return std::move(r->hits);
}

namespace {

// Opens a file the walk listed in the folder `folder` (never following a link, never waiting
// on a pipe), or the start itself from its handle when it is a file, and gives its size. -1 when
// it is no longer a regular file there.
int open_listed(int folder, std::string_view name, int start, std::uint64_t& size) {
    int fd;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (folder < 0) {
        // The start's own handle may be one that only names it: reopen the very file it holds.
        const std::string self = "/proc/self/fd/" + std::to_string(start);
        fd = ::open(self.c_str(), flags);
    } else {
        fd = ::openat(folder, std::string(name).c_str(), flags | O_NOFOLLOW);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

}  // namespace

Result<bool> grep_at(int start, const std::filesystem::path& shown, std::string_view pattern,
                     const GrepOptions& options, LineReceiver& receiver) {
    auto re = checked_pattern(pattern, options);
    if (!re) return std::unexpected(re.error());
    bool timed_out = false;
    ReadBuffer buf;
    Prefilter prefilter = Prefilter::for_pattern(**re);
    const Windows windows = windows_for(**re);
    platform::walk::WalkBuilder builder(shown);
    builder.start_handle(start);
    platform::walk::apply_default_filters(builder);
    auto walk = builder.build();
    auto expired = [&] {
        return options.deadline && std::chrono::steady_clock::now() >= *options.deadline;
    };
    while (auto item = walk.next()) {
        if (expired()) return true;
        if (!item->has_value()) continue;
        const auto& entry = **item;
        if (!entry.is_file() || (entry.depth > 0 && entry.is_symlink())) continue;
        // A file that cannot be read is passed over.
        std::uint64_t size = 0;
        const int fd = open_listed(entry.dir_fd, entry.file_name(), start, size);
        if (fd < 0) continue;
        receiver.begin_file(platform::text::lossy(entry.path.native()));
        (void)search_fd(fd, **re, windows, &prefilter, options.before_context,
                        options.after_context, receiver, buf, options.max_line_bytes,
                        options.deadline, timed_out, size);
        ::close(fd);
        if (timed_out || receiver.full()) break;
    }
    return timed_out;
}

Result<GrepOutcome> grep_at(int start, const std::filesystem::path& shown, std::string_view pattern,
                            const GrepOptions& options) {
    MatchSink sink(options.max_matches);
    auto timed_out = grep_at(start, shown, pattern, options, sink);
    if (!timed_out) return std::unexpected(timed_out.error());
    GrepOutcome out;
    out.timed_out = *timed_out;
    out.hits = std::move(sink.hits());
    out.skipped = std::move(sink.skipped_lines());
    out.skipped_count = sink.skipped_count();
    return out;
}

// --- Enclosing symbols ------------------------------------------------------------------

void annotate_enclosing(std::vector<GrepMatch>& hits, Store& store) {
    struct Span {
        std::string name, kind;
        std::int64_t first, last;
    };
    std::map<std::string, std::vector<Span>> cache;
    for (auto& hit : hits) {
        auto it = cache.find(hit.path);
        if (it == cache.end()) {
            std::vector<Span> spans;
            auto file = store.get_file_by_path(hit.path);
            if (file && *file) {
                auto symbols = store.symbols_for_file_id((*file)->id);
                if (symbols) {
                    for (const auto& s : *symbols) {
                        spans.push_back(
                            {s.symbol.name, s.symbol.kind, s.symbol.line_start, s.symbol.line_end});
                    }
                }
            }
            it = cache.emplace(hit.path, std::move(spans)).first;
        }
        const auto line = static_cast<std::int64_t>(hit.line);
        const Span* best = nullptr;
        for (const auto& s : it->second) {
            if (s.first <= line && s.last >= line &&
                (!best || s.last - s.first < best->last - best->first))
                best = &s;
        }
        if (best) hit.enclosing_symbol = EnclosingSymbol{best->name, best->kind};
    }
}

}  // namespace kestrova::core
