#include "agent_tools/libraries/filesystem/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/context_handles.h"
#include "agent_tools/framework/params.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "core/grep_literals.h"
#include "platform/aligned_buffer.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools::files {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> statx_time(const struct statx& sx, unsigned int bit,
                                      const struct statx_timestamp& ts) {
    if (!(sx.stx_mask & bit)) return std::nullopt;
    return format_system_time(
        std::chrono::system_clock::time_point{std::chrono::seconds{ts.tv_sec}});
}

[[nodiscard]] ToolResult<bool> read_optional_bool(const Reader& r, std::string_view key,
                                                  bool fallback) {
    const Json* v = r.find(key);
    if (!v || v->is_null()) return fallback;
    return read_bool(*v);
}

uint64_t or_default(const std::optional<uint64_t>& v, uint64_t d) {
    return v ? *v : d;
}

// The options shared by read_file and read_files (everything but the path).
[[nodiscard]] ToolResult<ReadParams> read_options(const Reader& r) {
    ReadParams p;
    auto max_lines = r.optional_u64("max_lines");
    KESTROVA_FORWARD_ERROR(max_lines);
    auto start_line = r.optional_u64("start_line");
    KESTROVA_FORWARD_ERROR(start_line);
    auto end_line = r.optional_u64("end_line");
    KESTROVA_FORWARD_ERROR(end_line);
    auto head_tail = r.optional_u64("head_tail");
    KESTROVA_FORWARD_ERROR(head_tail);
    auto max_bytes = r.optional_u64("max_bytes");
    KESTROVA_FORWARD_ERROR(max_bytes);
    auto history = r.optional_u64("history");
    KESTROVA_FORWARD_ERROR(history);
    auto full = read_optional_bool(r, "history_full", false);
    KESTROVA_FORWARD_ERROR(full);
    p.max_lines = or_default(*max_lines, kDefaultMaxLines);
    p.start_line = *start_line;
    p.end_line = *end_line;
    p.head_tail = *head_tail;
    p.max_bytes = or_default(*max_bytes, kDefaultMaxBytes);
    p.history = *history;
    p.history_full = *full;
    return p;
}

// The offset just past `count` more line ends from `pos`, or the end of the text.
size_t skip_lines(std::string_view text, size_t pos, uint64_t count) {
    for (; count > 0; --count) {
        const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
        if (!nl) return text.size();
        pos = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
    return pos;
}

// The bytes of lines [from, to), without the line end of the last one. `total`, when known,
// is the text's count of lines: a range that runs to it ends at the text's end unsearched.
std::pair<size_t, size_t> line_range(std::string_view text, uint64_t from, uint64_t to,
                                     uint64_t total = UINT64_MAX) {
    const size_t b = skip_lines(text, 0, from);
    size_t e = to >= total ? text.size() : skip_lines(text, b, to - from);
    if (e > b && text[e - 1] == '\n') {
        --e;
        // "\r\n" ends a line too, but a lone "\r" at the very end stays text.
        if (e > b && text[e - 1] == '\r') --e;
    }
    return {b, e};
}

// Writes the lines held by in[0, len) joined by "\n" (each "\r\n" becomes "\n") to `out`,
// which may point at or before `in` in the same buffer; gives the bytes written. Without
// `may_hold_cr` the bytes are known to hold no carriage return and are not searched for one.
size_t write_joined(char* out, const char* in, size_t len, bool may_hold_cr = true) {
    if (!may_hold_cr || !std::memchr(in, '\r', len)) {
        if (out != in) std::memmove(out, in, len);
        return len;
    }
    size_t w = 0, r = 0;
    while (r < len) {
        const void* nl = std::memchr(in + r, '\n', len - r);
        const size_t stop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - in) : len;
        const size_t end = nl && stop > r && in[stop - 1] == '\r' ? stop - 1 : stop;
        std::memmove(out + w, in + r, end - r);
        w += end - r;
        if (!nl) break;
        out[w++] = '\n';
        r = stop + 1;
    }
    return w;
}

// Appends lines [from, to) of `text`, joined as above.
void append_lines(std::string& out, std::string_view text, uint64_t from, uint64_t to) {
    const auto [b, e] = line_range(text, from, to);
    const size_t old = out.size();
    out.resize(old + (e - b));
    out.resize(old + write_joined(out.data() + old, text.data() + b, e - b));
}

