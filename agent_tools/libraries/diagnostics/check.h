#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/registry/tool_trait.h"
#include "platform/proc.h"

namespace kestrova::tools::diagnostics {

// The PATH a checker child is given; absent lets it inherit the program's own.
using ChildPathSource = std::function<std::optional<std::string>()>;

// Runs the project's type checker (tsc for TypeScript and JavaScript projects,
// cargo check for Rust) and returns its findings as structured records.
class CheckErrorsTool final : public Tool {
  public:
    // Checkers run with the user's login-shell PATH.
    CheckErrorsTool();
    // Checkers run with the PATH the source gives (tests point it at fake checkers).
    explicit CheckErrorsTool(ChildPathSource child_path);

    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    ChildPathSource child_path_;
};

// A project folder: its path as the caller named it (for texts), its folded path
// below the workspace root ("" for the root itself) and a handle on it opened
// beneath the root, from which the checker gets its working directory.
struct ProjectDir {
    std::filesystem::path path;
    std::string rel;
    platform::proc::UniqueFd handle;
};

// Where the upward search starts: the root's handle and real location, and the
// folded path of the start folder below the root ("" for the root itself), as
// the workspace gate checked it; `start` is that folder's path for texts.
struct SearchStart {
    platform::proc::UniqueFd root;
    std::filesystem::path real_root;
    std::filesystem::path root_name;
    std::string rel;
    std::filesystem::path start;
};

// The first folder from the start upward holding a regular file `marker`
// (links followed), stopping at the root. Every folder is opened beneath the
// root's handle, never by its text, so a folder swapped for a link meanwhile
// cannot lead outside; a folder that cannot be reached so is passed over.
std::optional<ProjectDir> find_upward(const SearchStart& from, std::string_view marker);

// The reference paths of a tsconfig.json, read as text: comments and trailing
// commas do not disturb it. Every "path" value after the first "references"
// token counts, in order, empty ones included.
std::vector<std::string> tsconfig_references(std::string_view text);

// The configurations a tsconfig.json's "extends" names, read as text: one string, or each
// string of a list, in order; comments beside them do not disturb it.
std::vector<std::string> tsconfig_extends(std::string_view text);

// The path dependencies a Cargo.toml names, as written (in `[dependencies]`, dev and build
// dependencies, a target's, `[patch.<source>]`, `[replace]` and `[workspace.dependencies]`),
// and the members of the workspace it declares.
struct ManifestNames {
    std::vector<std::string> paths;
    std::vector<std::string> members;
};
ManifestNames manifest_names(std::string_view text);

}  // namespace kestrova::tools::diagnostics
