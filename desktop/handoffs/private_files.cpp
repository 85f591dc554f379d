/*
 * Prepares folders and files for copies kept on disk, with the checks made on an open descriptor
 * and not on a path that could be swapped between two calls. The descriptor from private_folder
 * can be passed as `dir` to create_exclusive, which then creates the name relative to that folder.
 */
#include "desktop/handoffs/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os.h"

namespace kestrova::desktop {

std::expected<platform::proc::UniqueFd, std::string> private_folder(
    const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows below
    // An entry that already exists passes here, whatever it is; the open and fstat below decide
    // whether it will do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(platform::os::error_text(errno));
    }
    platform::proc::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected("it is not a folder");
        return std::unexpected(platform::os::error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(platform::os::error_text(errno));
    }
    if (st.st_uid != ::geteuid()) return std::unexpected("it belongs to another user");
    // The mask takes in the setuid, setgid and sticky bits, so 01700 is reset as well as 0755.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return std::unexpected(platform::os::error_text(errno));
    }
    return fd;
}

std::expected<void, int> create_exclusive(int dir, const std::string& name, std::string_view bytes,
                                          mode_t mode) {
    platform::proc::UniqueFd fd(::openat(
        dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) return std::unexpected(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it is reported as EIO instead of being retried
        // forever.
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::unlinkat(dir, name.c_str(), 0);
            return std::unexpected(err);
        }
        done += static_cast<size_t>(n);
    }
    // Closed by hand because close can report a late write error; release() keeps the destructor
    // from closing the descriptor again.
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlinkat(dir, name.c_str(), 0);
        return std::unexpected(err);
    }
    return {};
}

}  // namespace kestrova::desktop
