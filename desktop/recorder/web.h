#pragma once

// The web recorder's file sink: the page records itself and sends the encoded chunks here, one
// raw request body each; they are written to the recording's hidden file, which is given its name
// when the page closes the recording (or at exit).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::desktop::recorder {

namespace fs = std::filesystem;

// One open web recording.
struct WebFile {
    fs::path temporary;
    fs::path final_path;
    std::string stem;
    std::string kind;
    uint64_t bytes = 0;
    int fd = -1;  // write-only; closed by finish

    WebFile() = default;
    WebFile(WebFile&& other) noexcept;
    WebFile& operator=(WebFile&& other) noexcept;
    WebFile(const WebFile&) = delete;
    WebFile& operator=(const WebFile&) = delete;
    ~WebFile();
};

// Every open web recording by id. The lock is held while a chunk is written, so opens, appends
// and closes are handled one at a time.
struct WebFiles {
    std::mutex mu;
    std::map<uint64_t, WebFile> files;
};

// Process-wide, 1 first; independent of the native recorder's numbers.
inline std::atomic<uint64_t> NEXT_WEB_RECORDING_ID{1};

// {"id", "file"} of a new recording of `kind` ("webm" or "mp4") named after `name`.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> open(WebFiles& files,
                                                                      std::string_view project_root,
                                                                      std::string_view name,
                                                                      std::string_view kind);

// The id in the "x-recording" header: an optional "+", then decimal digits without overflow.
std::optional<uint64_t> parse_recording_header(std::optional<std::string_view> header);

// One chunk: the header names the recording, the body must be raw bytes. Gives the total written.
[[nodiscard]] std::expected<uint64_t, std::string> append(WebFiles& files,
                                                          std::optional<std::string_view> header,
                                                          bool raw, std::string_view bytes);

// {"file", "bytes"} of the closed recording, or why nothing was kept.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> close(WebFiles& files, uint64_t id,
                                                                       bool keep);

// Closes one recording: kept under its final name when asked and something was written;
// otherwise its file is removed.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> finish(WebFile file, bool keep);

// At exit: every open recording with content keeps its final name; empty ones are removed.
void close_all_on_exit(WebFiles* files);

}  // namespace kestrova::desktop::recorder
