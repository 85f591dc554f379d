#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform::os {

// The system's text for an errno value with its number: "No such file or directory (os error 2)".
std::string error_text(int err);

// The meaningful components of a path, in order: no empty or "." ones; ".." is kept as written.
std::vector<std::string_view> path_components(std::string_view path);

// Compares two paths component by component: repeated or trailing "/" and "." components
// make no difference; ".." is kept as written (nothing is resolved on disk). An absolute path
// never equals a relative one.
bool same_path(std::string_view a, std::string_view b);

// What read_all fails with for anything but a regular file or a folder: a FIFO, a device, a
// socket. Such a file is opened without blocking (or not at all) and never read, so a FIFO put
// where a file is expected cannot hold the caller for ever.
inline constexpr int kNotRegularFile = ENODEV;

// How a caller names that refusal: "<path> is not a regular file".
std::string not_regular_text(const std::filesystem::path& path);

// The whole file, or the errno of the failing call. Reading a folder fails with EISDIR rather
// than giving empty text, anything else that is not a regular file with kNotRegularFile; a file
// too large for memory fails with ENOMEM. A file of more than `cap` bytes fails with EFBIG: no
// more than cap + 1 bytes of it are ever read or held, however large it is or grows while it is
// read.
[[nodiscard]] std::expected<std::string, int> read_all(
    const std::filesystem::path& path,
    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max());

// Whether the last component of a path that is a link is followed.
enum class Links { Follow, Refuse };

// read_all for `path` taken from the folder handle `dir` (AT_FDCWD: from the working folder, as
// read_all); with Links::Refuse a link there is not followed and fails with ELOOP.
[[nodiscard]] std::expected<std::string, int> read_all_at(
    int dir, const std::filesystem::path& path,
    std::uint64_t cap = std::numeric_limits<std::uint64_t>::max(), Links links = Links::Follow);

// Writes all of `bytes` to `fd`: a write cut short goes on with the rest, one interrupted by a
// signal is made again. On failure the errno of the write that failed, and errno still holds it.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace kestrova::platform::os
