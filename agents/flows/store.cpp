#include "agents/flows/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "agents/flows/types/definition.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/uuid.h"

namespace kestrova::agents {

namespace {

namespace fs = std::filesystem;

StoreError os_failure(int err) {
    return StoreError{StoreErrorKind::Io, platform::os::error_text(err), err};
}

// An id is used as a file stem directly inside the folder: anything that could name another
// place (a separator, NUL, "." or "..") or no file at all (the empty id) is refused before a
// file is touched.
std::optional<StoreError> check_id(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos) {
        return StoreError{StoreErrorKind::InvalidInput,
                          "invalid flow id: it must name a file inside the flows folder", 0};
    }
    return std::nullopt;
}

fs::path file_for(const fs::path& dir, std::string_view id) {
    return dir / (std::string(id) + ".json");
}

std::optional<std::string> member_text(const Json& document, const char* key) {
    if (!document.is_object()) return std::nullopt;
    auto it = document.find(key);
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A stored file past the cap, or a save that would write one: named by its path.
StoreError too_large(const fs::path& file, std::string_view is) {
    return StoreError{StoreErrorKind::InvalidData,
                      file.string() + " " + std::string(is) + " larger than " +
                          platform::http::size_text(kMaxFlowDocument),
                      0};
}

// A stored name that is not a regular file (a FIFO, a device, a socket) is never read: named by
// its path, so the user can find what holds the flow's place.
StoreError not_regular(const fs::path& file) {
    return StoreError{StoreErrorKind::InvalidData, platform::os::not_regular_text(file), 0};
}

StoreError out_of_memory() {
    return StoreError{StoreErrorKind::Io, "out of memory", ENOMEM};
}

// How long a temporary file of a save may sit before it counts as left by a save that was
// killed: a save of even a large document takes well under a second.
constexpr std::uint64_t kStaleTemporaryMs = 60 * 1000;

// "." + id + ".json." + a v4 UUID + ".tmp": the names put() gives its temporary files.
bool is_own_temporary_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kUuid = 36;
    constexpr std::string_view kJson = ".json.";
    if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
    if (name.size() < 1 + 1 + kJson.size() + kUuid + kSuffix.size()) return false;
    const std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
    const std::string_view before = name.substr(0, name.size() - kSuffix.size() - kUuid);
    return before.ends_with(kJson) && platform::uuid::is_v4(uuid);
}

std::uint64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace

OrderedJson FlowEnvelope::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["id"] = id;
    j["name"] = name;
    j["description"] = description;
    j["version"] = version;
    j["updatedAt"] = updated_at;
    j["valid"] = valid;
    if (error) j["error"] = *error;
    return j;
}

