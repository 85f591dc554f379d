#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_tools/executor/context.h"
#include "agent_tools/framework/error.h"
#include "platform/proc.h"

// Reaching a checked path again through directory handles. The gate in
// context.h judges a path once; between that check and the use, a folder on
// the way may be swapped for a link to anywhere. So the tools never pass the
// checked text to open, unlink or rename: they open the root, walk down to the
// folder holding the entry without ever leaving the root (openat2 with
// RESOLVE_BENEATH, or one O_NOFOLLOW step at a time where the kernel lacks it),
// and act with the *at calls on that folder's handle.
namespace kestrova::tools {

// An owned descriptor, closed when it goes.
using UniqueFd = platform::proc::UniqueFd;

// An entry reached beneath the root: a handle on the folder that holds it (an
// O_PATH handle, usable as the folder of every *at call) and the entry's name
// in it. The name is "." when the entry is that folder itself. With links
// followed, the name is never a link (it may not exist yet).
struct Anchor {
    platform::proc::UniqueFd dir;
    std::string name;
    // The folders this walk made (Make::Folders), outermost first, each as
    // the handle of the folder it was made in and its name there.
    std::vector<std::pair<platform::proc::UniqueFd, std::string>> made;

    // Removes the folders made on the way again, innermost first, as far as
    // they are still empty: for a call that failed after making them.
    void unmake();
};

// What the resolution may create on its way.
enum class Make {
    Nothing,
    Folders,  // missing folders above the entry are made (0777 before the umask)
};

// An Anchor, or the errno that stopped the walk. EXDEV means the path led
// outside its root (through a link, or a folder swapped for one).
using Resolved = std::expected<Anchor, int>;

// Resolves `rel` (relative, already folded) beneath the folder `root_fd`, whose
// real location is `real_root` and which was opened as `root_name` (absolute
// link targets count as inside when they start with either). With
// LinkUse::Follow the final component is followed when it is a link; with
// ActOnLink it is taken as it is.
[[nodiscard]] Resolved resolve_beneath(int root_fd, const std::filesystem::path& real_root,
                                       std::string_view rel, core::LinkUse use,
                                       Make make = Make::Nothing,
                                       const std::filesystem::path& root_name = {});

// `path` below `root`, component by component and byte for byte (a name that is not UTF-8 must
// still match itself), joined with "/"; "" for the root itself; none when it does not lie below.
std::optional<std::string> path_below(const std::filesystem::path& path,
                                      const std::filesystem::path& root);

// The checked path reached from its root (opened afresh) as the check allowed
// it to be used.
[[nodiscard]] Resolved anchor(const CheckedPath& checked, Make make = Make::Nothing);

// Opens the entry itself through an anchor (with O_NOFOLLOW, so a final link
// that appeared after the walk is met again by a fresh walk, a few times).
[[nodiscard]] std::expected<platform::proc::UniqueFd, int> open_entry(const CheckedPath& checked,
                                                                      int flags, mode_t mode = 0);

// The entry's metadata, its final link followed or not.
[[nodiscard]] std::expected<struct stat, int> stat_at(int dir, const std::string& name,
                                                      bool follow);

// The text of the link `name` in `dir`.
[[nodiscard]] std::expected<std::string, int> read_link(int dir, const std::string& name);

// The gate's own refusal, for a path found leading outside while it was used.
ToolError escape_error(const CheckedPath& checked);

// Test switch: take the component-by-component walk even where openat2 works.
void set_component_walk_only(bool on);
bool component_walk_only();

}  // namespace kestrova::tools
