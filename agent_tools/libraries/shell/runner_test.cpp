/*
 * Runs real shell children through run_inner and checks what comes back, and feeds hand-made spawn
 * errors to start_failure to check their wording. The two table tests share a pattern: a script
 * leaves a background process holding the output pipe and prints its pid, and the test then looks
 * at whether that process survived the call. The first table also compares open descriptors and
 * threads before and after all its rows. The remaining tests cover start failures, the child's
 * environment and decoding, and calls made at the same time.
 */
#include "agent_tools/libraries/shell/runner.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/process_gone.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For /proc/self/fd the count includes the descriptor the iteration itself opens; that is the same
// in both readings, so comparing them still works.
std::size_t entries(const char* dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// The first line of the output as a pid (the tests' scripts print `$!` first).
pid_t first_pid(const std::string& out) {
    // stol stops at the line end, so later output is ignored. It throws on empty output, so a
    // script that printed no pid fails the test.
    return static_cast<pid_t>(std::stol(out));
}

// Covers unboxed children, where only the process group is killed, and the exact edges of the
// output cap.
TEST(Runner, HangsAndFloodsEndByTheirDeadline) {
    struct Case {
        const char* what;
        const char* script;
        std::chrono::milliseconds timeout;
        std::size_t cap;
        bool timed_out;
        std::optional<int> exit_code;
        // Not compared in rows with `pid_first`, which leave it at 0.
        std::size_t stdout_size;  // bytes kept (before lossy decoding; the cases print ASCII)
        bool truncated_stdout;
        bool pid_first;          // the script prints the pid of a process it left behind
        bool left_process_dies;  // whether that process must be gone afterwards
    };
    // In the first row sh exits at once with 0 but the sleep keeps the pipe open, so the readers
    // run out of time and the group is killed without `timed_out` being set. In the setsid row the
    // sleep has left that group, so only the wake signal ends the readers. The two cap rows differ
    // by one byte: 1000 of 1000 is complete, 1001 of 1000 keeps 1000 and is marked truncated.
    const Case cases[] = {
        {"background job holds the pipe", "sleep 600 & echo $!", 300ms, 1024, false, 0, 0, false,
         true, true},
        {"background job holds the pipe past a time-out", "sleep 600 & echo $!; sleep 600", 200ms,
         1024, true, std::nullopt, 0, false, true, true},
        {"ignores SIGTERM", "trap '' TERM; sleep 600 & echo $!; wait", 200ms, 1024, true,
         std::nullopt, 0, false, true, true},
        {"a process in another group holds the pipe", "setsid sleep 600 & echo $!", 200ms, 1024,
         false, 0, 0, false, true, false},
        {"1 GiB of output", "head -c 1073741824 /dev/zero", 120000ms, 262144, false, 0, 262144,
         true, false, false},
        {"killed by a signal", "kill -9 $$", 10000ms, 1024, false, std::nullopt, 0, false, false,
         false},
        {"time-out of zero", "sleep 600", 0ms, 1024, true, std::nullopt, 0, false, false, false},
        {"exactly the cap", "head -c 1000 /dev/zero | tr '\\0' a", 10000ms, 1000, false, 0, 1000,
         false, false, false},
        {"one byte over the cap", "head -c 1001 /dev/zero | tr '\\0' a", 10000ms, 1000, false, 0,
         1000, true, false, false},
        {"nothing written", "exit 7", 10000ms, 1000, false, 7, 0, false, false, false},
        {"standard input is at end of file", "cat", 10000ms, 1000, false, 0, 0, false, false,
         false},
    };
    testing::TempDir dir;
    // One call first: a sanitizer's runtime starts a helper thread of its own on first use.
    ASSERT_TRUE(run_inner("true", {}, dir.path(), 10000ms, 16, std::nullopt));
    // Read after the warm-up call and compared once all rows are done, so a pipe, eventfd or
    // reader thread left open by any row shows up at the end.
    const std::size_t fds_before = entries("/proc/self/fd");
    const std::size_t threads_before = entries("/proc/self/task");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto out = run_inner("sh", {"-c", k.script}, dir.path(), k.timeout, k.cap, std::nullopt);
        // Killed and timed-out children must give a value too, not an error.
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->timed_out, k.timed_out);
        EXPECT_EQ(out->exit_code, k.exit_code);
        EXPECT_EQ(out->truncated_stdout, k.truncated_stdout);
        EXPECT_FALSE(out->truncated_stderr);
        // Generous: without the bound on the readers these calls never return at all.
        EXPECT_LT(out->duration_ms, static_cast<std::uint64_t>(k.timeout.count()) + 60000);
        if (k.pid_first) {
            pid_t left = first_pid(out->stdout_text);
            if (k.left_process_dies) {
                // The sleep is the shell's child, not run_inner's, so its end is not waited for
                // directly and may come a moment after the call returns.
                EXPECT_TRUE(testing::becomes_gone(left));
            } else {
                EXPECT_FALSE(testing::process_gone(left));  // not ours to end: another group
                ::kill(left, SIGKILL);
            }
        } else {
            // Zero bytes are valid UTF-8, so decoding leaves the size of the /dev/zero row at its
            // raw 262144 bytes.
            EXPECT_EQ(out->stdout_text.size(), k.stdout_size);
        }
    }
    EXPECT_EQ(entries("/proc/self/fd"), fds_before);
    EXPECT_EQ(entries("/proc/self/task"), threads_before);
}

