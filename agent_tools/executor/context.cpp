/*
 * Turns path text from a tool's caller into a location inside the workspace, or refuses it.
 * check_path screens the text, then tries the workspace root and, if that fails, the secondary
 * root; check_in resolves the text lexically and then compares real locations, so both views must
 * stay inside. resolve_path runs the same gate and keeps just the lexical path.
 */
#include "agent_tools/executor/context.h"
#include "agent_tools/executor/context_handles.h"

#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools {

namespace fs = std::filesystem;

ExecutionContext::ExecutionContext(fs::path root)
    : workspace_root(std::move(root)), event_bus(std::make_shared<core::NoopBus>()) {}

std::string display(const fs::path& p) {
    return platform::text::lossy(p.native());
}

namespace {

// Where the tool will really act: through every link, or, for a link acted on
// as itself, through the links of its folder only.
std::optional<fs::path> real_of(const fs::path& lexical, core::LinkUse use) {
    // With out_file linking to a place outside /ws, ActOnLink gives /ws/out_file, while full
    // resolution would give the target and be refused.
    if (use == core::LinkUse::ActOnLink && lexical.has_filename() && lexical.has_parent_path()) {
        auto parent = core::real_location(lexical.parent_path());
        if (!parent) return std::nullopt;
        return *parent / lexical.filename();
    }
    return core::real_location(lexical);
}

std::optional<CheckedPath> check_in(const fs::path& root, std::string_view text,
                                    core::LinkUse use) {
    auto lexical = core::resolve_within_root(root, fs::path(text));
    if (!lexical) return std::nullopt;
    // The root is resolved as well, since it may itself be reached through a link: with /ws_link
    // leading to /ws, src/a.rs really lies at /ws/src/a.rs, which is not within the text /ws_link.
    auto real_root = core::real_location(root);
    auto real = real_of(*lexical, use);
    if (!real_root || !real || !core::is_within(*real_root, *real)) return std::nullopt;
    // The lexical path was resolved within the root, so it lies below it.
    std::string rel = path_below(*lexical, root).value_or("");
    return CheckedPath{std::move(*lexical),   std::move(*real), root,
                       std::move(*real_root), std::move(rel),   use,
                       std::string(text)};
}

}  // namespace

ToolResult<CheckedPath> ExecutionContext::check_path(std::string_view text,
                                                     core::LinkUse use) const {
    if (!platform::text::is_valid_utf8(text)) {
        return std::unexpected(
            ToolError::InvalidArgument("Path is not valid UTF-8: " + platform::text::lossy(text)));
    }
    // Text with a NUL skips both roots and ends in the boundary refusal below.
    if (!core::contains_nul(text)) {
        if (auto p = check_in(workspace_root, text, use)) return std::move(*p);
        if (secondary_root) {
            if (auto p = check_in(*secondary_root, text, use)) return std::move(*p);
        }
    }
    return std::unexpected(
        ToolError::InvalidArgument("Path escapes the workspace boundary: " + std::string(text)));
}

ToolResult<fs::path> ExecutionContext::resolve_path(std::string_view text,
                                                    core::LinkUse use) const {
    auto checked = check_path(text, use);
    KESTROVA_FORWARD_ERROR(checked);
    return std::move(checked->path);
}

}  // namespace kestrova::tools