// Keeps lines [from, to) of `text` in place, joined as above: no second copy of a whole file.
std::string keep_lines(std::string text, uint64_t from, uint64_t to, uint64_t total,
                       bool may_hold_cr) {
    const auto [b, e] = line_range(text, from, to, total);
    text.resize(write_joined(text.data(), text.data() + b, e - b, may_hold_cr));
    return text;
}

[[nodiscard]] ToolResult<Json> serialize(ReadResult&& r) {
    try {
        return to_json(std::move(r));
    } catch (const std::exception& e) {
        return std::unexpected(serialization_error(e.what()));
    }
}

// Opens the checked file for reading through handles beneath the workspace and
// reads it. Special files are refused before they are opened.
[[nodiscard]] ToolResult<ReadResult> read_checked(const CheckedPath& checked, ReadParams p,
                                                  uint64_t max_size) {
    const std::string shown = display(checked.path);
    auto not_found = [&] { return ToolError::NotFound("File not found: " + shown); };
    auto at = anchor(checked);
    if (!at) return std::unexpected(walk_error(checked, at.error(), not_found()));
    auto st = stat_at(at->dir.get(), at->name, false);
    if (!st) return std::unexpected(not_found());
    if (!S_ISREG(st->st_mode)) {
        return std::unexpected(ToolError::InvalidArgument("Not a file: " + shown));
    }
    // Non-blocking so that a file swapped for a pipe meanwhile cannot hang the read.
    platform::proc::UniqueFd fd(
        ::openat(at->dir.get(), at->name.c_str(),
                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return std::unexpected(ToolError::Io(errno));
    p.path = checked.real;
    return read_file(p, fd.get(), max_size, checked.path);
}

ToolParameter history_param() {
    return {"history",
            fmt::format("Also list the last N commits that touched the file (sha, date, author, "
                        "co-authors, subject), newest first; max {}. Without it the result "
                        "carries only the last change and the working-tree status.",
                        kMaxListedCommits),
            "number", std::nullopt, false};
}

ToolParameter history_full_param() {
    return {"history_full",
            "With `history`: carry each commit's full message (the why), not only its subject.",
            "boolean", Json(false), false};
}

}  // namespace

ToolError file_too_large(uint64_t size, uint64_t cap) {
    return ToolError::InvalidArgument(fmt::format("File too large: {} bytes (max {})", size, cap));
}

std::string format_system_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    int64_t secs = duration_cast<seconds>(t.time_since_epoch()).count();
    if (t.time_since_epoch() < system_clock::duration::zero()) secs = 0;
    sys_seconds s{seconds{secs}};
    auto day_point = floor<days>(s);
    year_month_day ymd{day_point};
    hh_mm_ss hms{s - day_point};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::string> language_for(const fs::path& path) {
    std::string ext = path.extension().native();
    if (ext.size() < 2) return std::nullopt;
    std::string_view e = std::string_view(ext).substr(1);
    struct Row {
        std::string_view ext, lang;
    };
    static constexpr Row kTable[] = {
        {"rs", "rust"},
        {"ts", "typescript"},
        {"tsx", "typescript"},
        {"js", "javascript"},
        {"jsx", "javascript"},
        {"py", "python"},
        {"md", "markdown"},
        {"sh", "shell"},
        {"bash", "shell"},
        {"c", "c"},
        {"h", "c"},
        {"cc", "cpp"},
        {"cpp", "cpp"},
        {"cxx", "cpp"},
        {"hpp", "cpp"},
        {"cs", "csharp"},
        {"go", "go"},
        {"rb", "ruby"},
        {"kt", "kotlin"},
        {"kts", "kotlin"},
        {"java", "java"},
        {"swift", "swift"},
        {"php", "php"},
        {"json", "json"},
        {"toml", "toml"},
        {"yml", "yaml"},
        {"yaml", "yaml"},
        {"xml", "xml"},
        {"htm", "html"},
        {"html", "html"},
        {"css", "css"},
        {"scss", "css"},
        {"sass", "css"},
        {"sql", "sql"},
        {"csv", "csv"},
        {"txt", "plaintext"},
        {"log", "plaintext"},
    };
    for (const auto& row : kTable) {
        if (row.ext == e) return std::string(row.lang);
    }
    return std::nullopt;
}

bool looks_binary(std::string_view bytes) {
    std::string_view sample = bytes.substr(0, std::min<size_t>(bytes.size(), 8192));
    if (sample.empty()) return false;
    size_t control = 0;
    for (unsigned char c : sample) {
        if (c == 0) return true;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ++control;
    }
    // control / len > 0.1, in integers.
    return control * 10 > sample.size();
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

Truncation apply_truncation(std::string text, uint64_t n, const ReadParams& p, bool may_hold_cr) {
    if (p.start_line) {
        uint64_t from = *p.start_line == 0 ? 0 : *p.start_line - 1;
        uint64_t to = p.end_line ? std::min(*p.end_line, n) : n;
        if (from >= to) return {"", 0, false};
        return {keep_lines(std::move(text), from, to, n, may_hold_cr), to - from, to < n};
    }
    if (p.head_tail) {
        uint64_t k = *p.head_tail;
        // 2k < n, without overflow for any k.
        if (k < n && n - k > k) {
            std::string out;
            append_lines(out, text, 0, k);
            out += fmt::format("\n\n... ({} lines omitted) ...\n\n", n - 2 * k);
            append_lines(out, text, n - k, n);
            return {std::move(out), 2 * k, true};
        }
        return {keep_lines(std::move(text), 0, n, n, may_hold_cr), n, false};
    }
    uint64_t limit = p.max_lines;
    if (n > limit) return {keep_lines(std::move(text), 0, limit, n, may_hold_cr), limit, true};
    return {keep_lines(std::move(text), 0, n, n, may_hold_cr), n, false};
}

std::pair<std::string, bool> apply_byte_cap(std::string text, uint64_t cap, uint64_t total_lines) {
    if (cap == 0 || text.size() <= cap) return {std::move(text), false};
    size_t cut = platform::text::floor_char_boundary(text, static_cast<size_t>(cap));
    size_t before = text.size();
    text.resize(cut);
    text += fmt::format(
        "\n\n... [truncated: {} of {} bytes shown ({} lines in file). Read a slice with "
        "start_line/end_line or head_tail, or raise max_bytes.]",
        cut, before, total_lines);
    return {std::move(text), true};
}

Json to_json(const ReadResult& r) {
    Json meta = {{"modified", r.metadata.modified ? Json(*r.metadata.modified) : Json(nullptr)},
                 {"created", r.metadata.created ? Json(*r.metadata.created) : Json(nullptr)},
                 {"readonly", r.metadata.readonly}};
    Json j = {{"path", r.path},
              {"language", r.language ? Json(*r.language) : Json(nullptr)},
              {"content", r.content},
              {"total_lines", r.total_lines},
              {"returned_lines", r.returned_lines},
              {"returned_bytes", r.returned_bytes},
              {"truncated", r.truncated},
              {"size_bytes", r.size_bytes},
              {"is_binary", r.is_binary},
              {"metadata", std::move(meta)}};
    if (r.history) j["history"] = to_json(*r.history);
    return j;
}

Json to_json(ReadResult&& r) {
    // The content can be the whole file: move it into the value instead of copying it.
    std::string content = std::move(r.content);
    Json j = to_json(r);
    j["content"] = std::move(content);
    return j;
}

namespace {

// Output gathered in a fixed buffer and handed to stdio a block at a time: many short pieces
// (a line, then its escaped line feed) cost no call each.
class Sink {
  public:
    explicit Sink(std::FILE* out) : out_(out) {}
    void put(char c) {
        if (len_ == kSize) flush();
        buf_[len_++] = c;
    }
    void write(const char* p, std::size_t n) {
        if (n > kSize - len_) {
            flush();
            if (n >= kSize) {
                ok_ = std::fwrite(p, 1, n, out_) == n && ok_;
                return;
            }
        }
        std::memcpy(buf_.get() + len_, p, n);
        len_ += n;
    }
    bool flush() {
        if (len_ > 0) ok_ = std::fwrite(buf_.get(), 1, len_, out_) == len_ && ok_;
        len_ = 0;
        return ok_;
    }

  private:
    static constexpr std::size_t kSize = 1 << 16;
    std::FILE* out_;
    std::unique_ptr<char[]> buf_ = std::make_unique_for_overwrite<char[]>(kSize);
    std::size_t len_ = 0;
    bool ok_ = true;
};

// A value's text as the library writes it (scalars, and any string that is not valid UTF-8,
// whose bad bytes it replaces).
void write_dumped(const Json& value, Sink& out) {
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    out.write(text.data(), text.size());
}

// Whether every byte is below 0x80 (and so the text valid UTF-8), sixty-four at a time.
bool all_ascii(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
#if defined(__SSE2__)
    __m128i any = _mm_setzero_si128();
    for (; end - p >= 64; p += 64) {
        for (int k = 0; k < 4; ++k)
            any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p) + k));
        if (_mm_movemask_epi8(any) != 0) return false;
    }
#endif
    for (; p < end; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    }
    return true;
}

