#include "platform/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "platform/aligned_buffer.h"

namespace kestrova::platform::os {
namespace {

// Advances past the next meaningful component; false when none is left.
bool next_component(std::string_view s, std::size_t& pos, std::string_view& out) {
    while (pos < s.size()) {
        while (pos < s.size() && s[pos] == '/') ++pos;
        std::size_t start = pos;
        while (pos < s.size() && s[pos] != '/') ++pos;
        std::string_view comp = s.substr(start, pos - start);
        if (comp.empty() || comp == ".") continue;
        out = comp;
        return true;
    }
    return false;
}

}  // namespace

std::string error_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    std::string_view component;
    while (next_component(path, pos, component)) out.push_back(component);
    return out;
}

bool same_path(std::string_view a, std::string_view b) {
    bool abs_a = a.starts_with('/'), abs_b = b.starts_with('/');
    if (abs_a != abs_b) return false;
    std::size_t pa = 0, pb = 0;
    for (;;) {
        std::string_view ca, cb;
        bool ha = next_component(a, pa, ca);
        bool hb = next_component(b, pb, cb);
        if (ha != hb) return false;
        if (!ha) return true;
        if (ca != cb) return false;
    }
}

std::string not_regular_text(const std::filesystem::path& path) {
    return path.string() + " is not a regular file";
}

std::expected<std::string, int> read_all(const std::filesystem::path& path, std::uint64_t cap) {
    return read_all_at(AT_FDCWD, path, cap);
}

std::expected<std::string, int> read_all_at(int dir, const std::filesystem::path& path,
                                            std::uint64_t cap, Links links) {
    // Opened without waiting: a FIFO would otherwise hold the open until a writer comes. What the
    // open finds is then judged by the descriptor itself, so a file swapped in meanwhile is the
    // file judged. Opening a socket fails with ENXIO, as does a device without its driver.
    const int fd = ::openat(
        dir, path.c_str(),
        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0));
    if (fd < 0) return std::unexpected(errno == ENXIO ? kNotRegularFile : errno);
    auto fail = [fd](int err) {
        ::close(fd);
        return std::unexpected(err);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile);
    // A regular file never blocks; the flag is cleared so that no file system takes it as a
    // request to give EAGAIN.
    if (const int flags = ::fcntl(fd, F_GETFL);
        flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(errno);
    // A size the file already shows past the cap is refused before anything is read; what it
    // holds is then still read to one byte past the cap at most (it may grow, or, like the files
    // under /proc, show no size at all).
    if (static_cast<std::uint64_t>(st.st_size) > cap) return fail(EFBIG);
    const std::uint64_t budget = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
    std::string out;
    try {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (auto r = read_appending(fd, out, budget, nullptr, size); !r) return fail(r.error());
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
    ::close(fd);
    if (out.size() > cap) return std::unexpected(EFBIG);
    return out;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace kestrova::platform::os
