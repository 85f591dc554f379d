#pragma once

// What the five task tools share: where the tasks daemon is, the clock they stamp with, and the
// small parameter readers.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_tools/framework/error.h"
#include "agent_tools/framework/loose_params.h"
#include "agent_tools/registry/tool_trait.h"
#include "platform/text.h"
#include "tasks/tools/tasksd.h"

namespace kestrova::tasks {

using Json = nlohmann::json;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The daemon's address and the clock. The tools registered for use take the fixed loopback
// address and the system clock; tests hand in a fake daemon and a clock of their own.
struct TaskSeams {
    std::string daemon = std::string(kBase);
    Clock clock = [] { return std::chrono::system_clock::now(); };
};

// The parameter's text trimmed of white space when it is a JSON string and not empty, else none.
// filled_text_param, or the failure "\"{key}\" is required".
[[nodiscard]] tools::ToolResult<std::string> required_text(const Json& params,
                                                           std::string_view key);

// ASCII letters lowered / raised; other bytes as they are.
std::string ascii_upper(std::string_view s);

tools::ToolParameter parameter(std::string name, std::string description,
                               std::string type = "string", bool required = false,
                               std::optional<Json> default_value = std::nullopt);

}  // namespace kestrova::tasks
