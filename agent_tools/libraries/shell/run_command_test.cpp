#include "agent_tools/libraries/shell/run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/shell/user_env.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::shell {
namespace {

namespace fs = std::filesystem;

// No login-shell probe in these tests: children inherit the test's own PATH.
class NoLoginShell : public ::testing::Environment {
  public:
    void SetUp() override { ::unsetenv("SHELL"); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoLoginShell);

class RunCommandTest : public ::testing::Test {
  protected:
    testing::TempDir ws, outside;
    ExecutionContext ctx{ws.path()};
    RunCommandTool tool;

    [[nodiscard]] ToolResult<Json> run(Json params) const {
        return tool.execute(std::move(params), ctx);
    }
};

TEST_F(RunCommandTest, RefusalsBeforeAnythingStarts) {
    testing::write_file(ws.path() / "file.txt", "x");
    fs::create_directories(ws.path() / "sub");
    fs::create_symlink(outside.path(), ws.path() / "out-link");
    fs::create_symlink(outside.path() / "missing", ws.path() / "dangling-out");
    const std::string root = ws.path().string(), out = outside.path().string();
    struct Case {
        Json params;
        std::string error;
    };
    const Case cases[] = {
        {{{"command", "./build.sh"}},
         "Invalid argument: command must be a bare executable name resolved through PATH (no "
         "path separators): ./build.sh"},
        {{{"command", "/usr/bin/git"}},
         "Invalid argument: command must be a bare executable name resolved through PATH (no "
         "path separators): /usr/bin/git"},
        {{{"command", "a\\b"}},
         "Invalid argument: command must be a bare executable name resolved through PATH (no "
         "path separators): a\\b"},
        {{{"command", ""}}, "Invalid argument: command must not be empty"},
        {{{"command", "true"}, {"cwd", ".."}},
         "Invalid argument: cwd escapes workspace root: " + ws.path().parent_path().string() +
             " not under " + root},
        {{{"command", "true"}, {"cwd", out}},
         "Invalid argument: cwd escapes workspace root: " + out + " not under " + root},
        {{{"command", "true"}, {"cwd", "out-link"}},
         "Invalid argument: cwd escapes workspace root: " + out + " not under " + root},
        // Outside and missing: refused as outside, so a call cannot tell what exists there.
        {{{"command", "true"}, {"cwd", "dangling-out"}},
         "Invalid argument: cwd escapes workspace root: " + out + "/missing not under " + root},
        {{{"command", "true"}, {"cwd", out + "/missing"}},
         "Invalid argument: cwd escapes workspace root: " + out + "/missing not under " + root},
        {{{"command", "true"}, {"cwd", "missing"}},
         "Invalid argument: cwd does not exist: " + root + "/missing"},
        {{{"command", "true"}, {"cwd", "file.txt"}},
         "Invalid argument: cwd is not a directory: " + root + "/file.txt"},
        {{{"command", "true"}, {"timeout_ms", -1}},
         "Invalid argument: Invalid parameters: invalid value: integer `-1`, expected u64"},
        {{{"command", "true"}, {"timeout_ms", "5"}},
         "Invalid argument: Invalid parameters: invalid type: string \"5\", expected u64"},
        {{{"args", Json::array()}},
         "Invalid argument: Invalid parameters: missing field `command`"},
        {{{"command", "no-such-program-xyz"}},
         "Invalid argument: command not found on PATH: no-such-program-xyz. It is not installed, "
         "or not on the PATH this app was launched with. Nothing is blocking it — there is no "
         "allowlist — so try the binary's real name, or install it."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.params.dump());
        auto r = run(k.params);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), k.error);
    }
}

TEST_F(RunCommandTest, ResultCarriesTheRequestAndTheOutput) {
    fs::create_directories(ws.path() / "sub");
    fs::create_symlink(ws.path() / "sub", ws.path() / "sub-link");
    auto r = run({{"command", "sh"},
                  {"args", {"-c", "pwd; echo \"$0\"; echo err >&2; exit 4", "a b"}},
                  {"cwd", "sub-link"},
                  {"background", true}});
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"args", "command", "cwd", "duration_ms", "exit_code",
                                              "stderr", "stdout", "timed_out", "truncated_stderr",
                                              "truncated_stdout"}));
    const std::string sub = (ws.path() / "sub").string();
    EXPECT_EQ((*r)["cwd"], sub);
    EXPECT_EQ((*r)["stdout"], sub + "\na b\n");
    EXPECT_EQ((*r)["stderr"], "err\n");
    EXPECT_EQ((*r)["exit_code"], 4);
    EXPECT_EQ((*r)["command"], "sh");
    EXPECT_EQ((*r)["args"][2], "a b");
    EXPECT_EQ((*r)["timed_out"], false);

    auto bare = run({{"command", "pwd"}});
    ASSERT_TRUE(bare);
    EXPECT_EQ((*bare)["stdout"], ws.path().string() + "\n");
    EXPECT_EQ((*bare)["args"], Json::array());
}

