#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "agent_tools/registry/tool_trait.h"
#include "sdk/tools_manager/tools_manager.h"

namespace kestrova::desktop {

// Why `folder` cannot be a run's project, in the words the user reads beside the Project field:
// it does not exist, is not a folder, or cannot be looked at; none when it is a folder.
std::optional<std::string> project_folder_problem(const std::string& folder);

// The one way the program builds a workspace tool executor over a project folder: the file, code
// index, type check, command and git families, over the folder's own code-index store.
[[nodiscard]] std::expected<tools::ToolExecutor, std::string> build_workspace_executor(
    const std::string& folder);

// Every tool of the folder's executor as an agent tool, all sharing that one executor.
[[nodiscard]] std::expected<sdk::ToolsManager, std::string> build_workspace_tools(
    const std::string& folder);

// One workspace tool seen as an agent tool: a function declaration for the model, and calls run
// on the blocking pool.
class EngineTool final : public sdk::Tool {
  public:
    EngineTool(tools::ToolMetadata metadata, std::shared_ptr<const tools::ToolExecutor> executor);

    std::string_view id() const override { return metadata_.name; }
    std::string_view name() const override { return metadata_.name; }
    std::string_view description() const override { return metadata_.description; }
    nlohmann::json schema() const override { return declaration_; }
    [[nodiscard]] std::expected<std::string, sdk::ToolError> execute(
        std::string_view arguments) override;

  private:
    tools::ToolMetadata metadata_;
    nlohmann::json declaration_;
    std::shared_ptr<const tools::ToolExecutor> executor_;
};

// {"type":"function","function":{"name","description","parameters":{"type":"object",
// "properties":{name:{"type","description"}},"required":[...]}}}: no defaults, no items.
nlohmann::json declaration_of(const tools::ToolMetadata& metadata);

}  // namespace kestrova::desktop
