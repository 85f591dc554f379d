#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_tools/libraries/shell/file_stamp.h"

namespace kestrova::tools::git {

// What git_read's own listings of a repository said (its configs' keys, the submodules its index
// records), remembered so that a call runs one git, the verb, while the repository's
// configuration stays as it was. A listing is keyed on everything that is handed to git (the
// program, its arguments, the folder it runs in by identity, its variables) and kept only while
// every file it rests on keeps its stamp: a config changed, replaced, made or removed, an index
// written, shows at the next call, which asks git again.
class RememberedListings {
  public:
    // The key of a listing: `cwd_handle` is the folder git runs in (its identity counts, not its
    // name).
    [[nodiscard]] static std::string key_of(
        const std::string& program, const std::vector<std::string>& args, int cwd_handle,
        const std::vector<std::pair<std::string, std::string>>& env);

    // What git listed under `key`, when every file it rested on is as it was, and those files
    // begin with `rests_on` (the ones this call would name).
    [[nodiscard]] static std::optional<std::string> recall(
        const std::string& key, const std::vector<std::filesystem::path>& rests_on);

    // Keeps `text` for `key`, resting on `files` (stamped before git ran, or after it for
    // those the listing itself named), unless one of them changed near `started` (when git ran):
    // then its content might be newer than what git read.
    static void keep(const std::string& key, std::string text, shell::StampedFiles files,
                     std::int64_t started);
};

}  // namespace kestrova::tools::git
