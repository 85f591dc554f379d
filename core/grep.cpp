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
#include "core/store/store.h"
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

std::string line_text(std::string_view bytes) {
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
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

// --- Sink -------------------------------------------------------------------------

void MatchSink::begin_file(std::string path) {
    path_ = std::move(path);
    pending_before_.clear();
}

bool MatchSink::matched_at(std::uint64_t line_number, std::string_view line, std::uint64_t col) {
    if (hits_.size() == hits_.capacity()) {
        // Grown fourfold rather than twofold: the room not yet filled is never touched, so it
        // costs no memory, while each growth moves every hit into freshly faulted pages. A
        // search with many hits then moves them a third as often.
        hits_.reserve(std::max<std::size_t>(64, hits_.capacity() * 4));
    }
    GrepMatch& m = hits_.emplace_back();
    m.col = col;
    m.path = path_;
    m.line = line_number;
    m.text = line_text(line);
    if (!pending_before_.empty()) {
        m.before = std::move(pending_before_);
        pending_before_.clear();
    }
    return !full();
}

bool MatchSink::context(ContextKind kind, std::uint64_t line_number, std::string_view line) {
    ContextLine c{line_number, line_text(line)};
    if (kind == ContextKind::Before) {
        pending_before_.push_back(std::move(c));
    } else if (kind == ContextKind::After && !hits_.empty()) {
        hits_.back().after.push_back(std::move(c));
    }
    return true;
}

// --- Line searcher ------------------------------------------------------------------

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

// The most work one engine call may be given, in program instructions times bytes searched.
// The engine is linear in the text only while its cached automaton fits its memory; a program
// of tens of thousands of instructions makes it fall back to stepping every instruction over
// every byte, and a single call over a long line could then run for minutes. Cutting the text
// into windows of this budget keeps each call to about a second at worst, so a deadline is
// noticed between calls. An ordinary pattern's window is megabytes long.
constexpr std::uint64_t kWorkPerCall = std::uint64_t{1} << 26;
constexpr std::size_t kMinWindow = 4096;

std::size_t window_for(const re2::RE2& re) {
    const auto size = static_cast<std::uint64_t>(std::max(re.ProgramSize(), 1));
    return static_cast<std::size_t>(std::max<std::uint64_t>(kWorkPerCall / size, kMinWindow));
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class FileSearch {
  public:
    FileSearch(const re2::RE2& re, Prefilter* prefilter, std::uint64_t before, std::uint64_t after,
               MatchSink& sink, Deadline deadline = std::nullopt)
        : re_(re),
          prefilter_(prefilter != nullptr && !prefilter->empty() ? prefilter : nullptr),
          before_(before),
          after_(after),
          sink_(sink),
          deadline_(deadline),
          window_(window_for(re)) {}

    // The first match in text[from, to) (text around that range is the engine's context). The
    // range is searched in windows of the work budget, each overlapping the one before by a
    // quarter (a match longer than that which crosses from one window into the next is not
    // seen). False when there is none, or when the deadline passed first (timed_out()).
    bool find(const re2::StringPiece& text, std::size_t from, std::size_t to, re2::StringPiece* m) {
        std::size_t w = from;
        for (;;) {
            if (expired()) return false;
            const std::size_t stop = to - w > window_ ? w + window_ : to;
            if (re_.Match(text, w, stop, re2::RE2::UNANCHORED, m, 1)) return true;
            if (stop == to) return false;
            w = stop - window_ / 4;
        }
    }

    bool timed_out() const { return timed_out_; }

    // Processes the whole lines of buf_[start, end); false when the sink stopped. `final`: the
    // file ends with them.
    bool region(std::size_t start, std::size_t end, bool final) {
        final_ = final;
        if (prefilter_ != nullptr) return region_by_literals(start, end);
        return region_by_engine(start, end);
    }

    // A line too long to be held whole, given by its head; `col` when it matched. False when
    // the sink stopped.
    bool long_line(std::string_view head, std::optional<std::uint64_t> col) {
        if (col) return report(head, *col);
        if (after_left_ > 0) {
            sink_.context(MatchSink::ContextKind::After, line_no_, head);
            --after_left_;
        } else if (before_ > 0) {
            ring_.emplace_back(line_no_, std::string(head));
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

    bool expired() {
        if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) return false;
        timed_out_ = true;
        return true;
    }

    // The engine searches the whole range at once; lines are found around its matches.
    bool region_by_engine(std::size_t start, std::size_t end) {
        std::size_t pos = start;
        const re2::StringPiece text(buf_.data(), buf_.size());
        while (pos < end) {
            re2::StringPiece m;
            if (!find(text, pos, end, &m)) break;
            const std::size_t at = std::min(static_cast<std::size_t>(m.data() - buf_.data()), end);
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
        const re2::StringPiece text(data, buf_.size());
        prefilter_->reset();
        std::size_t pos = start;   // the first line not yet handed on
        std::size_t scan = start;  // a line start: where the next needle is looked for
        std::size_t misses = 0;
        while (scan < end) {
            const char* found = prefilter_->next(data + scan, data + end);
            if (found == nullptr) break;
            const auto at = static_cast<std::size_t>(found - data);
            const std::size_t line_start = line_start_of(scan, at);
            const std::size_t line_end = next_line_end(at, end);
            // The line's neighbours seen as context are a line feed or nothing, as for the
            // line searched alone, so the match found is the line's first.
            re2::StringPiece m;
            if (find(text, line_start, line_end, &m)) {
                const auto col = static_cast<std::size_t>(m.data() - data) - line_start + 1;
                if (!hit(pos, line_start, line_end, col)) return false;
                pos = scan = line_end;
                continue;
            }
            if (timed_out_) return false;
            scan = line_end;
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

    // Hands on the lines of [pos, line_start) as not matching and [line_start, line_end) as
    // a match whose first match starts at column `col`; false when the sink stopped.
    bool hit(std::size_t pos, std::size_t line_start, std::size_t line_end, std::size_t col) {
        nonmatching(pos, line_start, false);
        return report(buf_.substr(line_start, line_end - line_start), col);
    }

    // Hands on the kept before-lines and then the matching line; false when the sink stopped.
    bool report(std::string_view line, std::uint64_t col) {
        for (auto& [n, bytes] : ring_) sink_.context(MatchSink::ContextKind::Before, n, bytes);
        ring_.clear();
        if (!sink_.matched_at(line_no_, line, col)) return false;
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
            sink_.context(MatchSink::ContextKind::After, line_no_, buf_.substr(a, e - a));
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
            ring_.emplace_back(line_no_, std::string(buf_.substr(k, e - k)));
            if (ring_.size() > before_) ring_.pop_front();
            ++line_no_;
            k = e;
        }
    }

    const re2::RE2& re_;
    Prefilter* prefilter_;  // none once found not to pay off in this file
    std::uint64_t before_;
    std::uint64_t after_;
    MatchSink& sink_;
    Deadline deadline_;
    std::size_t window_;
    bool timed_out_ = false;
    bool final_ = false;
    std::uint64_t line_no_ = 1;
    std::uint64_t after_left_ = 0;
    std::deque<std::pair<std::uint64_t, std::string>> ring_;
};

}  // namespace

namespace {

// A read buffer reused across files: grown on demand, never zero-filled.
struct ReadBuffer {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    std::size_t len = 0;

    // Room for `more` bytes after the current content.
    void reserve_more(std::size_t more) {
        if (len + more <= cap) return;
        const std::size_t next = std::max(cap * 2, len + more);
        auto grown = std::make_unique_for_overwrite<char[]>(next);
        if (len) std::memcpy(grown.get(), data.get(), len);
        data = std::move(grown);
        cap = next;
    }
    void consume(std::size_t n) {
        if (n < len) std::memmove(data.get(), data.get() + n, len - n);
        len -= n;
    }
};

// The longest prefix of at most `max` bytes of `s` that ends with a whole character. Unlike a
// cut of a whole text, the byte after the prefix may not have been read yet, so the last
// character is judged by its own first byte.
std::string_view whole_characters(std::string_view s, std::size_t max) {
    const std::size_t n = std::min(s.size(), max);
    if (n < s.size()) return platform::text::cut_at_boundary(s, n);
    if (n == 0) return s.substr(0, 0);
    const std::size_t start = platform::text::floor_char_boundary(s, n - 1);
    const auto lead = static_cast<unsigned char>(s[start]);
    const std::size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return s.substr(0, start + len <= n ? n : start);
}

// Reads into the buffer's free room, never so far that the buffer would hold more than
// `max_line` bytes (it holds at most one unfinished line whenever it is read into); 0 at the
// end of the file.
[[nodiscard]] std::expected<std::size_t, int> read_more(int fd, ReadBuffer& buf,
                                                        std::size_t max_line) {
    buf.reserve_more(kReadChunk);
    const std::size_t room =
        std::min(buf.cap - buf.len, buf.len < max_line ? max_line - buf.len : kReadChunk);
    ssize_t n;
    do {
        n = ::read(fd, buf.data.get() + buf.len, room);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    buf.len += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
}

// The rest of a line longer than `max_line` bytes: buf holds its first max_line bytes and no
// line feed.
// The line is searched in windows of about max_line bytes, each overlapping the one before by
// a quarter of that (plus one byte the engine sees only as context, so "^" and "\b" at a
// window's start, and "$" at its end, judge by the true neighbouring bytes). Only the line's
// head (its first max_line bytes) is kept to be reported. On return buf holds what followed the
// line's line feed. False when the sink stopped.
[[nodiscard]] Result<bool> search_long_line(int fd, FileSearch& search, ReadBuffer& buf,
                                            std::size_t max_line, bool& eof) {
    const std::size_t overlap = max_line / 4;
    const std::string head(whole_characters(std::string_view(buf.data.get(), buf.len), max_line));
    std::uint64_t line_offset = 0;  // where buf's first byte lies in the line
    bool first_window = true;
    std::optional<std::uint64_t> col;
    std::optional<std::size_t> line_feed;  // in buf, once read
    for (;;) {
        if (!col) {
            // Without the line feed, the last byte is only context: more of the line follows.
            const std::size_t stop = line_feed ? *line_feed : eof ? buf.len : buf.len - 1;
            const std::size_t from = first_window ? 0 : 1;
            const re2::StringPiece text(buf.data.get(), buf.len);
            re2::StringPiece m;
            if (from <= stop && search.find(text, from, stop, &m)) {
                col = line_offset + static_cast<std::uint64_t>(m.data() - buf.data.get()) + 1;
            }
            if (search.timed_out()) return false;
        }
        if (line_feed || eof) {
            const bool go_on = search.long_line(head, col);
            buf.consume(line_feed ? *line_feed + 1 : buf.len);
            return go_on;
        }
        // Keep what the next window needs: nothing once the line matched, else the overlap and
        // its one byte of context.
        const std::size_t keep = col ? 0 : std::min(buf.len, overlap + 1);
        line_offset += buf.len - keep;
        buf.consume(buf.len - keep);
        first_window = false;
        // Fill the next window up to the bound or the line's end.
        std::size_t scan_from = buf.len;
        while (buf.len < max_line) {
            auto n = read_more(fd, buf, max_line);
            if (!n) return std::unexpected(KestrovaError::IoErrno(n.error()));
            if (*n == 0) {
                eof = true;
                break;
            }
            if (const void* nl =
                    std::memchr(buf.data.get() + scan_from, '\n', buf.len - scan_from)) {
                line_feed = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data.get());
                break;
            }
            scan_from = buf.len;
        }
    }
}

// Searches the open file `fd` (the caller closes it). Sets `timed_out` when the deadline ended
// the search.
[[nodiscard]] Result<void> search_fd(int fd, const re2::RE2& pattern, Prefilter* prefilter,
                                     std::uint64_t before, std::uint64_t after, MatchSink& sink,
                                     ReadBuffer& buf, std::size_t max_line, Deadline deadline,
                                     bool& timed_out) {
    // Small enough for tests, never so small that a window could not move on.
    max_line = std::max<std::size_t>(max_line, kMinWindow);
    FileSearch search(pattern, prefilter, before, after, sink, deadline);
    buf.len = 0;
    std::size_t scanned = 0;  // bytes of buf already known to hold no line feed
    bool eof = false;
    Result<void> result;
    for (;;) {
        if (!eof) {
            auto n = read_more(fd, buf, max_line);
            if (!n) {
                result = std::unexpected(KestrovaError::IoErrno(n.error()));
                break;
            }
            eof = *n == 0;
        }
        // Search only whole lines; keep a trailing partial line for the next read.
        std::size_t end;
        if (eof) {
            end = buf.len;
        } else {
            const char* base = buf.data.get();
            const void* last = ::memrchr(base + scanned, '\n', buf.len - scanned);
            if (last == nullptr) {
                scanned = buf.len;
                if (buf.len < max_line) continue;
                // One line has grown past the bound: search it in windows instead of whole.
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
        search.buf_ = std::string_view(buf.data.get(), end);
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
                         std::uint64_t before, std::uint64_t after, MatchSink& sink,
                         std::size_t max_line_bytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(KestrovaError::IoErrno(errno));
    ReadBuffer buf;
    Prefilter prefilter = Prefilter::for_pattern(pattern);
    bool timed_out = false;
    auto r = search_fd(fd, pattern, &prefilter, before, after, sink, buf, max_line_bytes,
                       std::nullopt, timed_out);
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
// on a pipe), or the start itself from its handle when it is a file. -1 when it is no longer
// a regular file there.
int open_listed(int folder, std::string_view name, int start) {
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
    return fd;
}

}  // namespace

Result<GrepOutcome> grep_at(int start, const std::filesystem::path& shown, std::string_view pattern,
                            const GrepOptions& options) {
    auto re = checked_pattern(pattern, options);
    if (!re) return std::unexpected(re.error());

    GrepOutcome out;
    MatchSink sink(options.max_matches);
    ReadBuffer buf;
    Prefilter prefilter = Prefilter::for_pattern(**re);
    platform::walk::WalkBuilder builder(shown);
    builder.start_handle(start);
    platform::walk::apply_default_filters(builder);
    auto walk = builder.build();
    auto expired = [&] {
        return options.deadline && std::chrono::steady_clock::now() >= *options.deadline;
    };
    while (auto item = walk.next()) {
        if (expired()) {
            out.timed_out = true;
            break;
        }
        if (!item->has_value()) continue;
        const auto& entry = **item;
        if (!entry.is_file() || (entry.depth > 0 && entry.is_symlink())) continue;
        // A file that cannot be read is passed over.
        const int fd = open_listed(entry.dir_fd, entry.file_name(), start);
        if (fd < 0) continue;
        sink.begin_file(platform::text::lossy(entry.path.native()));
        (void)search_fd(fd, **re, &prefilter, options.before_context, options.after_context, sink,
                        buf, options.max_line_bytes, options.deadline, out.timed_out);
        ::close(fd);
        if (out.timed_out || sink.full()) break;
    }
    out.hits = std::move(sink.hits());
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