bool valid_utf8(std::string_view s) {
    return all_ascii(s) || platform::text::is_valid_utf8(s);
}

// The place of the first byte in [p, end) that a JSON string must escape (a control byte, '"'
// or '\'), or end.
const char* next_escape(const char* p, const char* end) {
#if defined(__SSE2__)
    // A byte below 0x20, moved by 0x80, is below 0xA0 as a signed byte (-96).
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i control = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit =
            _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(x, flip), control),
                         _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\') return p;
    }
    return end;
}

// A valid UTF-8 string as the library escapes it: the two-letter escapes where JSON has
// them, \u00xx (lower-case hex) for the other control bytes, everything else as it is.
void write_string(const std::string& s, Sink& out) {
    if (!valid_utf8(s)) return write_dumped(Json(s), out);
    out.put('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        const char* stop = next_escape(p, end);
        out.write(p, static_cast<std::size_t>(stop - p));
        if (stop == end) break;
        const auto c = static_cast<unsigned char>(*stop);
        char esc[7] = {'\\', 0, 0, 0, 0, 0, 0};
        std::size_t len = 2;
        switch (c) {
            case '"':
                esc[1] = '"';
                break;
            case '\\':
                esc[1] = '\\';
                break;
            case '\b':
                esc[1] = 'b';
                break;
            case '\f':
                esc[1] = 'f';
                break;
            case '\n':
                esc[1] = 'n';
                break;
            case '\r':
                esc[1] = 'r';
                break;
            case '\t':
                esc[1] = 't';
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = kHex[c >> 4];
                esc[5] = kHex[c & 15];
                len = 6;
            }
        }
        out.write(esc, len);
        p = stop + 1;
    }
    out.put('"');
}

