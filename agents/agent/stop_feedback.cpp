/*
 * Describes the stop tool to a model and, when it is called, raises the flag it was constructed
 * with.
 */
#include "agents/agent/stop_feedback.h"

namespace kestrova::agents {

namespace {
// Serves as both id and name; the schema spells the same word out again, so a rename has to change
// both places.
constexpr std::string_view kId = "stop_feedback";
}

std::string_view StopFeedbackTool::id() const {
    return kId;
}

std::string_view StopFeedbackTool::name() const {
    return kId;
}

std::string_view StopFeedbackTool::description() const {
    return "Call this tool when you are satisfied with the result and want to stop the feedback "
           "loop. Only available to designated critic agents.";
}

nlohmann::json StopFeedbackTool::schema() const {
    return nlohmann::json{
        {"type", "function"},
        {"function",
         {{"name", "stop_feedback"},
          {"description",
           "Stop the feedback loop. Call this when the output meets the quality criteria and no "
           "further iterations are needed."},
          {"parameters",
           {{"type", "object"},
            {"properties",
             {{"reason",
               {{"type", "string"},
                {"description", "Brief explanation of why the output is satisfactory"}}}}},
            {"required", nlohmann::json::array({"reason"})}}}}},
    };
}

std::expected<std::string, sdk::ToolError> StopFeedbackTool::execute(
    std::string_view /*arguments*/) {
    // Without a flag the call still succeeds with the same text. With one, exchange sets it
    // whatever its earlier value, so a repeated call leaves it raised.
    if (stop_flag_) stop_flag_->exchange(true);
    return std::string("Feedback loop stop signal sent.");
}

}  // namespace kestrova::agents