TEST_F(RunCommandTest, TimeOutAndCap) {
    auto slow = run({{"command", "sleep"}, {"args", {"600"}}, {"timeout_ms", 0}});
    ASSERT_TRUE(slow);
    EXPECT_EQ((*slow)["timed_out"], true);
    EXPECT_TRUE((*slow)["exit_code"].is_null());

    auto big = run({{"command", "head"}, {"args", {"-c", "300000", "/dev/zero"}}});
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)["stdout"].get<std::string>().size(), 262144u);
    EXPECT_EQ((*big)["truncated_stdout"], true);
    EXPECT_EQ((*big)["exit_code"], 0);
}

// Detached runs write under $TMPDIR; each test points it at a folder of its own.
class DetachTest : public RunCommandTest {
  protected:
    testing::TempDir tmp;
    std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    std::string old_path = std::getenv("PATH");
    void SetUp() override { ::setenv("TMPDIR", tmp.path().c_str(), 1); }
    void TearDown() override {
        if (old_tmpdir.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
        }
        ::setenv("PATH", old_path.c_str(), 1);
    }
};

TEST_F(DetachTest, NeverEndingCommandIsDetachedWithAPrivateLog) {
    testing::write_file(ws.path() / "app.log", "line\n");
    auto r = run({{"command", "tail"}, {"args", {"-f", "app.log"}}});
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string out = (*r)["stdout"];
    auto at = out.find("— pid ");
    auto output = out.find(", still running. Output: ");
    auto end = out.find(" (read it with tail; stop it with kill ");
    ASSERT_TRUE(at != std::string::npos && output != std::string::npos && end != std::string::npos)
        << out;
    pid_t pid = std::stoi(out.substr(at + std::string("— pid ").size()));
    const std::size_t from = output + std::string(", still running. Output: ").size();
    fs::path log = out.substr(from, end - from);
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_EQ((*r)["command"], "tail");
    EXPECT_EQ((*r)["args"], Json({"-f", "app.log"}));
    EXPECT_EQ((*r)["exit_code"], 0);
    EXPECT_EQ(log.parent_path(), tmp.path() / "kestrova-bg");
    EXPECT_TRUE(log.filename().string().ends_with("-tail-f-app-log.log"));
    EXPECT_EQ(fs::status(log.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing::read_all(log), "line\n");
}

TEST_F(DetachTest, ACommandThatEndsWithinTheSecondReportsItsOwnStatus) {
    // A fake npm whose "dev" script fails at once.
    testing::write_file(ws.path() / "bin" / "npm",
                        "#!/bin/sh\necho \"missing script: $2\"\nexit 3\n");
    fs::permissions(ws.path() / "bin" / "npm", fs::perms::owner_all);
    ::setenv("PATH", ((ws.path() / "bin").string() + ":" + old_path).c_str(), 1);
    auto r = run({{"command", "npm"}, {"args", {"run", "dev"}}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["stdout"],
              "[kestrova] command exited within 1s — its output:\nmissing script: dev\n");
    EXPECT_EQ((*r)["exit_code"], 3);
    EXPECT_EQ((*r)["command"], "npm");
}

TEST_F(DetachTest, LogFolderMustBeAPrivateFolderOfTheUser) {
    // A link planted where the folder should be: refused, nothing written through it.
    testing::TempDir elsewhere;
    fs::create_symlink(elsewhere.path(), tmp.path() / "kestrova-bg");
    auto r = run({{"command", "tail"}, {"args", {"-f", "x"}}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["exit_code"], 1);
    EXPECT_NE((*r)["stderr"].get<std::string>().find("[kestrova] cannot use the log folder"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    // An existing folder of ours that others may read is made private and used.
    fs::remove(tmp.path() / "kestrova-bg");
    fs::create_directory(tmp.path() / "kestrova-bg");
    fs::permissions(tmp.path() / "kestrova-bg", fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::others_read |
                                                    fs::perms::others_exec);
    auto ok = run({{"command", "bash"}, {"args", {"-c", "echo hi; exit 0; tail -f x"}}});
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["exit_code"], 0);
    EXPECT_EQ((*ok)["stdout"], "[kestrova] command exited within 1s — its output:\nhi\n");
    EXPECT_EQ(fs::status(tmp.path() / "kestrova-bg").permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST_F(DetachTest, TimeOutBelowASecondKillsTheScriptButNotTheJob) {
    testing::write_file(ws.path() / "unique-follow.log", "x\n");
    // The script starts the job at once and then waits a second before it answers.
    auto r = run({{"command", "tail"}, {"args", {"-f", "unique-follow.log"}}, {"timeout_ms", 800}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["timed_out"], true);
    EXPECT_EQ((*r)["stdout"].get<std::string>().find("pid"), std::string::npos);
    // The job got a group of its own and survives the script's group; find it and end it.
    int found = 0;
    for (int attempt = 0; attempt < 200 && found == 0; ++attempt) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(e.path() / "cmdline");
            std::string cmd((std::istreambuf_iterator<char>(in)), {});
            if (cmd.rfind("tail", 0) == 0 && cmd.find("unique-follow.log") != std::string::npos) {
                ++found;
                ::kill(std::stoi(name), SIGKILL);
            }
        }
        if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(found, 1);
}

// --- under a terminal --------------------------------------------------------------------
//
// Started from a terminal, the program is in the terminal's foreground group. A child in a
// group of its own but still in the terminal's session is in a background group: an
// interactive shell in it (the login-PATH probe, `bash -ic`) stops itself on the terminal and
// waits out its time-out. The inner test runs in this test program started anew by `script`
// on a fresh pseudo-terminal, which is then its controlling terminal. A shell that waited out
// its time-out shows in the outcome (the probe gives no PATH, the run is marked timed out), so
// the time-outs are generous: a loaded machine may take seconds to start an interactive shell
// and run its start-up files, which must not read as a stop.

constexpr const char* kUnderTerminal = "KESTROVA_TEST_UNDER_TERMINAL";

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty() && ::access((dir / name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

TEST(UnderATerminal, TheProbeAndAnInteractiveShellFinish) {
    if (std::getenv(kUnderTerminal)) GTEST_SKIP() << "the inner run";
    if (!on_path("script") || !on_path("bash")) GTEST_SKIP() << "script or bash is missing";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::string inner =
        testing::quote(self) + " --gtest_color=no --gtest_filter=UnderATerminal.InnerRun";
    const std::string out = testing::sh(std::string(kUnderTerminal) + "=1 script -qec " +
                                        testing::quote(inner) + " /dev/null < /dev/null");
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// Each shell's time-out: far beyond any start, well within the test's own limit even if both
// were waited out.
constexpr std::chrono::seconds kShellTimeout{30};

TEST(UnderATerminal, InnerRun) {
    if (!std::getenv(kUnderTerminal)) GTEST_SKIP() << "runs under a terminal only";
    // The terminal is ours, and our group is its foreground group.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tty, 0) << "no controlling terminal";
    EXPECT_EQ(::tcgetpgrp(tty), ::getpgrp());
    ::close(tty);

    testing::TempDir home;
    ProbeSettings settings;
    settings.shell = "bash";
    settings.home = home.path().string();
    settings.timeout = kShellTimeout;
    // A probe that waited out its time-out gives nothing.
    auto path = probe(settings);
    ASSERT_TRUE(path) << "the login-PATH probe gave nothing";
    EXPECT_FALSE(path->empty());

    testing::TempDir ws;
    ExecutionContext ctx(ws.path());
    auto r =
        RunCommandTool().execute({{"command", "bash"},
                                  {"args", {"-ic", "echo hi"}},
                                  {"timeout_ms", std::chrono::milliseconds(kShellTimeout).count()}},
                                 ctx);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)["stdout"], "hi\n");
    EXPECT_EQ((*r)["timed_out"], false);
    EXPECT_EQ((*r)["exit_code"], 0);
}

}  // namespace
}  // namespace kestrova::tools::shell
