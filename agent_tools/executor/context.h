#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_tools/framework/error.h"
#include "core/events/bus.h"
#include "core/path.h"

namespace kestrova::tools {

// A path that passed the workspace gate: `path` is the lexical resolution that
// results show; `real` is where it really lies (links resolved, or for a link
// acted on as itself, its folder resolved) at the time of the check. The tools
// never act on `real` as text: they reach the entry again through handles,
// from `root` down along `rel` (see context_handles.h), so that a folder
// swapped for a link after the check cannot lead them outside.
struct CheckedPath {
    std::filesystem::path path;
    std::filesystem::path real;
    std::filesystem::path root;       // the workspace root (or secondary root) that matched
    std::filesystem::path real_root;  // its real location
    std::string rel;                  // the folded path below `root`; "" for the root itself
    core::LinkUse use = core::LinkUse::Follow;
    std::string given;  // the path as the caller wrote it, for the refusal text
};

// What every tool call carries: the workspace that confines its paths, the
// identities it serves, the index bus and the tools' limits. Read-only once made.
class ExecutionContext {
  public:
    explicit ExecutionContext(std::filesystem::path workspace_root);

    std::filesystem::path workspace_root;
    std::optional<std::filesystem::path> secondary_root;
    std::optional<std::string> conversation_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> task_id;
    std::optional<std::string> shared_channel;
    std::shared_ptr<core::EventBus> event_bus;
    // The largest file read_file and edit_file take whole. Source and text files an agent works
    // on are far smaller; 10 MiB is already more than a model's context holds (a million tokens
    // is some 4 MB of text), so a larger file is no text an agent reads or edits whole, and the
    // few copies an edit holds of it stay small.
    uint64_t max_file_size = 10 * 1024 * 1024;
    size_t result_cap = 500;
    bool follow_links = false;
    bool in_conversation = false;

    // The gate for a path given by a tool's caller: lexically inside the
    // workspace (or the secondary root), no NUL, and really inside once links
    // are resolved. Gives the lexical path.
    [[nodiscard]] ToolResult<std::filesystem::path> resolve_path(
        std::string_view path, core::LinkUse use = core::LinkUse::Follow) const;

    // The same gate, also giving the real location that was checked.
    [[nodiscard]] ToolResult<CheckedPath> check_path(
        std::string_view path, core::LinkUse use = core::LinkUse::Follow) const;
};

// Path text for results: undecodable bytes become U+FFFD.
std::string display(const std::filesystem::path& p);

}  // namespace kestrova::tools
