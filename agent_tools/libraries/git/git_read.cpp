#include "agent_tools/libraries/git/git_read.h"

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/git/policy.h"
#include "agent_tools/libraries/shell/policy.h"
#include "agent_tools/libraries/shell/run_command.h"
#include "agent_tools/libraries/shell/runner.h"
#include "agent_tools/libraries/shell/user_env.h"
#include "platform/result/result.h"

namespace kestrova_agent_tools::libraries::git::git_read {
namespace {

using core::error::ToolError;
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
    auto call = shell::run_command::read_child_call(params, "GitReadParams", "subcommand");
    KESTROVA_FORWARD_ERROR(call);

    auto argv = policy::build_argv(call->name, call->args);
    if (!argv) return std::unexpected(ToolError::InvalidArgument(argv.error()));
    auto dir = shell::policy::resolve_cwd_under(ctx.workspace_root, call->cwd);
    if (!dir) return std::unexpected(ToolError::InvalidArgument(dir.error()));

    auto out =
        shell::runner::run_inner("git", *argv, *dir, call->timeout, shell::run_command::kOutputCap,
                                 shell::user_env::child_path());
    KESTROVA_FORWARD_ERROR(out);

    Json result = Json::object();
    result["subcommand"] = call->name;
    result["args"] = call->args;
    result["cwd"] = executor::context::display(*dir);
    shell::run_command::put_output(result, *out);
    return result;
}

}  // namespace kestrova_agent_tools::libraries::git::git_read
