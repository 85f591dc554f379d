#pragma once

// read_task_run: what one run of a task did, step by step, one page of its recorded events at a
// time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/tools/common.h"

namespace kestrova::tasks {

// The report on a run from its record and one page of its events read after step `after`
// (-1: from the start).
std::string render_run(const Json& run, const std::vector<Json>& events, std::int64_t after);

// The instant a cloud run id "run-{ms}-…" names, one millisecond later, as the run listing's
// "before" bound ("YYYY-MM-DDTHH:MM:SS.mmmZ"); none when the id has no such number or the
// instant lies outside the years 0 to 9999.
std::optional<std::string> before_bound(std::string_view run_id);

class ReadTaskRunTool final : public tools::Tool {
  public:
    tools::ToolMetadata metadata() const override;
    [[nodiscard]] tools::ToolResult<Json> execute(
        Json params, const tools::ExecutionContext& ctx) const override;
};

}  // namespace kestrova::tasks
