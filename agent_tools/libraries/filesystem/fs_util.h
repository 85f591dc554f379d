#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "agent_tools/executor/context.h"

// Small file-system helpers shared by the file tools.
namespace kestrova_agent_tools::libraries::filesystem::util {

// A process-wide lock per file, held by the tools that read and then write a
// file (edit_file, create_file(s)), so that two calls on one file cannot undo
// each other's write.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& real_path);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    std::string key_;
    std::shared_ptr<std::mutex> mutex_;
};

// The I/O error's own text ("No such file or directory (os error 2)").
std::string io_text(int err);
std::string io_text(const std::error_code& ec);

// lstat / stat wrappers: whether something is there, and what.
bool exists_follow(const std::filesystem::path& p);
bool exists_nofollow(const std::filesystem::path& p);
bool is_dir_follow(const std::filesystem::path& p);

// mkdir -p with mode 0777 before the umask; an existing directory is no error.
std::error_code create_dir_all(const std::filesystem::path& p);

// Removes a path without following links: a directory with its whole tree,
// anything else (a link included) alone.
std::error_code remove_tree(const std::filesystem::path& p);

// A free name beside `p` for a temporary or moved-aside entry.
std::filesystem::path sibling_temp_name(const std::filesystem::path& p, std::string_view tag);

// Writes the whole buffer; an errno on failure (0 on success).
int write_all(int fd, std::string_view data);

}  // namespace kestrova_agent_tools::libraries::filesystem::util

namespace kestrova_agent_tools::libraries::filesystem::util {

// Puts `fresh` where `target` stands without ever losing `target`: two files
// are swapped by one rename; otherwise the old target is renamed aside, the
// new one renamed in, and the old one removed only after that succeeded (or
// renamed back when it failed).
std::error_code replace_with(const std::filesystem::path& fresh,
                             const std::filesystem::path& target);

// Whether `inner` equals or lies under `outer`, component by component.
bool contains(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace kestrova_agent_tools::libraries::filesystem::util

namespace kestrova_agent_tools::libraries::filesystem::util {

// `path` with `base` removed from its front, component by component, joined
// with "/" ("" for `base` itself); none when `path` does not start with `base`.
std::optional<std::string> strip_base(const std::filesystem::path& path,
                                      const std::filesystem::path& base);

// The size of a non-directory entry from its metadata (the link itself unless
// `follow`); none when it cannot be read.
std::optional<uint64_t> entry_size(const std::filesystem::path& p, bool follow);

}  // namespace kestrova_agent_tools::libraries::filesystem::util

namespace kestrova_agent_tools::libraries::filesystem::util {

// An open descriptor, closed when this goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// `path` checked against the workspace and required to be an existing
// directory (through links), as the tools that walk a tree need it.
core::error::ToolResult<executor::context::CheckedPath> check_dir(
    const executor::context::ExecutionContext& ctx, std::string_view path);

}  // namespace kestrova_agent_tools::libraries::filesystem::util
