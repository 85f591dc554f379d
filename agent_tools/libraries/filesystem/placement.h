#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_tools/executor/context.h"
#include "agent_tools/framework/params.h"

// What move_path and copy_path share: reading their parameters and working
// out, source by source, where it goes.
namespace kestrova::tools::files {

struct Params {
    std::vector<std::string> sources;
    std::string destination;
    bool overwrite = false;
};

[[nodiscard]] ToolResult<Params> read_params(const Reader& r);

struct Destination {
    CheckedPath checked;  // followed through links
    bool is_dir = false;
};

// Steps shared by both tools before anything is placed: non-empty sources,
// the destination inside the workspace, a directory for several sources.
[[nodiscard]] ToolResult<Destination> resolve_destination(const ExecutionContext& ctx,
                                                          const Params& p, const char* verb);

// Where one source lands: `path` as results show it, checked as an entry that
// is created or replaced (a link there is acted on as itself).
using Target = CheckedPath;

// The target for a source, or the failure text ("Source has no basename").
std::variant<Target, std::string> target_for(const ExecutionContext& ctx, const Destination& dest,
                                             const std::filesystem::path& source);

// What is listed for a source whose target already stands and may not be
// replaced.
std::string target_exists_error(const Target& target);

// One source checked and matched with its target, ready to be placed.
struct Placed {
    CheckedPath source;  // the source acted on as itself, not through a link
    std::string shown;   // the source as results show it
    Target target;
};

// Why one source is skipped: `path` is what the result names it by.
struct SourceFailure {
    std::string path;
    std::string error;
};

// The per-source steps both tools take before placing anything: the source
// inside the workspace and existing, a target for it, and the two not the same
// path. With `root_refusal` set, a source naming the workspace root itself
// fails with that text.
[[nodiscard]] std::expected<Placed, SourceFailure> place_source(const ExecutionContext& ctx,
                                                                const Destination& dest,
                                                                const std::string& given,
                                                                const char* root_refusal = nullptr);

}  // namespace kestrova::tools::files
