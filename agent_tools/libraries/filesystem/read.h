#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/libraries/filesystem/git_history.h"
#include "agent_tools/libraries/filesystem/tools.h"

// What read_file and read_files share: the reading of one file, and the pure
// steps that shape what is shown of it.
namespace kestrova::tools::files {

inline constexpr uint64_t kDefaultMaxLines = 2000;
inline constexpr uint64_t kDefaultMaxBytes = 98304;

struct ReadParams {
    std::filesystem::path path;
    uint64_t max_lines = kDefaultMaxLines;
    std::optional<uint64_t> start_line;
    std::optional<uint64_t> end_line;
    std::optional<uint64_t> head_tail;
    uint64_t max_bytes = kDefaultMaxBytes;
    std::optional<uint64_t> history;
    bool history_full = false;
};

struct FileMetadata {
    std::optional<std::string> modified;
    std::optional<std::string> created;
    bool readonly = false;
};

struct ReadResult {
    std::string path;
    std::optional<std::string> language;
    std::string content;
    uint64_t total_lines = 0;
    uint64_t returned_lines = 0;
    uint64_t returned_bytes = 0;
    bool truncated = false;
    uint64_t size_bytes = 0;
    bool is_binary = false;
    FileMetadata metadata;
    std::optional<FileHistory> history;
};

Json to_json(const ReadResult& r);
Json to_json(ReadResult&& r);

// Writes a result's JSON text to `out` as it is made, in the very bytes the text of
// kestrova::platform::json::dump would hold (compact, invalid UTF-8 replaced), without ever
// holding that text whole: an 8 MiB file's answer is not grown in one string and copied again.
// False when writing failed.
bool write_json(const Json& value, std::FILE* out);

struct Truncation {
    std::string text;
    uint64_t lines = 0;
    bool truncated = false;
};

// Exactly one line rule applies: a slice, head and tail, or the max_lines cut.
// `text` is the whole decoded file and `total` its line count (as split_lines counts); the
// lines kept are joined by "\n", each line without its "\n" or "\r\n" end. Without
// `may_hold_cr` the text is known to hold no carriage return and is not searched for one.
Truncation apply_truncation(std::string text, uint64_t total, const ReadParams& params,
                            bool may_hold_cr = true);

// Cuts at a character boundary at or below `cap` bytes and appends the marker;
// a cap of 0 leaves the text alone. Gives the text and whether it was cut.
std::pair<std::string, bool> apply_byte_cap(std::string text, uint64_t cap, uint64_t total_lines);

// How a file above the whole-file cap (ExecutionContext::max_file_size) is refused, by read_file
// and edit_file alike: "File too large: <size> bytes (max <cap>)".
ToolError file_too_large(uint64_t size, uint64_t cap);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; times before the epoch give the epoch.
std::string format_system_time(std::chrono::system_clock::time_point t);

// The language word for a file name's extension, or none.
std::optional<std::string> language_for(const std::filesystem::path& path);

// Binary when the first 8192 bytes hold a NUL or more than 10% control bytes.
bool looks_binary(std::string_view bytes);

// Splits text into lines: "\r\n" and "\n" end a line; a final line end opens no line.
std::vector<std::string_view> split_lines(std::string_view text);

// Reads one file already opened for reading as `fd`. `shown` is the path the
// result reports; `params.path` is where its history is looked up.
[[nodiscard]] ToolResult<ReadResult> read_file(const ReadParams& params, int fd, uint64_t max_size,
                                               const std::filesystem::path& shown);

}  // namespace kestrova::tools::files
