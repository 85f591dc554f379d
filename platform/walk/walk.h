#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/walk/glob.h"

namespace kestrova::platform::walk {

enum class FileType { File, Dir, Symlink, Other };

// The largest ignore file read (.ignore, .gitignore, .git/info/exclude, the global excludes file);
// a larger one counts as absent, as does one that is not a regular file or, inside the tree, a
// link.
inline constexpr std::uint64_t kMaxIgnoreFileBytes = 4ull << 20;

// One entry of a walk.
struct Entry {
    std::filesystem::path path;  // the start path joined with the names below it
    std::size_t depth = 0;       // the start path is depth 0
    // The entry's type. Without link following this is the entry's own type (a
    // link is Symlink); when links are followed it is the target's type.
    FileType type = FileType::Other;
    bool is_link = false;  // the entry itself is a symbolic link
    std::uint64_t ino = 0;
    // The handle of the folder that listed the entry, owned by the walk and open until the
    // next call to next(); -1 for the start. Opening the entry's name on it reaches what
    // was listed even when a folder on the path has been swapped for a link since.
    int dir_fd = -1;

    bool is_dir() const { return type == FileType::Dir; }
    bool is_file() const { return type == FileType::File; }
    bool is_symlink() const { return is_link; }
    // The last component (for the start path, the path itself when it has none).
    std::string_view file_name() const;
};

// An entry that could not be read (an unreadable folder, a link loop).
struct WalkError {
    std::filesystem::path path;
    std::size_t depth = 0;
    std::string message;  // "…: strerror (os error N)"
    int os_error = 0;
};

using WalkItem = std::expected<Entry, WalkError>;
using EntryFilter = std::function<bool(const Entry&)>;

// Override globs in ignore-file syntax with "{a,b}" alternatives, matched
// against paths relative to the walk's start. A plain glob selects entries
// (files that match none are dropped; folders that match none fall through to
// the other rules); a "!glob" drops what it matches. Overrides rank above
// hidden entries and every ignore file.
class Overrides {
  public:
    // One glob per call; an unclosed class or brace is an error.
    [[nodiscard]] std::expected<void, std::string> add(std::string_view glob);
    bool empty() const { return patterns_.empty(); }

    enum class Verdict { None, Whitelist, Ignore };
    Verdict matched(std::string_view rel, std::string_view name, bool is_dir) const;

  private:
    std::vector<IgnorePattern> patterns_;
    std::size_t whitelists_ = 0;
};

class Walk;

// Configures a depth-first walk that honours ignore files. Defaults: hidden
// entries skipped; .ignore, .gitignore, .git/info/exclude and the global git
// excludes file honoured (the git ones only inside a git work tree); ignore
// files of the start's parent folders read; no depth limit; links not followed.
class WalkBuilder {
  public:
    explicit WalkBuilder(std::filesystem::path start);

    WalkBuilder& hidden(bool skip_hidden);
    WalkBuilder& ignore(bool use_dot_ignore);
    WalkBuilder& git_ignore(bool use);
    WalkBuilder& git_global(bool use);
    WalkBuilder& git_exclude(bool use);
    WalkBuilder& parents(bool use);
    // When true (the default) git ignore rules apply only inside a git work tree.
    WalkBuilder& require_git(bool require);
    WalkBuilder& max_depth(std::optional<std::size_t> depth);
    WalkBuilder& follow_links(bool follow);
    // Replaces any earlier filter. A rejected entry is not yielded and, for a
    // folder, not entered. The start path is never judged.
    WalkBuilder& filter_entry(EntryFilter filter);
    WalkBuilder& overrides(Overrides overrides);
    // The global excludes file to use instead of the one git's configuration names.
    WalkBuilder& global_excludes_file(std::optional<std::filesystem::path> file);
    // Walks the folder open as `fd` (the walk takes its own copy when built)
    // instead of opening the start path; the path still names what is yielded
    // and places the ignore rules. Folders below are opened from their
    // parent's handle, so a walk that does not follow links stays beneath the
    // start even when folders are swapped for links meanwhile.
    WalkBuilder& start_handle(int fd);

    Walk build() const;

  private:
    friend class Walk;
    std::filesystem::path start_;
    bool hidden_ = true;
    bool ignore_ = true;
    bool git_ignore_ = true;
    bool git_global_ = true;
    bool git_exclude_ = true;
    bool parents_ = true;
    bool require_git_ = true;
    bool follow_links_ = false;
    std::optional<std::size_t> max_depth_;
    EntryFilter filter_;
    Overrides overrides_;
    std::optional<std::optional<std::filesystem::path>> global_file_;
    int start_fd_ = -1;
};

// The file git's configuration names as core.excludesFile (from the user's
// ~/.gitconfig or $XDG_CONFIG_HOME/git/config), else $XDG_CONFIG_HOME/git/ignore
// or ~/.config/git/ignore.
std::optional<std::filesystem::path> default_global_excludes_file();

// A single-threaded, unsorted depth-first walk: a folder comes before its
// contents; entries come in the order the file system lists them.
class Walk {
  public:
    Walk(Walk&&) noexcept;
    Walk& operator=(Walk&&) noexcept;
    ~Walk();

    // The next entry or error; none once the walk is over.
    std::optional<WalkItem> next();

    // Do not enter the folder last yielded.
    void skip_current_dir();

  private:
    friend class WalkBuilder;
    struct State;
    explicit Walk(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kestrova::platform::walk
