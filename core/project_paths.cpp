/*
 * Derives where the program keeps its data below the user's home folder: a folder for each project
 * under WORKSPACE, named after its root, and a USER folder that does not depend on the project.
 * Each path builds on the one before it, and a home folder that cannot be found is passed up as an
 * error. Folders are created in ensure_workspace_index_dir and global_state_db_path, so
 * workspace_db_path may name a place whose folder does not exist yet.
 */
#include "core/project_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::core {

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    // sysconf gives -1 when there is no fixed limit, and a positive value is just a suggested
    // size, hence the growing loop below.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) {
        buf.resize(buf.size() * 2);
    }
    // The entry's strings live in buf, so the path must be built from pw_dir before this function
    // returns.
    if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    return {};
}

Result<std::filesystem::path> kestrova_home() {
    auto home = home_dir();
    if (home.empty())
        return std::unexpected(KestrovaError::Other("Cannot determine home directory"));
    return home / ".kestrova";
}

Result<std::filesystem::path> workspace_dir(const std::filesystem::path& project_root) {
    auto base = kestrova_home();
    KESTROVA_FORWARD_ERROR(base);
    // An empty name (the root "/") leaves the WORKSPACE folder itself.
    auto dir = *base / "WORKSPACE";
    // Appending an empty name would leave a trailing slash on the path.
    if (auto name = sanitize_project_path(project_root); !name.empty()) dir /= name;
    return dir;
}

Result<std::filesystem::path> workspace_db_path(const std::filesystem::path& project_root) {
    auto dir = workspace_dir(project_root);
    if (!dir) return dir;
    return *dir / "index" / "kestrova.db";
}

Result<std::filesystem::path> workspace_fulltext_dir(const std::filesystem::path& project_root) {
    auto dir = workspace_dir(project_root);
    if (!dir) return dir;
    return *dir / "index" / kFulltextDirName;
}

namespace {

[[nodiscard]] Result<void> create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    // A folder that already exists sets no error, so callers may repeat the call.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(KestrovaError::IoErrno(ec.value()));
    return {};
}

}  // namespace

Result<std::filesystem::path> ensure_workspace_index_dir(
    const std::filesystem::path& project_root) {
    auto dir = workspace_dir(project_root);
    if (!dir) return dir;
    auto index = *dir / "index";
    KESTROVA_TRY(create_dirs(index));
    return index;
}

Result<std::filesystem::path> global_state_db_path() {
    auto base = kestrova_home();
    if (!base) return base;
    auto user = *base / "USER";
    KESTROVA_TRY(create_dirs(user));
    return user / "global_state.db";
}

std::string sanitize_project_path(const std::filesystem::path& project_root) {
    const std::string text = platform::text::lossy(project_root.native());
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = platform::text::next_scalar(text, pos);
        if (c == '-' || c == '.' || c == '_' || platform::text::is_alphanumeric(c)) {
            // A '-' from the input joins a run made by replaced characters, so "/a--b" and "/a b"
            // both give "-a-b" before trimming.
            if (c == '-' && out.ends_with('-')) continue;
            out.append(text, start, pos - start);
        } else if (!out.ends_with('-')) {
            out += '-';
        }
    }
    // For "/" out is "-": b stops at 1, the e > b guard keeps e at 1, and the name is empty.
    std::size_t b = 0;
    while (b < out.size() && out[b] == '-') ++b;
    std::size_t e = out.size();
    while (e > b && out[e - 1] == '-') --e;
    return out.substr(b, e - b);
}

}  // namespace kestrova::core
