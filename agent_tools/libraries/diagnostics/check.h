#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::diagnostics::check {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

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
    ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;

  private:
    ChildPathSource child_path_;
};

// The first folder from `start` upward holding a regular file `marker` (links
// followed), stopping at `root` (compared component by component) or at the
// top of the file system.
std::optional<std::filesystem::path> find_upward(const std::filesystem::path& start,
                                                 const std::filesystem::path& root,
                                                 std::string_view marker);

// The reference paths of a tsconfig.json, read as text: comments and trailing
// commas do not disturb it. Every "path" value after the first "references"
// token counts, in order, empty ones included.
std::vector<std::string> tsconfig_references(std::string_view text);

}  // namespace kestrova_agent_tools::libraries::diagnostics::check
