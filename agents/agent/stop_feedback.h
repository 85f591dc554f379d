// The tool a critic agent calls when it is satisfied: it raises the agent's
// stop flag, and the agent ends its run with the reason stop_feedback.
#pragma once

#include <atomic>
#include <memory>

#include "sdk/tools_manager/tool.h"

namespace kestrova::agents {

class StopFeedbackTool : public sdk::Tool {
  public:
    explicit StopFeedbackTool(std::shared_ptr<std::atomic<bool>> stop_flag)
        : stop_flag_(std::move(stop_flag)) {}

    std::string_view id() const override;
    std::string_view name() const override;
    std::string_view description() const override;
    nlohmann::json schema() const override;
    // The arguments are not read; the flag is raised and a fixed text returned.
    [[nodiscard]] std::expected<std::string, sdk::ToolError> execute(
        std::string_view arguments) override;

  private:
    std::shared_ptr<std::atomic<bool>> stop_flag_;
};

}  // namespace kestrova::agents
