#pragma once

// Standing orders: short imperatives an agent keeps at the cloud, a limited number of them (its
// "door"). The tools number them from 1 in the service's order and answer a choice the model
// can correct (a full door, a number that names no order) with a sentence and the list.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent_tools/registry/tool_trait.h"

namespace kestrova::tools::memory {

struct Pin {
    std::string id;
    std::string line;
    std::optional<std::string> expires_at;
    bool live = true;
};

struct Door {
    std::vector<Pin> pins;
    std::uint64_t cap = 5;
};

// The agent's standing orders and cap, as the service holds them now.
[[nodiscard]] ToolResult<Door> door(const std::string& agent);
// The door as shown to the model.
std::string render_door(const std::vector<Pin>& pins, std::uint64_t cap);
// The index of the order a number names (from 1), or none.
std::optional<std::size_t> ordinal(const Json& value, std::size_t count);

class PinStandingOrderTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

class UnpinStandingOrderTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova::tools::memory
