/*
 * Reads a file named by absolute path in two stages: a check on the text of the path, then a read
 * of its bytes. Both external readers run check_outside before read_bytes, so a refused path never
 * reaches the file system; read_bytes itself does not look at the project root. Failures travel
 * back as finished message strings in the error side of std::expected, and nothing is kept between
 * calls.
 */
#include "desktop/handoffs/external_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/proc.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::desktop {
namespace {

std::string failure(std::string_view path, int err) {
    if (err == ENOENT)
        return fmt::format("{}: no such file ({})", path, platform::os::error_text(err));
    return fmt::format("{}: {}", path, platform::os::error_text(err));
}

}  // namespace

std::expected<void, std::string> check_outside(std::string_view path,
                                               const std::optional<std::string>& project_root) {
    if (path.empty() || path.front() != '/') {
        return std::unexpected(fmt::format(
            "'{}' is not an absolute path \u2014 a project file opens through the workspace",
            path));
    }
    const auto parts = platform::os::path_components(path);
    // Whole components are compared, so "..x" and "..." pass. This has to come before the prefix
    // test: "/x/../srv/app/f" does not begin with "/srv/app" as text and would pass there.
    for (auto c : parts) {
        if (c == "..") {
            return std::unexpected(
                fmt::format("'{}' walks up with '..' \u2014 name the file directly", path));
        }
    }
    // A root that is absent, empty or relative gives nothing to compare with, so the path is
    // accepted.
    if (project_root && !project_root->empty() && project_root->front() == '/') {
        const auto root = platform::os::path_components(*project_root);
        // The size test comes first because std::equal is given no end for `parts`. Root
        // "/srv/app" matches itself and "/srv/app/x", but not "/srv/app2/x", where "app" and
        // "app2" differ.
        if (root.size() <= parts.size() && std::equal(root.begin(), root.end(), parts.begin())) {
            return std::unexpected(fmt::format(
                "'{}' is inside the project \u2014 it opens through the workspace, not as an "
                "external file",
                path));
        }
    }
    return {};
}

std::expected<std::string, std::string> read_bytes(std::string_view path) {
    // A name with NUL cannot reach the system intact; it is refused as the system refuses a
    // malformed name.
    if (path.find('\0') != std::string_view::npos) return std::unexpected(failure(path, EINVAL));
    // A string_view need not end in NUL, which the system calls require.
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(failure(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("'{}' is not a file", path));
    // Opened without blocking, and checked again on the open file: a file swapped for a pipe or
    // a device after the check above is refused rather than waited on.
    platform::proc::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(failure(path, errno));
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(failure(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("'{}' is not a file", path));
    std::string out;
    // The size is only a hint for the allocation; the loop below reads to end of file, so a file
    // that grows or shrinks meanwhile still gives what was read.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(failure(path, errno));
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::expected<nlohmann::ordered_json, std::string> read_external_file(
    std::string_view path, const std::optional<std::string>& project_root) {
    KESTROVA_TRY(check_outside(path, project_root));
    auto bytes = read_bytes(path);
    KESTROVA_FORWARD_ERROR(bytes);
    // An empty file counts as text. For other bytes `content` is empty while `size` still gives
    // the real count: "ab" followed by 0xff gives binary true and size 3.
    const bool text = platform::text::is_valid_utf8(*bytes);
    nlohmann::ordered_json reply;
    reply["content"] = text ? *bytes : std::string();
    reply["path"] = std::string(path);
    reply["binary"] = !text;
    reply["size"] = bytes->size();
    return reply;
}

std::expected<std::string, std::string> read_external_bytes(
    std::string_view path, const std::optional<std::string>& project_root) {
    KESTROVA_TRY(check_outside(path, project_root));
    return read_bytes(path);
}

}  // namespace kestrova::desktop
