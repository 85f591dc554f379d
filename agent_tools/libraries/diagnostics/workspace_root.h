#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::tools::diagnostics {

// The root folder of the cargo workspace the crate in `crate_dir` (its real location, whose
// handle is `crate_handle`) belongs to, as cargo itself names it. cargo looks for the root in the
// crate's own manifest (`package.workspace`) and in every folder above that holds a Cargo.toml:
// where neither can name one, the crate is its own root (alone, or the root of its own
// `[workspace]`), and cargo is not asked. Otherwise `ask()` asks cargo (boxed, so it costs a child
// of its own), and its answer is remembered while every manifest and configuration it may have
// read (the crate's, each folder's above, and the root's) is unchanged: a changed manifest is
// seen at the next check. `cargo` names the program asked (another cargo may answer otherwise).
// None when cargo gives no answer, which is never remembered.
[[nodiscard]] std::optional<std::filesystem::path> workspace_root_of(
    const std::filesystem::path& crate_dir, int crate_handle, const std::string& cargo,
    const std::function<std::optional<std::filesystem::path>()>& ask);

// Whether a manifest may name its workspace's root itself (`package.workspace`, in any of the
// ways TOML spells a key). Read the safe way round: every mention of `workspace` outside the
// header of a `[workspace…]` table, or an escape that could spell one, counts.
[[nodiscard]] bool may_name_workspace_root(std::string_view manifest);

}  // namespace kestrova::tools::diagnostics
