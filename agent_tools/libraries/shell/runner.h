#pragma once

// The one way the tools run an outside program: standard input at end of file, both output
// streams captured up to a cap each, a time-out, and the environment every tool child gets
// (the given PATH, the bundle's variables scrubbed, the desktop's own variables removed).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_tools/framework/error.h"
#include "platform/proc.h"

namespace kestrova::tools::shell {

struct CommandOutput {
    std::string stdout_text;  // lossy UTF-8
    std::string stderr_text;
    bool truncated_stdout = false;
    bool truncated_stderr = false;
    std::optional<int> exit_code;  // absent when the child did not exit normally
    bool timed_out = false;
    std::uint64_t duration_ms = 0;
};

// How long the output readers may still run after the child has ended when the time-out
// has already passed: a process the child left behind that holds a pipe gets this long.
inline constexpr std::chrono::milliseconds kReaderGrace{500};

// Variables of the desktop and its sidecars that no tool child may see.
inline constexpr const char* kDesktopOnlyVars[] = {"KESTROVA_SDK_RUNNER", "KESTROVA_LOCAL_TOKEN",
                                                   "KESTROVA_API_URL", "KESTROVA_RUN_API_URL"};

// What a caller adds to the child: a working directory given as a handle (`cwd` then only
// names it), variables removed and set after the common ones, a Landlock rule set the child
// is confined to (platform/landlock.h; -1 for none), and whether it runs boxed
// (platform/confine.h: minimal environment, no sockets, nothing left running), keeping the
// toolchain's own variables named in `toolchain_env`; a boxed child that runs a project's own
// code also inside the box's namespaces where they can be made (`namespaces`), seeing the file
// system read-only but for the `writable` grants (handles the caller keeps open).
struct ChildSetup {
    int cwd_handle = -1;
    int landlock_ruleset = -1;
    bool boxed = false;
    bool namespaces = false;
    std::vector<platform::proc::WritableGrant> writable;
    std::vector<std::string> toolchain_env;
    std::vector<std::string> env_remove;
    std::vector<std::pair<std::string, std::string>> env_set;
};

// The failure of a program that is not on the PATH the child is given (InvalidArgument
// "command not found on PATH: …").
[[nodiscard]] ToolError command_not_found(const std::string& program);

// What a tool answers when `program` could not be started (see run_inner's failures).
[[nodiscard]] ToolError start_failure(const std::string& program,
                                      const platform::proc::SpawnError& e);

// Runs `program` with `args` in `cwd` (or in the folder of `setup.cwd_handle`, which `cwd`
// then only names). The child leads its own session and process group: at the time-out the
// whole group is killed. After the child has ended, its output is read until
// the pipes close, but not past the deadline (at least `kReaderGrace` after the end); a
// group still holding a pipe then is killed and what was read is returned.
// Failures: a program not on the PATH → InvalidArgument "command not found on PATH: …";
// a box whose helper program is missing → NotFound naming where it was looked for; a box whose
// view could not be made because a granted folder changed → Io naming the folder, and that the
// call can be tried again; any other start failure → Internal "spawn failed for {}: {}".
[[nodiscard]] ToolResult<CommandOutput> run_inner(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& cwd, std::chrono::milliseconds timeout, std::size_t cap,
    const std::optional<std::string>& path, const ChildSetup& setup = {});

}  // namespace kestrova::tools::shell