// The counterpart of the setsid row above: unboxed, such a process survives the call, while in a
// box it must be gone even though it changed session or lost its parent. The exit code 4 row also
// checks that the shell's own status is kept and not replaced by that of the leftover.
TEST(Runner, ABoxedChildLeavesNothingRunningWhenItEndsOrTimesOut) {
    struct Case {
        const char* what;
        const char* script;
        std::chrono::milliseconds timeout;
        bool timed_out;
        std::optional<int> exit_code;
    };
    // Each leaves a process behind that holds the output pipe, and prints its pid first.
    const Case cases[] = {
        {"a session of its own", "setsid sleep 600 & echo $!", 60000ms, false, 0},
        {"a session of its own past a time-out", "setsid sleep 600 & echo $!; sleep 600", 300ms,
         true, std::nullopt},
        {"orphaned by a double fork", "( sleep 600 & echo $! ); exit 4", 60000ms, false, 4},
        {"ignores SIGTERM, past a time-out", "trap '' TERM; sleep 600 & echo $!; wait", 300ms, true,
         std::nullopt},
    };
    testing::TempDir dir;
    ChildSetup boxed;
    // `namespaces` stays false, so the clean-up has to hold for a plain box as well.
    boxed.boxed = true;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto out =
            run_inner("sh", {"-c", k.script}, dir.path(), k.timeout, 1024, std::nullopt, boxed);
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ(out->timed_out, k.timed_out);
        EXPECT_EQ(out->exit_code, k.exit_code);
        // Killed and reaped before the call answered.
        EXPECT_TRUE(testing::process_gone(first_pid(out->stdout_text)));
    }
}

TEST(Runner, StartFailuresAreToolErrors) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "bin" / "tool", "#!/bin/sh\necho hi\n");
    // Readable but without an execute bit: the program is found on the PATH, and starting it fails
    // with error 13 instead of counting as not found.
    fs::permissions(dir.path() / "bin" / "tool", fs::perms::owner_read | fs::perms::owner_write);
    // The test's own folder comes first, so `tool` is looked for there before the system folders.
    std::string path = (dir.path() / "bin").string() + ":/usr/bin:/bin";

    auto missing = run_inner("no-such-program-xyz", {}, dir.path(), 1000ms, 100, path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              ToolError::InvalidArgument(
                  "command not found on PATH: no-such-program-xyz. It is not installed, or not on "
                  "the PATH this app was launched with. Nothing is blocking it — there is no "
                  "allowlist — so try the binary's real name, or install it."));

    // Neither missing nor a box failure, so this reaches the last branch of start_failure.
    auto not_exec = run_inner("tool", {}, dir.path(), 1000ms, 100, path);
    ASSERT_FALSE(not_exec);
    EXPECT_EQ(not_exec.error(),
              ToolError::Internal("spawn failed for tool: Permission denied (os error 13)"));
}

