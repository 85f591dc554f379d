/*
 * Declares the tool that lists a directory and the plain structs for its result: a DirListing
 * holds the DirEntry rows, and to_json turns the whole into JSON.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_tools/registry/tool_trait.h"

namespace kestrova_agent_tools::libraries::filesystem::list_dir {

using registry::tool_trait::ExecutionContext;
using registry::tool_trait::Json;
using registry::tool_trait::Tool;
using registry::tool_trait::ToolMetadata;
using registry::tool_trait::ToolResult;

struct DirEntry {
    std::string path;
    bool is_dir = false;
    // Optional, so that an entry without a size stays distinct from an empty file of size 0.
    std::optional<uint64_t> size;
};

struct DirListing {
    std::string dir;
    std::vector<DirEntry> entries;
    bool truncated = false;
};

Json to_json(const DirListing& listing);

class ListDirTool final : public Tool {
  public:
    ToolMetadata metadata() const override;
    [[nodiscard]] ToolResult<Json> execute(Json params, const ExecutionContext& ctx) const override;
};

}  // namespace kestrova_agent_tools::libraries::filesystem::list_dir
