/*
 * Turns the parameters of a move or copy into checked source and target pairs. The parameters are
 * read first, the destination is resolved once, and each source is then placed against that one
 * Destination. An error in the first two steps is a ToolError for the whole call, while a bad
 * source yields only its own SourceFailure, so a caller can carry on with the others.
 */
#include "agent_tools/libraries/filesystem/placement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent_tools/executor/context_handles.h"
#include "agent_tools/libraries/filesystem/fs_util.h"
#include "platform/os.h"
#include "platform/result.h"

namespace kestrova::tools::files {

namespace fs = std::filesystem;

ToolResult<Params> read_params(const Reader& r) {
    Params p;
    auto sources = r.required_string_list("sources");
    KESTROVA_FORWARD_ERROR(sources);
    auto destination = r.required_string("destination");
    KESTROVA_FORWARD_ERROR(destination);
    auto overwrite = r.bool_or("overwrite", false);
    KESTROVA_FORWARD_ERROR(overwrite);
    p.sources = std::move(*sources);
    p.destination = std::move(*destination);
    p.overwrite = *overwrite;
    return p;
}

ToolResult<Destination> resolve_destination(const ExecutionContext& ctx, const Params& p,
                                            const char* verb) {
    if (p.sources.empty()) {
        return std::unexpected(ToolError::InvalidArgument("sources must not be empty"));
    }
    auto checked = ctx.check_path(p.destination);
    KESTROVA_FORWARD_ERROR(checked);
    Destination d{std::move(*checked), false};
    auto fd = open_entry(d.checked, O_PATH);
    // Only EXDEV is fatal here. After another open failure is_dir stays false, so a single source
    // may still name a path that does not exist yet.
    if (!fd && fd.error() == EXDEV) return std::unexpected(escape_error(d.checked));
    struct stat st {};
    // The type is taken from the open handle, not by a second path lookup, so it describes the
    // entry that was opened.
    d.is_dir = fd && ::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode);
    // Without a directory, target_for gives every source the same target: a and b sent to out.txt
    // would both land on out.txt.
    if (p.sources.size() > 1 && !d.is_dir) {
        return std::unexpected(ToolError::InvalidArgument(fmt::format(
            "destination must be an existing directory when {} multiple sources", verb)));
    }
    return d;
}

std::variant<Target, std::string> target_for(const ExecutionContext& ctx, const Destination& dest,
                                             const fs::path& source) {
    if (dest.is_dir) {
        fs::path name = source.filename();
        if (name.empty() || name == "." || name == "..")
            return std::string("Source has no basename");
        // The joined path is checked anew because resolve_destination covered only the directory:
        // x.txt sent to out becomes out/x.txt, which may itself be a link.
        auto inside = ctx.check_path((dest.checked.path / name).native(), core::LinkUse::ActOnLink);
        if (!inside) return inside.error().to_string();
        return std::move(*inside);
    }
    // A single target that is a link is replaced as a link, not through it.
    auto as_link = ctx.check_path(dest.checked.path.native(), core::LinkUse::ActOnLink);
    if (!as_link) return as_link.error().to_string();
    return std::move(*as_link);
}

std::string target_exists_error(const Target& target) {
    return fmt::format("Target already exists: {} (use overwrite: true to replace)",
                       display(target.path));
}

std::expected<Placed, SourceFailure> place_source(const ExecutionContext& ctx,
                                                  const Destination& dest, const std::string& given,
                                                  const char* root_refusal) {
    auto src = ctx.check_path(given, core::LinkUse::ActOnLink);
    if (!src) return std::unexpected(SourceFailure{given, src.error().to_string()});
    // A null root_refusal skips this test, so the root is then handled like any other source.
    if (root_refusal != nullptr &&
        platform::os::same_path(src->path.native(), ctx.workspace_root.native())) {
        return std::unexpected(SourceFailure{given, root_refusal});
    }
    std::string shown = display(src->path);
    auto at = anchor(*src);
    if (!at && at.error() == EXDEV) {
        return std::unexpected(SourceFailure{given, escape_error(*src).to_string()});
    }
    // Any anchor error other than EXDEV is also reported as a missing source.
    if (!at || !exists_at(at->dir.get(), at->name, true)) {
        return std::unexpected(SourceFailure{std::move(shown), "Source does not exist"});
    }
    auto placed = target_for(ctx, dest, src->path);
    if (auto* reason = std::get_if<std::string>(&placed)) {
        return std::unexpected(SourceFailure{std::move(shown), std::move(*reason)});
    }
    auto& target = std::get<Target>(placed);
    // A match on either path or real is enough. Sending docs/a.txt to the directory docs gives
    // docs/a.txt again and stops here, whatever overwrite says.
    if (platform::os::same_path(target.path.native(), src->path.native()) ||
        platform::os::same_path(target.real.native(), src->real.native())) {
        return std::unexpected(
            SourceFailure{std::move(shown), "source and target are the same path"});
    }
    return Placed{std::move(*src), std::move(shown), std::move(target)};
}

}  // namespace kestrova::tools::files
