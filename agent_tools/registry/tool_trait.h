#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_tools/framework/error.h"

namespace kestrova::tools {
class ExecutionContext;
}

namespace kestrova::tools {

using Json = nlohmann::json;

struct ToolParameter {
    std::string name;
    std::string description;
    // A JSON-schema type word: "string", "number", "integer", "boolean" or "array".
    std::string param_type;
    // What the tool itself uses when the parameter is absent; documentation only.
    std::optional<Json> default_value;
    bool required = false;

    bool operator==(const ToolParameter&) const = default;
};

struct ToolMetadata {
    std::string name;
    std::string description;
    std::string category;
    std::vector<ToolParameter> parameters;

    bool operator==(const ToolMetadata&) const = default;
};

// One workspace tool. Implementations are shared and called from several
// threads at once, so they keep no mutable state of their own.
class Tool {
  public:
    virtual ~Tool() = default;
    // Built afresh on every call; cheap and always the same.
    virtual ToolMetadata metadata() const = 0;
    [[nodiscard]] virtual ToolResult<Json> execute(Json params,
                                                   const ExecutionContext& ctx) const = 0;
    [[nodiscard]] virtual ToolResult<void> validate(const Json& /*params*/) const { return {}; }
};

}  // namespace kestrova::tools