void write_value(const Json& value, Sink& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out.put('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.put(',');
                first = false;
                write_string(it.key(), out);
                out.put(':');
                write_value(it.value(), out);
            }
            out.put('}');
            return;
        }
        case Json::value_t::array: {
            out.put('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.put(',');
                first = false;
                write_value(item, out);
            }
            out.put(']');
            return;
        }
        case Json::value_t::string:
            return write_string(value.get_ref<const std::string&>(), out);
        default:
            return write_dumped(value, out);
    }
}

}  // namespace

bool write_json(const Json& value, std::FILE* out) {
    Sink sink(out);
    try {
        write_value(value, sink);
    } catch (const std::exception&) {
        sink.flush();
        return false;
    }
    return sink.flush();
}

namespace {

// What the read of a whole file learns from its chunks as they arrive: whether every byte is
// ASCII (and so the text valid UTF-8), how many line feeds it holds, and whether any carriage
// return.
struct LookedAt final : platform::ChunkVisitor {
    bool ascii = true;
    bool carriage_return = false;
    uint64_t line_feeds = 0;
    void chunk(std::string_view bytes) override {
        const core::TextBytes seen = core::look_at_bytes(bytes.data(), bytes.data() + bytes.size());
        ascii = ascii && seen.ascii;
        line_feeds += seen.line_feeds;
        carriage_return = carriage_return || seen.carriage_return;
    }
    // Lines as split_lines counts them, of the text these chunks made.
    uint64_t lines(std::string_view text) const {
        if (text.empty()) return 0;
        return line_feeds + (text.back() == '\n' ? 0 : 1);
    }
};

}  // namespace