// A box that could not be made is told in words, never as an internal error: the helper program
// missing names where it was looked for, a granted folder that changed names the folder and
// says the call can be tried again.
TEST(Runner, ABoxThatCouldNotBeMadeIsToldInWords) {
    using Stage = platform::proc::SpawnError::Stage;
    // ENOENT at this stage concerns the helper, not node, so the answer must be NotFound and not
    // the InvalidArgument of a missing command.
    const ToolError missing = start_failure("node", {Stage::Box, ENOENT});
    EXPECT_EQ(missing.kind(), ToolError::Kind::NotFound);
    const auto places = platform::proc::box_program_places();
    // Guards the access to places[0] below.
    ASSERT_FALSE(places.empty());
    EXPECT_NE(missing.message().find("looked for at " + places[0]), std::string::npos)
        << missing.message();
    // The places after the first are joined with " and at ", so each one is only required to
    // appear somewhere.
    for (const std::string& place : places)
        EXPECT_NE(missing.message().find(place), std::string::npos) << missing.message();
    EXPECT_NE(missing.message().find("kestrova-box"), std::string::npos);

    // The whole text is compared, including the prefix to_string adds for the kind; the EIO passed
    // in does not appear in it.
    const ToolError changed = start_failure("cargo", {Stage::View, EIO, "/projects/lb/target"});
    EXPECT_EQ(changed.to_string(),
              "IO error: cargo was not started: the folder /projects/lb/target was moved or "
              "swapped for another while the call was being made ready, so the box could not be "
              "made around it. Nothing ran; the call can be tried again");
    // Without a folder in the error the message falls back to a general phrase.
    const ToolError unknown = start_failure("cargo", {Stage::View, EIO});
    EXPECT_NE(unknown.message().find("a folder the call may write was moved"), std::string::npos)
        << unknown.message();
}

TEST(Runner, ChildEnvironmentAndOutputDecoding) {
    testing::TempDir dir;
    // Set in the test's own process, where a child would inherit them. RUNNER_TEST_KEPT is the
    // control: it has to arrive, which shows that the environment was not simply emptied.
    for (const char* name : kDesktopOnlyVars) ::setenv(name, "secret", 1);
    ::setenv("RUNNER_TEST_KEPT", "kept", 1);
    // Any KESTROVA_ variable that got through would be printed by grep as an extra first line and
    // break the comparison of standard output. The pwd line checks the working directory, and the
    // printf writes the single byte 0xFF between two letters.
    auto out = run_inner("sh",
                         {"-c",
                          "env | grep '^KESTROVA_' ; echo \"$RUNNER_TEST_KEPT $PATH\"; pwd; "
                          "printf 'a\\377b' >&2"},
                         dir.path(), 10000ms, 4096, std::string("/usr/bin:/bin"));
    // Undone before the first assertion, since a failing ASSERT_TRUE returns at once and would
    // leave the variables set for later tests.
    for (const char* name : kDesktopOnlyVars) ::unsetenv(name);
    ::unsetenv("RUNNER_TEST_KEPT");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "kept /usr/bin:/bin\n" + dir.path().string() + "\n");
    // The byte 0xFF becomes U+FFFD, in UTF-8 EF BF BD. The literal is split because a b directly
    // after \xBD would be read as one more hex digit.
    EXPECT_EQ(out->stderr_text,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(out->exit_code, 0);
}

// Overlapping calls must not mix their output or hold each other's pipes open for good; each
// thread expects exactly its own number back.
TEST(Runner, ManyCallsAtOnce) {
    testing::TempDir dir;
    std::vector<std::thread> threads;
    // Successes are counted in the threads and judged once, after the joins.
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        // `i` is copied because the loop goes on changing it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            // With sh -c, the first argument after the script becomes $0, so each child echoes its
            // own index.
            auto out = run_inner("sh", {"-c", "echo $0; echo err >&2", std::to_string(i)},
                                 dir.path(), 30000ms, 1024, std::nullopt);
            if (out && out->stdout_text == std::to_string(i) + "\n" && out->stderr_text == "err\n")
                ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace kestrova::tools::shell
