/*
 * Turns a tool call's JSON into a child process and its outcome back into JSON. `execute` reads
 * the parameters, checks the name, opens the folder, lets `bound` replace a command that would not
 * end, and then runs the result. Bad input is refused before a process starts. The original
 * request is kept beside what is really run, because the result reports the request.
 */
#include "agent_tools/libraries/shell/run_command.h"

#include <fmt/format.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/framework/params.h"
#include "agent_tools/libraries/shell/long_running.h"
#include "agent_tools/libraries/shell/policy.h"
#include "agent_tools/libraries/shell/user_env.h"
#include "platform/result.h"

namespace kestrova::tools::shell {
namespace {}  // namespace

// `name_key` lets tools with a different name for the first parameter share this reader. The first
// parameter that fails ends the read, so one error is reported at a time.
ToolResult<ChildCall> read_child_call(const Json& params, std::string_view struct_name,
                                      std::string_view name_key) {
    auto r = Reader::open(params, struct_name);
    KESTROVA_FORWARD_ERROR(r);
    auto name = r->required_string(name_key);
    KESTROVA_FORWARD_ERROR(name);
    ChildCall call;
    call.name = std::move(*name);
    // Asked first because the list reader treats the field as required; when it is absent, the
    // arguments stay empty.
    if (r->find("args") != nullptr) {
        auto list = r->required_string_list("args");
        KESTROVA_FORWARD_ERROR(list);
        call.args = std::move(*list);
    }
    auto cwd = r->optional_string("cwd");
    KESTROVA_FORWARD_ERROR(cwd);
    call.cwd = std::move(*cwd);
    auto timeout_ms = r->optional_u64("timeout_ms");
    KESTROVA_FORWARD_ERROR(timeout_ms);
    // A missing value gives 60000 and 900000 is cut to 600000. Zero is kept and is a limit of no
    // time, not the absence of one.
    call.timeout =
        std::chrono::milliseconds(std::min(timeout_ms->value_or(kDefaultTimeoutMs), kMaxTimeoutMs));
    return call;
}

void put_output(Json& result, const CommandOutput& out) {
    // Null when the child left no exit status, as after a time-out. The key is present either way,
    // so readers need not test for it.
    result["exit_code"] = out.exit_code ? Json(*out.exit_code) : Json(nullptr);
    result["stdout"] = out.stdout_text;
    result["stderr"] = out.stderr_text;
    result["duration_ms"] = out.duration_ms;
    result["timed_out"] = out.timed_out;
    result["truncated_stdout"] = out.truncated_stdout;
    result["truncated_stderr"] = out.truncated_stderr;
}

// Parameter names and defaults here must agree with what `read_child_call` reads. The time-out's
// numbers come from the same constants, so the text follows them; the other names are plain
// strings and have to be changed in both places.
ToolMetadata RunCommandTool::metadata() const {
    return {
        "run_command",
        fmt::format(
            "Run a command. Any executable on the user's PATH is available — there is no "
            "allowlist. Where a permission gate exists (the Rozoda chat, a scheduled task's "
            "ladder) it decides what asks first; a composer flow runs what its author assigned, "
            "unasked. This is NOT a shell: argv is passed literally, so pipes, redirects, globs, "
            "`&&` and variable expansion do not work. Need a pipeline? Run the interpreter "
            "directly, {}. A command that never exits on its own (a dev server, a watcher, `tail "
            "-f`) is run detached automatically: you get its pid and a log path back at once.",
            "e.g. command `bash` with args [\"-lc\", \"a | b > c\"]"),
        "shell",
        {
            {"command",
             "Executable name, resolved through the user's PATH (e.g. \"git\", \"curl\", "
             "\"python3\"). Path separators are not allowed — pass a bare name.",
             "string", std::nullopt, true},
            {"args", "Arguments, passed literally (no shell parsing)", "array", Json::array(),
             false},
            {"cwd",
             "Optional working directory (relative to workspace root, or absolute under the "
             "workspace). Defaults to the workspace root.",
             "string", std::nullopt, false},
            {"timeout_ms",
             fmt::format("Timeout in milliseconds (default {}, max {})", kDefaultTimeoutMs,
                         kMaxTimeoutMs),
             "number", Json(kDefaultTimeoutMs), false},
            {"background",
             "Run detached for long builds, installs and test suites: returns {job_id, "
             "status:\"started\"} at once and your turn should end — the output arrives as a new "
             "message when it exits or goes quiet. Default false.",
             "boolean", Json(false), false},
        }};
}

ToolResult<Json> RunCommandTool::execute(Json params, const ExecutionContext& ctx) const {
    auto call = read_child_call(params, "RunParams", "command");
    KESTROVA_FORWARD_ERROR(call);
    // `background` is declared but not read: such a run behaves like any other.

    if (auto ok = validate_command_name(call->name); !ok)
        return std::unexpected(ToolError::InvalidArgument(ok.error()));
    // `dir` owns the folder's handle and has to live until the child has been run, as the setup
    // below only borrows the descriptor.
    auto dir = open_cwd_under(ctx.workspace_root, call->cwd);
    if (!dir) return std::unexpected(ToolError::InvalidArgument(dir.error()));

    std::string program = call->name;
    std::vector<std::string> run_args = call->args;
    // `bound` gets the request unchanged and the copies take the replacement, so `call` still
    // holds what was asked. For a detached command the time limit covers the script, which answers
    // after about a second, and not the job it leaves running.
    if (auto replacement = bound(call->name, call->args)) {
        program = std::move(replacement->program);
        run_args = std::move(replacement->args);
    }
    ChildSetup setup;
    setup.cwd_handle = dir->handle.get();
    auto out =
        run_inner(program, run_args, dir->path, call->timeout, kOutputCap, child_path(), setup);
    // Covers a run that could not be carried out, such as a program not found. A child that exits
    // with 4 is a normal result with that code in it.
    KESTROVA_FORWARD_ERROR(out);

    Json result = Json::object();
    // The request, not the replacement: `tail -f app.log` is reported as `tail` although bash ran
    // the script. Only the output tells that it was detached.
    result["command"] = call->name;
    result["args"] = call->args;
    // The real location, so a folder asked for through a link is reported as the folder it leads
    // to.
    result["cwd"] = display(dir->path);
    put_output(result, *out);
    return result;
}

}  // namespace kestrova::tools::shell