ToolResult<ReadResult> read_file(const ReadParams& p, int fd, uint64_t max_size,
                                 const fs::path& shown) {
    const std::string shown_text = display(shown);
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return std::unexpected(ToolError::Io(errno));
    }
    if (!S_ISREG(sx.stx_mode)) {
        return std::unexpected(ToolError::InvalidArgument("Not a file: " + shown_text));
    }
    const uint64_t size = sx.stx_size;
    if (size > max_size) return std::unexpected(file_too_large(size, max_size));

    ReadResult r;
    r.path = shown_text;
    r.size_bytes = size;
    r.metadata.modified = statx_time(sx, STATX_MTIME, sx.stx_mtime);
    r.metadata.created = statx_time(sx, STATX_BTIME, sx.stx_btime);
    r.metadata.readonly = (sx.stx_mode & 0222) == 0;

    // Read at most the limit + 1 byte: a file that grew since the size check is refused instead
    // of being read whole. The bytes go into the string that becomes the content; the checks
    // that must see every byte look at each chunk as it arrives, while it is in the cache.
    const uint64_t budget = max_size == UINT64_MAX ? max_size : max_size + 1;
    std::string bytes;
    LookedAt seen;
    if (auto read = platform::read_appending(fd, bytes, budget, &seen, size); !read) {
        return std::unexpected(ToolError::Io(read.error()));
    }
    if (bytes.size() > max_size) {
        struct stat now {};
        uint64_t grown = ::fstat(fd, &now) == 0 ? static_cast<uint64_t>(now.st_size) : 0;
        return std::unexpected(file_too_large(std::max<uint64_t>(grown, bytes.size()), max_size));
    }

    r.language = language_for(shown);
    uint64_t n = p.history ? std::min(*p.history, kMaxListedCommits) : 0;
    r.history = file_history(p.path, n, p.history_full);

    if (looks_binary(bytes)) {
        r.is_binary = true;
        return r;
    }
    const bool valid = seen.ascii || platform::text::is_valid_utf8(bytes);
    std::string text = valid ? std::move(bytes) : platform::text::lossy(bytes);
    // Replacing bad bytes moves no line feed, nor makes one the last byte.
    r.total_lines = seen.lines(text);
    // Replacing bad bytes makes no carriage return either.
    Truncation t = apply_truncation(std::move(text), r.total_lines, p, seen.carriage_return);
    auto [content, capped] = apply_byte_cap(std::move(t.text), p.max_bytes, r.total_lines);
    r.content = std::move(content);
    r.returned_lines = t.lines;
    r.returned_bytes = r.content.size();
    r.truncated = t.truncated || capped;
    return r;
}

}  // namespace kestrova::tools::files

namespace kestrova::tools::files {

ToolMetadata ReadFileTool::metadata() const {
    return {"read_file",
            "Read a file with smart truncation and metadata. In a git repository the result also "
            "carries `history`: the last commit that touched the file (date, author, co-authors) "
            "and whether the working tree has uncommitted changes to it; ask `history: n` for the "
            "last n commits.",
            "filesystem",
            {
                {"path", "Path to the file to read", "string", std::nullopt, true},
                {"max_lines", "Maximum number of lines to return (default: 2000)", "number",
                 Json(2000), false},
                {"start_line", "Start line (1-indexed)", "number", std::nullopt, false},
                {"end_line", "End line (1-indexed, inclusive)", "number", std::nullopt, false},
                {"head_tail", "Show first N + last N lines with omission marker", "number",
                 std::nullopt, false},
                {"max_bytes",
                 "Byte cap on the returned content, applied after the line rules (default: "
                 "98304). A one-line file is still cut here.",
                 "number", Json(98304), false},
                history_param(),
                history_full_param(),
            }};
}

ToolResult<Json> ReadFileTool::run(const Reader& params, const ExecutionContext& ctx) const {
    auto path = params.required_string("path");
    KESTROVA_FORWARD_ERROR(path);
    auto options = read_options(params);
    KESTROVA_FORWARD_ERROR(options);
    auto checked = ctx.check_path(*path);
    KESTROVA_FORWARD_ERROR(checked);
    auto result = read_checked(*checked, *options, ctx.max_file_size);
    KESTROVA_FORWARD_ERROR(result);
    return serialize(std::move(*result));
}

ToolMetadata ReadFilesTool::metadata() const {
    return {
        "read_files",
        "Read multiple files in parallel. Each result carries the same `history` as read_file "
        "(last change + who, uncommitted flag; `history: n` for the last n commits).",
        "filesystem",
        {
            {"paths", "Array of file paths to read", "array", std::nullopt, true},
            {"max_lines", "Maximum lines per file (default: 2000)", "number", Json(2000), false},
            history_param(),
            history_full_param(),
        }};
}

ToolResult<Json> ReadFilesTool::run(const Reader& params, const ExecutionContext& ctx) const {
    auto paths = params.required_string_list("paths");
    KESTROVA_FORWARD_ERROR(paths);
    auto options = read_options(params);
    KESTROVA_FORWARD_ERROR(options);
    Json out = Json::array();
    for (const auto& text : *paths) {
        auto checked = ctx.check_path(text);
        KESTROVA_FORWARD_ERROR(checked);
        auto result = read_checked(*checked, *options, ctx.max_file_size);
        KESTROVA_FORWARD_ERROR(result);
        auto j = serialize(std::move(*result));
        KESTROVA_FORWARD_ERROR(j);
        out.push_back(std::move(*j));
    }
    return out;
}

}  // namespace kestrova::tools::files
