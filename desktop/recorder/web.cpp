/*
 * Keeps recordings that arrive in chunks. open() reserves a hidden file and stores it in the
 * shared map under a new id, append() finds it by that id and writes to its descriptor, and
 * close() takes it out of the map for finish() to name or delete. The map's mutex covers look-ups
 * and writes; finish() works without it, on an entry that other calls can no longer reach.
 */
#include "desktop/recorder/web.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop/recorder/names.h"
#include "platform/os.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::desktop::recorder {
namespace {

using nlohmann::ordered_json;

std::string path_text(const fs::path& p) {
    return platform::text::lossy(p.native());
}

}  // namespace

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs here.
// A defaulted move would copy the number and close it twice.
WebFile::WebFile(WebFile&& other) noexcept
    : temporary(std::move(other.temporary)),
      final_path(std::move(other.final_path)),
      stem(std::move(other.stem)),
      kind(std::move(other.kind)),
      bytes(other.bytes),
      fd(std::exchange(other.fd, -1)) {}

// Closes its own descriptor before taking the other's; the self check keeps it from closing the
// one it is about to keep.
WebFile& WebFile::operator=(WebFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        temporary = std::move(other.temporary);
        final_path = std::move(other.final_path);
        stem = std::move(other.stem);
        kind = std::move(other.kind);
        bytes = other.bytes;
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

// Closes the descriptor only. The temporary file stays on disk, since naming or removing it is
// left to finish().
WebFile::~WebFile() {
    if (fd >= 0) ::close(fd);
}

// Kind and folder are checked before reserve() creates anything, so a refused call leaves no file
// behind.
std::expected<ordered_json, std::string> open(WebFiles& files, std::string_view project_root,
                                              std::string_view name, std::string_view kind) {
    if (kind != "webm" && kind != "mp4") {
        return std::unexpected(
            fmt::format("a recording is kept as {}, not {}", "mp4 or webm", kind));
    }
    auto folder = target_folder(project_root);
    KESTROVA_FORWARD_ERROR(folder);
    WebFile file;
    file.stem = safe_stem(name);
    file.kind = std::string(kind);
    auto reserved = reserve(*folder, file.stem, kind);
    if (!reserved) {
        return std::unexpected(fmt::format("the recording could not be begun in video/media: {}",
                                           platform::os::error_text(reserved.error())));
    }
    file.temporary = std::move(reserved->temporary);
    file.final_path = std::move(reserved->final_path);
    file.fd = reserved->fd;
    // Ids are not handed out twice in one process run, so a late append to a closed recording
    // cannot reach a newer one.
    const uint64_t id = NEXT_WEB_RECORDING_ID.fetch_add(1);
    ordered_json reply;
    reply["id"] = id;
    reply["file"] = path_text(file.final_path);
    std::lock_guard lock(files.mu);
    files.files.insert_or_assign(id, std::move(file));
    return reply;
}

std::optional<uint64_t> parse_recording_header(std::optional<std::string_view> header) {
    if (!header) return std::nullopt;
    for (char c : *header) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
    }
    std::string_view digits = *header;
    // One "+" is dropped: "+42" gives 42, "+" alone has no digits left, and "++1" fails at the
    // second sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so value cannot wrap. At 1844674407370955161 a digit 5
        // passes, as (UINT64_MAX - 5) / 10 is that same number; for 6 the limit is one lower and
        // the header is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::expected<uint64_t, std::string> append(WebFiles& files, std::optional<std::string_view> header,
                                            bool raw, std::string_view bytes) {
    const auto id = parse_recording_header(header);
    if (!id)
        return std::unexpected(std::string("recorder_file_append needs the x-recording header"));
    if (!raw) {
        return std::unexpected(
            std::string("recorder_file_append takes a raw body (a Uint8Array), not JSON"));
    }
    // Held through the write, so close() cannot take the descriptor away in the middle of a chunk.
    std::lock_guard lock(files.mu);
    auto it = files.files.find(*id);
    if (it == files.files.end()) return std::unexpected(std::string("that recording is not open"));
    if (auto wrote = platform::os::write_all(it->second.fd, bytes); !wrote) {
        return std::unexpected(fmt::format("the recording could not be written: {}",
                                           platform::os::error_text(wrote.error())));
    }
    // Counted only after a successful write; finish() keeps a recording only if this total is
    // above zero.
    it->second.bytes += bytes.size();
    return it->second.bytes;
}

std::expected<ordered_json, std::string> close(WebFiles& files, uint64_t id, bool keep) {
    std::optional<WebFile> file;
    {
        std::lock_guard lock(files.mu);
        auto it = files.files.find(id);
        if (it == files.files.end()) {
            return std::unexpected(std::string("that recording is not open"));
        }
        // Moved out and erased under one lock, so of two closes for the same id only one gets the
        // file.
        file.emplace(std::move(it->second));
        files.files.erase(it);
    }
    return finish(std::move(*file), keep);
}

// Takes the file by value and ends its life here. Throwing it away is also answered as an error,
// because there is no file to report.
std::expected<ordered_json, std::string> finish(WebFile file, bool keep) {
    if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
    if (keep && file.bytes > 0) {
        auto placed = place(file.temporary, file.final_path, file.stem, file.kind);
        if (!placed) {
            return std::unexpected(fmt::format("the recording could not be given its name: {}",
                                               platform::os::error_text(placed.error())));
        }
        ordered_json reply;
        reply["file"] = path_text(*placed);
        reply["bytes"] = file.bytes;
        return reply;
    }
    ::unlink(file.temporary.c_str());
    return std::unexpected(std::string(keep ? "nothing was recorded" : "thrown away"));
}

// Empties the map in one locked step and finishes the files afterwards. Results are dropped, as
// nobody is left to receive them at exit.
void close_all_on_exit(WebFiles* files) {
    if (files == nullptr) return;
    std::vector<WebFile> open;
    {
        std::lock_guard lock(files->mu);
        for (auto& [id, file] : files->files) open.push_back(std::move(file));
        files->files.clear();
    }
    for (auto& file : open) (void)finish(std::move(file), true);
}

}  // namespace kestrova::desktop::recorder
