#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "agent_tools/executor/context.h"
#include "agent_tools/executor/context_handles.h"
#include "platform/walk/walk.h"

// Small file-system helpers shared by the file tools. Everything that touches
// the file system acts relative to a folder handle reached beneath the
// workspace (context_handles.h), never on a path text.
namespace kestrova::tools::files {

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

// A tool's failure for a path whose handle walk stopped with `err`: the gate's
// refusal for EXDEV (the path led outside), else `otherwise`.
ToolError walk_error(const CheckedPath& checked, int err, ToolError otherwise);

// The text a tool lists for such a path when it goes on with the next one:
// the gate's refusal for EXDEV, else the I/O error's own text.
std::string walk_text(const CheckedPath& checked, int err);

// Whether an entry of `dir` is there (its final link followed or not), and
// whether it is a folder.
bool exists_at(int dir, const std::string& name, bool follow);
bool is_dir_at(int dir, const std::string& name, bool follow);

// Removes an entry of `dir` without following links: a directory with its
// whole tree, anything else (a link included) alone.
std::error_code remove_tree_at(int dir, const std::string& name);

// A name beside `name` in `dir` that nothing uses now, for a temporary or
// moved-aside entry.
std::string temp_name_at(int dir, const std::string& name, std::string_view tag);

// Renames `from` in `from_dir` to `to` in `to_dir`; with `new_only`, never over
// an existing entry (EEXIST then). An errno, or 0.
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
              bool new_only);

// How write_replacing puts the new file in place.
enum class Place {
    Replace,  // over whatever non-folder stands there
    NewOnly,  // only where nothing stands (EEXIST otherwise)
};

// Writes `content` as the file `name` in `dir` without ever leaving a partial
// file there: the bytes go to a fresh temporary file beside it (with `mode`, or
// 0666 before the umask when none), are synced, and the temporary file is
// renamed to `name`. On any failure the temporary file is removed and `name`
// is as it was. Other hard links of the old file keep the old content. An
// errno, or 0.
int write_replacing(int dir, const std::string& name, std::string_view content,
                    std::optional<mode_t> mode, Place place);

// Puts `fresh` (in `fresh_dir`) where `target` (in `target_dir`) stands without
// ever losing `target`: two non-folders are swapped by one rename; otherwise the
// old target is renamed aside, the new one renamed in, and the old one removed
// only after that succeeded (or renamed back when it failed).
std::error_code replace_at(int fresh_dir, const std::string& fresh, int target_dir,
                           const std::string& target);

// Whether `inner` equals or lies under `outer`, component by component.
bool contains(const std::filesystem::path& outer, const std::filesystem::path& inner);

// `path` with `base` removed from its front, component by component, joined
// with "/" ("" for `base` itself); none when `path` does not start with `base`.
std::optional<std::string> strip_base(const std::filesystem::path& path,
                                      const std::filesystem::path& base);

// A folder to walk: the checked path and a handle on the folder itself, both
// reached beneath the workspace.
struct CheckedDir {
    CheckedPath checked;
    platform::proc::UniqueFd fd;
};

// `path` checked against the workspace and required to be an existing
// directory (through links), as the tools that walk a tree need it.
[[nodiscard]] ToolResult<CheckedDir> check_dir(const ExecutionContext& ctx, std::string_view path);

// A walk of `dir`, `depth` levels down, under the default filters. It starts
// from the folder's handle and opens what lies below it from their parents'
// handles: a folder swapped for a link meanwhile is not entered.
platform::walk::WalkBuilder walk_beneath(const CheckedDir& dir, uint64_t depth, bool follow_links);

// An entry that walk yielded as results show it: relative to the folder
// walked, or whole when it is not below it.
std::string entry_name(const CheckedDir& dir, const std::filesystem::path& entry);

// The size of an entry that walk yielded, reached beneath the folder's handle;
// the link itself unless `follow`. None when it cannot be read or lies outside.
std::optional<uint64_t> entry_size_beneath(const CheckedDir& dir,
                                           const std::filesystem::path& entry, bool follow);

}  // namespace kestrova::tools::files
