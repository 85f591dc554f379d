#include "agent_tools/libraries/git/git_read.h"

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/framework/params.h"
#include "agent_tools/libraries/git/policy.h"
#include "agent_tools/libraries/shell/policy.h"
#include "agent_tools/libraries/shell/run_command.h"
#include "agent_tools/libraries/shell/runner.h"
#include "agent_tools/libraries/shell/user_env.h"
#include "platform/result/result.h"

namespace kestrova_agent_tools::libraries::git::git_read {
namespace {

using core::error::ToolError;
using core::params::Reader;
namespace shell = libraries::shell;

}  // namespace

ToolMetadata GitReadTool::metadata() const {
    return {
        "git_read",
        fmt::format(
            "Read the repository's git history and state — every read-only git verb with its "
            "full option set, and nothing that writes. Use it for: what changed since a commit "
            "(`log` with `--name-only`/`--name-status`, `<sha>..HEAD`, `-- <path>`), a commit's "
            "diff (`show`), working-tree changes (`status`, `diff`, `diff --cached`), who last "
            "touched a line (`blame -L`), where a string lived in history (`log -S`/`-G`), the "
            "current commit (`rev-parse HEAD`), branches and tags (list only). Allowed verbs: "
            "{}. Refused: any other verb, `--output`, `--ext-diff`, `--no-index`, `blame "
            "--contents`, `grep -O`; branch and tag always list; stash only `list`/`show`; "
            "worktree only `list`. Arguments are passed literally (no shell): no pipes, globs or "
            "`$(...)` — use git's own options (`-n`, `--format`, `--since`, pathspecs) instead. "
            "Output is plain text, capped at 256 KB per stream (`truncated_stdout` says when) — "
            "narrow with a range, a pathspec or `-n` when a repo is big.",
            policy::allowed_verbs()),
        "git",
        {
            {"subcommand",
             "The git verb, e.g. \"log\", \"show\", \"diff\", \"status\", \"blame\", "
             "\"rev-parse\".",
             "string", std::nullopt, true},
            {"args",
             "Arguments after the verb, one per element, passed literally — e.g. "
             "[\"--name-only\", \"--format=%h %s\", \"a1b2c3..HEAD\", \"--\", \"rozoda/src\"].",
             "array", Json::array(), false},
            {"cwd",
             "Optional directory to run in (relative to the workspace root, or absolute under "
             "it). Defaults to the workspace root.",
             "string", std::nullopt, false},
            {"timeout_ms", "Timeout in milliseconds (default 60000, max 600000)", "number",
             Json(shell::run_command::kDefaultTimeoutMs), false},
        }};
}

ToolResult<Json> GitReadTool::execute(Json params, const ExecutionContext& ctx) const {
    auto r = Reader::open(params, "GitReadParams");
    KESTROVA_FORWARD_ERROR(r);
    auto subcommand = r->required_string("subcommand");
    KESTROVA_FORWARD_ERROR(subcommand);
    std::vector<std::string> args;
    if (r->find("args") != nullptr) {
        auto list = r->required_string_list("args");
        KESTROVA_FORWARD_ERROR(list);
        args = std::move(*list);
    }
    auto cwd = r->optional_string("cwd");
    KESTROVA_FORWARD_ERROR(cwd);
    auto timeout_ms = r->optional_u64("timeout_ms");
    KESTROVA_FORWARD_ERROR(timeout_ms);

    auto argv = policy::build_argv(*subcommand, args);
    if (!argv) return std::unexpected(ToolError::InvalidArgument(argv.error()));
    auto dir = shell::policy::resolve_cwd_under(ctx.workspace_root, *cwd);
    if (!dir) return std::unexpected(ToolError::InvalidArgument(dir.error()));

    auto timeout = std::chrono::milliseconds(
        std::min(timeout_ms->value_or(shell::run_command::kDefaultTimeoutMs),
                 shell::run_command::kMaxTimeoutMs));
    auto out = shell::runner::run_inner("git", *argv, *dir, timeout, shell::run_command::kOutputCap,
                                        shell::user_env::child_path());
    KESTROVA_FORWARD_ERROR(out);

    Json result = Json::object();
    result["subcommand"] = *subcommand;
    result["args"] = args;
    result["cwd"] = executor::context::display(*dir);
    shell::run_command::put_output(result, *out);
    return result;
}

}  // namespace kestrova_agent_tools::libraries::git::git_read