bool is_valid_flow_id(std::string_view id) {
    if (id.empty() || id.size() > 64 || id == "ws" || id == "run") return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::uint64_t now_ms() {
    const auto ms = platform::time::unix_millis();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

FlowEnvelope envelope_from(std::string_view id, const Json& document, std::uint64_t updated_at) {
    FlowEnvelope e;
    e.id = std::string(id);
    auto read = FlowDefinition::from_json(document);
    e.valid = read.has_value();
    if (!read) e.error = std::move(read.error());
    auto name = member_text(document, "name");
    e.name = name && !name->empty() ? *name : e.id;
    auto version = member_text(document, "version");
    e.version = version && !version->empty() ? *version : "1.0";
    e.description = member_text(document, "description").value_or("");
    e.updated_at = updated_at;
    return e;
}

fs::path flows_dir() {
    const char* home = std::getenv("HOME");
    fs::path base = home && *home ? fs::path(home) : fs::path(".");
    return base / ".kestrova" / "flows";
}

fs::path autosave_dir() {
    return flows_dir() / ".autosave";
}

FsFlowStore::FsFlowStore(fs::path dir) : dir_(std::move(dir)) {}

std::expected<std::optional<Json>, StoreError> FsFlowStore::get(std::string_view id) const {
    try {
        return get_document(id);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

std::expected<std::optional<Json>, StoreError> FsFlowStore::get_document(
    std::string_view id) const {
    if (auto bad = check_id(id)) return std::unexpected(*bad);
    const fs::path file = file_for(dir_, id);
    auto text = platform::os::read_all(file, kMaxFlowDocument);
    if (!text) {
        if (text.error() == ENOENT) return std::optional<Json>{};
        if (text.error() == EFBIG) return std::unexpected(too_large(file, "is"));
        if (text.error() == platform::os::kNotRegularFile)
            return std::unexpected(not_regular(file));
        return std::unexpected(os_failure(text.error()));
    }
    if (!platform::text::is_valid_utf8(*text)) {
        return std::unexpected(
            StoreError{StoreErrorKind::InvalidData, "stream did not contain valid UTF-8", 0});
    }
    auto parsed = platform::json::parse(*text);
    if (!parsed) {
        return std::unexpected(StoreError{StoreErrorKind::InvalidData, parsed.error(), 0});
    }
    return std::optional<Json>{std::move(*parsed)};
}

std::expected<FlowEnvelope, StoreError> FsFlowStore::put(std::string_view id, Json document) {
    // A document too large for memory once written out fails here, not in the caller.
    try {
        return put_document(id, std::move(document));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

std::expected<FlowEnvelope, StoreError> FsFlowStore::put_document(std::string_view id,
                                                                  Json document) {
    if (auto bad = check_id(id)) return std::unexpected(*bad);
    if (!document.is_object()) {
        return std::unexpected(
            StoreError{StoreErrorKind::InvalidData, "flow document must be a JSON object", 0});
    }
    // Writing the text recurses once per level; no reader would take it back anyway.
    if (platform::json::deeper_than(document)) {
        return std::unexpected(
            StoreError{StoreErrorKind::InvalidData, platform::json::depth_failure(), 0});
    }
    document["id"] = std::string(id);
    const std::string text = platform::json::dump(document, 2);
    const fs::path final_path = file_for(dir_, id);
    // Never a file that get would refuse to read back.
    if (text.size() > kMaxFlowDocument) return std::unexpected(too_large(final_path, "would be"));

    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(os_failure(ec.value()));

    // A temporary name of its own per save ("tmp" extension, so never listed), created
    // exclusively: two overlapping saves of one id each write a whole file, and the last
    // rename wins with a complete document.
    const fs::path temp_path =
        dir_ / ("." + std::string(id) + ".json." + platform::uuid::new_v4() + ".tmp");
    const int fd =
        ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(os_failure(errno));
    std::optional<int> failed;
    if (auto wrote = platform::os::write_all(fd, text); !wrote) failed = wrote.error();
    if (!failed && ::fsync(fd) != 0) failed = errno;
    if (::close(fd) != 0 && !failed) failed = errno;
    if (!failed && ::rename(temp_path.c_str(), final_path.c_str()) != 0) failed = errno;
    if (failed) {
        ::unlink(temp_path.c_str());
        return std::unexpected(os_failure(*failed));
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return envelope_from(id, document, now_ms());
}

std::expected<std::vector<FlowEnvelope>, StoreError> FsFlowStore::list() const {
    DIR* d = ::opendir(dir_.c_str());
    if (!d) {
        if (errno == ENOENT) return std::vector<FlowEnvelope>{};
        return std::unexpected(os_failure(errno));
    }
    try {
        auto out = list_open(d);
        ::closedir(d);
        return out;
    } catch (const std::bad_alloc&) {
        ::closedir(d);
        return std::unexpected(out_of_memory());
    }
}

std::vector<FlowEnvelope> FsFlowStore::list_open(DIR* d) const {
    std::vector<FlowEnvelope> out;
    const int dfd = ::dirfd(d);
    const std::uint64_t now = now_ms();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(d);
        if (!entry) break;  // end, or an entry that cannot be read: stop without failing
        const std::string_view name = entry->d_name;
        // A temporary file of a save that was killed before its rename is never renamed by
        // anyone: remove it once it is clearly not a save still in progress.
        if (is_own_temporary_name(name)) {
            struct stat st {};
            if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && now >= mtime_ms(st) &&
                now - mtime_ms(st) > kStaleTemporaryMs) {
                ::unlinkat(dfd, entry->d_name, 0);
            }
            continue;
        }
        // Extension "json" exactly; a name whose only dot leads it (".json") has none.
        const auto dot = name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        if (name.substr(dot + 1) != "json") continue;
        const std::string_view stem = name.substr(0, dot);
        if (!platform::text::is_valid_utf8(stem)) continue;

        std::uint64_t updated_at = 0;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, 0) == 0) updated_at = mtime_ms(st);

        // A name that is not a regular file is listed as unusable, saying what it is, rather
        // than read (a FIFO would hold the list for ever) or hidden: the user sees why the flow
        // does not open, and can delete it.
        const fs::path file = dir_ / std::string(name);
        std::optional<Json> document;
        std::string unusable = "unreadable flow document";
        auto text = platform::os::read_all(file, kMaxFlowDocument);
        if (text && platform::text::is_valid_utf8(*text)) {
            if (auto parsed = platform::json::parse(*text)) document = std::move(*parsed);
        } else if (!text && text.error() == platform::os::kNotRegularFile) {
            unusable = platform::os::not_regular_text(file);
        }
        if (document) {
            out.push_back(envelope_from(stem, *document, updated_at));
        } else {
            FlowEnvelope e;
            e.id = std::string(stem);
            e.name = e.id;
            e.updated_at = updated_at;
            e.valid = false;
            e.error = std::move(unusable);
            out.push_back(std::move(e));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const FlowEnvelope& a, const FlowEnvelope& b) {
        return a.updated_at > b.updated_at;
    });
    return out;
}

std::expected<bool, StoreError> FsFlowStore::delete_flow(std::string_view id) {
    if (auto bad = check_id(id)) return std::unexpected(*bad);
    if (::unlink(file_for(dir_, id).c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(os_failure(errno));
}

}  // namespace kestrova::agents
