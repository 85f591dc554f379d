#include "agent_tools/libraries/diagnostics/check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/diagnostics/parse.h"
#include "agent_tools/libraries/shell/runner.h"
#include "agent_tools/libraries/shell/user_env.h"
#include "core/path.h"
#include "platform/os/os.h"
#include "platform/result/result.h"
#include "platform/text/text.h"

namespace kestrova_agent_tools::libraries::diagnostics::check {

namespace fs = std::filesystem;
using core::error::ToolError;
namespace loose = core::loose_params;

namespace {

inline constexpr uint64_t kDefaultTimeoutMs = 120000;
inline constexpr uint64_t kMaxTimeoutMs = 600000;
inline constexpr std::size_t kOutputCap = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxDiagnostics = 100;

enum class Language { TypeScript, Rust };

struct Run {
    fs::path cwd;
    std::string project_dir;
    std::string program;
    std::vector<std::string> args;
    std::string checker;
    Language language;
};

using kestrova_platform::text::ascii_lower;

bool is_regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The extension of the last component as written: text after its last '.',
// none for names such as ".ts", "." and "..".
std::string extension_of(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    if (path == "..") return {};
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return ascii_lower(path.substr(dot + 1));
}

std::optional<Language> language_of_extension(const std::string& ext) {
    if (ext == "ts" || ext == "tsx" || ext == "js" || ext == "jsx" || ext == "mjs" ||
        ext == "cjs") {
        return Language::TypeScript;
    }
    if (ext == "rs") return Language::Rust;
    return std::nullopt;
}

// The display text of a project folder below the workspace root, "." for the root.
std::string project_dir_text(const fs::path& dir, const fs::path& root) {
    std::string rel = kestrova_core::path::relative_path(dir, root);
    return rel.empty() ? "." : rel;
}

struct TscTarget {
    std::string path;
    std::vector<std::string> args;
};

std::vector<TscTarget> tsc_targets(const fs::path& tsconfig) {
    auto text = kestrova_platform::os::read_all(tsconfig);
    const std::string_view body = text ? std::string_view(*text) : std::string_view();
    std::vector<TscTarget> targets;
    for (auto& ref : tsconfig_references(body)) {
        targets.push_back({ref, {"-p", ref, "--incremental", "--noEmit", "--pretty", "false"}});
    }
    if (!targets.empty()) return targets;
    if (body.find("\"references\"") != std::string_view::npos) {
        // References are declared but none could be read: let tsc's build mode follow them.
        return {{".", {"-b", "--pretty", "false"}}};
    }
    return {{".", {"--incremental", "--noEmit", "--pretty", "false"}}};
}

// Splits at "\n" and drops a "\r" before it.
std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

std::optional<fs::path> find_upward(const fs::path& start, const fs::path& root,
                                    std::string_view marker) {
    fs::path current = start;
    for (;;) {
        if (is_regular_file_at(current / marker)) return current;
        if (kestrova_platform::os::same_path(current.native(), root.native())) return std::nullopt;
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) return std::nullopt;
        current = std::move(parent);
    }
}

std::vector<std::string> tsconfig_references(std::string_view text) {
    std::vector<std::string> out;
    auto pos = text.find("\"references\"");
    if (pos == std::string_view::npos) return out;
    pos += 12;
    for (;;) {
        const auto key = text.find("\"path\"", pos);
        if (key == std::string_view::npos) break;
        const auto colon = text.find(':', key + 6);
        if (colon == std::string_view::npos) break;
        const auto open = text.find('"', colon + 1);
        if (open == std::string_view::npos) break;
        const auto close = text.find('"', open + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(text.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return out;
}

CheckErrorsTool::CheckErrorsTool() : child_path_(&shell::user_env::child_path) {}

CheckErrorsTool::CheckErrorsTool(ChildPathSource child_path) : child_path_(std::move(child_path)) {}

ToolMetadata CheckErrorsTool::metadata() const {
    return {
        "check_errors",
        "Run the project's type-checker (tsc for TS/JS, cargo check for Rust) and return "
        "structured compile/type errors: {path, line, col, severity, code, message}. Reads files "
        "on disk, so it reflects your latest edits. Call this after editing to verify your "
        "changes compile. Optionally scope with `path` (a file/dir you're working in) or force "
        "`language`.",
        "diagnostics",
        {
            {"language",
             "Force a checker: 'typescript' or 'rust'. Omit to auto-detect from `path` or from "
             "project markers (tsconfig.json / Cargo.toml).",
             "string", std::nullopt, false},
            {"path",
             "A file or directory (relative to the project root) you're working in. Used to "
             "locate the right project (nearest tsconfig.json / Cargo.toml) and to infer the "
             "language. Omit to check from the workspace root.",
             "string", std::nullopt, false},
            {"timeout_ms",
             fmt::format("Timeout in milliseconds (default {}, max {}).", kDefaultTimeoutMs,
                         kMaxTimeoutMs),
             "number", Json(kDefaultTimeoutMs), false},
        }};
}

ToolResult<Json> CheckErrorsTool::execute(Json params, const ExecutionContext& ctx) const {
    const fs::path root = ctx.workspace_root;
    auto non_empty = [&](const char* key) -> std::optional<std::string> {
        auto v = loose::string_param(params, key);
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    const auto language = non_empty("language");
    const auto path = non_empty("path");
    const uint64_t timeout_ms = std::min(
        loose::count_param(params, "timeout_ms").value_or(kDefaultTimeoutMs), kMaxTimeoutMs);

    // Where to look from, confined like every path a tool is given.
    fs::path start = root;
    std::optional<Language> inferred;
    if (path) {
        auto resolved = ctx.resolve_path(*path);
        KESTROVA_FORWARD_ERROR(resolved);
        if (is_regular_file_at(*resolved)) {
            start = resolved->has_parent_path() ? resolved->parent_path() : root;
        } else {
            start = std::move(*resolved);
        }
        if (!language) inferred = language_of_extension(extension_of(*path));
    }

    std::vector<Language> languages;
    if (language) {
        const std::string word = ascii_lower(*language);
        if (word == "ts" || word == "tsx" || word == "js" || word == "jsx" ||
            word == "typescript" || word == "javascript") {
            languages.push_back(Language::TypeScript);
        } else if (word == "rs" || word == "rust") {
            languages.push_back(Language::Rust);
        } else {
            return std::unexpected(ToolError::InvalidArgument(
                fmt::format("unknown language '{}' (use 'typescript' or 'rust')", word)));
        }
    } else if (inferred) {
        languages.push_back(*inferred);
    } else {
        if (find_upward(start, root, "tsconfig.json")) languages.push_back(Language::TypeScript);
        if (find_upward(start, root, "Cargo.toml")) languages.push_back(Language::Rust);
        if (languages.empty()) {
            return std::unexpected(ToolError::NotFound(
                "no recognized project found (looked for tsconfig.json / Cargo.toml from the "
                "path up to the workspace root)"));
        }
    }

    std::vector<Run> runs;
    for (Language lang : languages) {
        if (lang == Language::Rust) {
            auto dir = find_upward(start, root, "Cargo.toml");
            if (!dir) {
                return std::unexpected(ToolError::NotFound(
                    "no Cargo.toml found from the path up to the workspace root"));
            }
            runs.push_back({*dir,
                            project_dir_text(*dir, root),
                            "cargo",
                            {"check", "--message-format=json", "--quiet"},
                            "cargo",
                            lang});
            continue;
        }
        auto dir = find_upward(start, root, "tsconfig.json");
        if (!dir) {
            return std::unexpected(ToolError::NotFound(
                "no tsconfig.json found from the path up to the workspace root"));
        }
        std::string program = "npx";
        // Never fetch a compiler from the registry: only one already installed runs.
        std::vector<std::string> lead = {"--no-install", "tsc"};
        const fs::path local_tsc = *dir / "node_modules" / "typescript" / "bin" / "tsc";
        if (is_regular_file_at(local_tsc)) {
            program = "node";
            lead = {local_tsc.string()};
        }
        for (auto& target : tsc_targets(*dir / "tsconfig.json")) {
            std::vector<std::string> args = lead;
            args.insert(args.end(), target.args.begin(), target.args.end());
            runs.push_back({*dir, project_dir_text(*dir / target.path, root), program,
                            std::move(args), "tsc", lang});
        }
    }

    const auto child_path = child_path_ ? child_path_() : std::nullopt;
    Json checkers = Json::array();
    std::vector<parse::Diagnostic> diagnostics;
    bool any_timed_out = false;
    bool any_failed = false;
    for (const Run& run : runs) {
        auto out =
            shell::runner::run_inner(run.program, run.args, run.cwd,
                                     std::chrono::milliseconds(timeout_ms), kOutputCap, child_path);
        KESTROVA_FORWARD_ERROR(out);
        for (std::string_view line : output_lines(out->stdout_text)) {
            auto d = run.language == Language::Rust ? parse::parse_cargo_line(line)
                                                    : parse::parse_tsc_line(line);
            if (!d) continue;
            if (!d->path.empty()) {
                fs::path p(d->path);
                if (p.is_relative()) p = run.cwd / p;
                d->path = kestrova_core::path::relative_path(p, root);
            }
            diagnostics.push_back(std::move(*d));
        }
        any_timed_out = any_timed_out || out->timed_out;
        // A checker that was killed or that failed without a parseable finding has
        // still not shown the project to be sound.
        any_failed = any_failed || out->timed_out || out->exit_code != 0;
        checkers.push_back(Json{
            {"checker", run.checker},
            {"project_dir", run.project_dir},
            {"exit_code", out->exit_code ? Json(*out->exit_code) : Json(nullptr)},
            {"timed_out", out->timed_out},
        });
    }

    const std::size_t total = diagnostics.size();
    const auto errors = static_cast<std::size_t>(
        std::count_if(diagnostics.begin(), diagnostics.end(),
                      [](const auto& d) { return d.severity == "error"; }));
    const auto warnings = static_cast<std::size_t>(
        std::count_if(diagnostics.begin(), diagnostics.end(),
                      [](const auto& d) { return d.severity == "warning"; }));
    Json shown = Json::array();
    for (std::size_t i = 0; i < std::min(total, kMaxDiagnostics); ++i) {
        shown.push_back(Json(diagnostics[i]));
    }
    return Json{
        {"checkers", std::move(checkers)},
        {"diagnostics", std::move(shown)},
        {"error_count", errors},
        {"ok", errors == 0 && !any_failed},
        {"timed_out", any_timed_out},
        {"total", total},
        {"truncated", total > kMaxDiagnostics},
        {"warning_count", warnings},
    };
}

}  // namespace kestrova_agent_tools::libraries::diagnostics::check
