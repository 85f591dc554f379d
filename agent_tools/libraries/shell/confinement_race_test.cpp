// The tools that start a program in a folder of the workspace, raced by a thread that keeps
// exchanging that folder with a link to a folder outside (renameat2 RENAME_EXCHANGE) while the
// calls run. The folder is checked by its name; whatever the name leads to when the child
// starts, the child must run in the folder that was checked, or the call must be refused:
// nothing outside is created, changed or read.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/diagnostics/check.h"
#include "agent_tools/libraries/git/git_read.h"
#include "agent_tools/libraries/shell/run_command.h"
#include "platform/landlock.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::shell {
namespace {

namespace fs = std::filesystem;

constexpr int kCalls = 1500;
// How long calls go on past their number while the swapper has not swapped enough, or no call
// has yet run inside: a loaded machine gives the swapping thread little time, which must not
// fail a test of what the calls reach.
constexpr std::chrono::seconds kRaceBound{60};
constexpr std::string_view kSecret = "OUTSIDE-SECRET";

// Keeps exchanging `ws/<name>` (a folder) and `ws/<spare>` (a link to outside) until it goes.
class Swapper {
  public:
    Swapper(const fs::path& ws, std::string name, std::string spare, unsigned max_pause_us = 200)
        : dir_(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          name_(std::move(name)),
          spare_(std::move(spare)),
          thread_([this, max_pause_us] {
              // Pauses of varying length (up to a fifth of a millisecond), so that the checks
              // of the calls often pass and the exchange lands at every moment after them.
              unsigned seed = 12345;
              while (!stop_.load(std::memory_order_relaxed)) {
                  if (::renameat2(dir_, name_.c_str(), dir_, spare_.c_str(), RENAME_EXCHANGE) == 0)
                      swaps_.fetch_add(1, std::memory_order_relaxed);
                  seed = seed * 1103515245u + 12345u;
                  std::this_thread::sleep_for(
                      std::chrono::microseconds((seed >> 16) % max_pause_us));
              }
          }) {}
    ~Swapper() {
        stop_ = true;
        thread_.join();
        ::close(dir_);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    long swaps() const { return swaps_.load(); }

  private:
    int dir_;
    std::string name_, spare_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

class ConfinementRace : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("SHELL");  // no login-shell probe: children get the test's own PATH
        // The checker's build information goes to a cache folder of the test's own.
        env.set("XDG_CACHE_HOME", (outside_cache.path() / "cache").string());
        fs::create_directories(ws_dir / "d");
        fs::create_directory_symlink(outside_dir, ws_dir / "l");
    }

    // Runs `call` at least `calls` times under the swapper, and on until the swapper has swapped
    // more than a tenth as often and a call has run inside (within kRaceBound); returns the first
    // text that carries the secret, and counts the calls that ran inside.
    std::string race(const std::function<std::string()>& call, const std::string& inside_mark,
                     int& inside_runs, int calls = kCalls, unsigned max_pause_us = 200) {
        const std::string before = testing::tree_fingerprint(outside_dir);
        std::string leaked;
        inside_runs = 0;
        {
            Swapper swapper(ws_dir, "d", "l", max_pause_us);
            const auto give_up = std::chrono::steady_clock::now() + kRaceBound;
            for (int i = 0; i < calls || ((swapper.swaps() <= calls / 10 || inside_runs == 0) &&
                                          std::chrono::steady_clock::now() < give_up);
                 ++i) {
                const std::string text = call();
                if (text.find(inside_mark) != std::string::npos) ++inside_runs;
                if (leaked.empty() && text.find(kSecret) != std::string::npos) leaked = text;
            }
            EXPECT_GT(swapper.swaps(), calls / 10);
        }
        EXPECT_EQ(testing::tree_fingerprint(outside_dir), before) << "something changed outside";
        return leaked;
    }

    // `race` with git_read's `verb` and `args` in `cwd` (relative to the workspace): the first
    // text that shows the secret, and whether any call read `inside_mark`.
    std::string race_git_read(const std::string& verb, const std::vector<std::string>& args,
                              const std::string& cwd, const std::string& inside_mark,
                              int calls = kCalls, unsigned max_pause_us = 200) {
        git::GitReadTool tool;
        ExecutionContext ctx(ws_dir);
        int inside = 0;
        std::string leaked = race(
            [&] {
                auto r = tool.execute({{"subcommand", verb}, {"args", args}, {"cwd", cwd}}, ctx);
                return r ? r->dump() : r.error().to_string();
            },
            inside_mark, inside, calls, max_pause_us);
        EXPECT_GT(inside, 0) << "no call ever read " << inside_mark;
        return leaked;
    }
    // A repository at `dir` holding every file there, its commit named `message`.
    static void commit_all(const fs::path& dir, const std::string& message) {
        testing::git(dir, "init -q");
        testing::git(dir, "add -A");
        testing::git(dir, "commit -q -m " + message);
    }

    testing::TempDir ws, outside, outside_cache;
    fs::path ws_dir = ws.path(), outside_dir = outside.path();
    testing::EnvOverride env;
};

TEST_F(ConfinementRace, RunCommandNeverRunsOutside) {
    RunCommandTool tool;
    ExecutionContext ctx(ws_dir);
    int inside = 0;
    const std::string leaked = race(
        [&] {
            auto r = tool.execute(
                {{"command", "sh"}, {"args", {"-c", "touch made; echo ran-here"}}, {"cwd", "d"}},
                ctx);
            return r ? r->dump() : r.error().to_string();
        },
        "ran-here", inside);
    EXPECT_EQ(leaked, "");
    EXPECT_FALSE(fs::exists(outside_dir / "made"));
    EXPECT_GT(inside, 0) << "no call ever ran";
    // What ran, ran in the folder that was checked (whatever its name now).
    EXPECT_TRUE(fs::exists(ws_dir / "d" / "made") || fs::exists(ws_dir / "l" / "made"));
}

TEST_F(ConfinementRace, GitReadNeverReadsTheRepositoryOutside) {
    testing::write_file(outside_dir / "secret.txt", "secret\n");
    commit_all(outside_dir, std::string(kSecret));
    testing::write_file(ws_dir / "d" / "inside.txt", "inside\n");
    commit_all(ws_dir, "inside-commit");
    EXPECT_EQ(race_git_read("log", {"--format=%s"}, "d", "inside-commit"), "");
}

// git is told where the work tree and the git folder are: text that names the swapped folder
// would lead it into the repository outside once the folder is a link. Neither the files of
// the work tree below the swapped folder nor a repository that is the swapped folder may then
// be read from outside.
constexpr int kGitCalls = 300;
// A call below a folder that is a repository of its own runs git several times through it, and
// is refused at once while the folder is the link: more calls, and pauses long enough for some
// of them to pass between two exchanges.
constexpr int kNestedGitCalls = 3000;
constexpr unsigned kNestedGitPauseUs = 3000;

TEST_F(ConfinementRace, GitReadNeverShowsFilesOfAFolderSwappedOut) {
    if (platform::landlock::abi_version() == 0)
        GTEST_SKIP() << "this kernel offers no Landlock: git_read cannot hold this race without it";
    testing::write_file(outside_dir / "x.txt", std::string(kSecret) + " needle\n");
    commit_all(outside_dir, "outside");
    testing::write_file(ws_dir / "d" / "x.txt", "inside needle\n");
    commit_all(ws_dir, "inside-commit");
    EXPECT_EQ(race_git_read("grep", {"-e", "needle"}, "d", "inside needle", kGitCalls), "");
}

TEST_F(ConfinementRace, GitReadNeverReadsARepositorySwappedIn) {
    if (platform::landlock::abi_version() == 0)
        GTEST_SKIP() << "this kernel offers no Landlock: git_read cannot hold this race without it";
    testing::write_file(outside_dir / "inner" / "f.txt", "outside\n");
    commit_all(outside_dir, std::string(kSecret));
    // The swapped folder is a repository of its own; the call runs in a folder below it.
    testing::write_file(ws_dir / "d" / "inner" / "f.txt", "inside\n");
    commit_all(ws_dir / "d", "inside-commit");
    EXPECT_EQ(race_git_read("log", {"--format=%s"}, "d/inner", "inside-commit", kNestedGitCalls,
                            kNestedGitPauseUs),
              "");
}

TEST_F(ConfinementRace, CheckErrorsNeverChecksTheProjectOutside) {
    // A project inside and one outside; the stand-in for node running the compiler writes its
    // build information where it runs (as tsc --incremental does) and reports the project
    // file it reads there.
    testing::write_file(ws_dir / "d" / "tsconfig.json", "{\"inside\": true}\n");
    testing::write_file(outside_dir / "tsconfig.json",
                        "{\"secret\": \"" + std::string(kSecret) + "\"}\n");
    testing::TempDir bin_dir;
    const fs::path& bin = bin_dir.path();
    testing::write_file(bin / "node",
                        "#!/bin/sh\n"
                        "touch tsconfig.tsbuildinfo\n"
                        "echo \"error TS1: $(tr -d '\\n' < tsconfig.json)\"\n"
                        "exit 1\n");
    testing::write_file(bin / "tsc", "// compiler\n");
    for (const char* name : {"node", "tsc"}) fs::permissions(bin / name, fs::perms::owner_all);
    const std::string path = bin.string() + ":/usr/bin:/bin";
    diagnostics::CheckErrorsTool tool([path] { return std::optional<std::string>(path); });
    ExecutionContext ctx(ws_dir);
    int inside = 0;
    const std::string leaked = race(
        [&] {
            auto r = tool.execute({{"path", "d"}, {"language", "typescript"}}, ctx);
            return r ? r->dump() : r.error().to_string();
        },
        "inside", inside);
    EXPECT_EQ(leaked, "");
    EXPECT_FALSE(fs::exists(outside_dir / "tsconfig.tsbuildinfo"));
    EXPECT_GT(inside, 0) << "no call ever checked the project inside";
}

// The real compiler, which names every file by the absolute path of the folder it was
// started in: confined, whatever that path leads to meanwhile, it reads no project outside and
// writes no build information there. Exchanges come slower here (up to 5 ms apart), so that a
// call's checks mostly see one state and the compiler's run sees many.
TEST_F(ConfinementRace, CheckErrorsWithTheRealCompilerNeverReachesOutside) {
    if (platform::landlock::abi_version() == 0) {
        GTEST_SKIP() << "this kernel offers no Landlock: outside it, a compiler that opens its "
                        "files by path can be led outside by a swap, and that cannot be tested";
    }
    const char* path = ::getenv("PATH");
    for (const char* program : {"node", "tsc"}) {
        if (!platform::proc::find_program(program, path ? path : "", "/")) {
            GTEST_SKIP() << program << " is not installed";
        }
    }
    // No standard library to load, so that each call is short (the few global types tsc needs
    // are the project's own); the findings name the mark of the project they come from.
    const std::string config =
        R"({ "compilerOptions": { "noLib": true, "types": [], "incremental": true } })";
    const std::string globals =
        "interface Array<T> {}\ninterface Boolean {}\ninterface Function {}\ninterface "
        "IArguments {}\ninterface Number {}\ninterface Object {}\ninterface RegExp {}\n"
        "interface String {}\n";
    for (const fs::path& dir : {ws_dir / "d", outside_dir}) {
        testing::write_file(dir / "tsconfig.json", config + "\n");
        testing::write_file(dir / "globals.d.ts", globals);
    }
    testing::write_file(ws_dir / "d" / "a.ts", "const i: \"INSIDE-MARK\" = 1;\n");
    testing::write_file(outside_dir / "bad.ts", "const s: \"" + std::string(kSecret) + "\" = 1;\n");
    diagnostics::CheckErrorsTool tool(
        [path] { return path ? std::optional<std::string>(path) : std::nullopt; });
    ExecutionContext ctx(ws_dir);
    const std::string before = testing::tree_fingerprint(outside_dir);
    // A call made while the folder is swapped is refused at once: count the calls that ran
    // the compiler, up to a dozen, within a bound on all calls, and on until the folder was
    // swapped and the compiler ran (within kRaceBound).
    int checked = 0, inside = 0;
    std::string leaked;
    {
        Swapper swapper(ws_dir, "d", "l", 5000);
        const auto give_up = std::chrono::steady_clock::now() + kRaceBound;
        for (int i = 0; (i < 2000 && checked < 12) || ((swapper.swaps() == 0 || checked == 0) &&
                                                       std::chrono::steady_clock::now() < give_up);
             ++i) {
            auto r = tool.execute({{"path", "d"}, {"language", "typescript"}}, ctx);
            const std::string text = r ? r->dump() : r.error().to_string();
            if (r && !(*r)["checkers"].empty()) ++checked;
            if (text.find("INSIDE-MARK") != std::string::npos) ++inside;
            if (leaked.empty() && text.find(kSecret) != std::string::npos) leaked = text;
        }
        EXPECT_GT(swapper.swaps(), 0);
    }
    EXPECT_EQ(leaked, "");
    EXPECT_FALSE(fs::exists(outside_dir / "tsconfig.tsbuildinfo"));
    EXPECT_EQ(testing::tree_fingerprint(outside_dir), before) << "something changed outside";
    EXPECT_GT(checked, 0) << "the compiler never ran";
    std::cout << "[ race ] " << checked << " calls ran the compiler, " << inside
              << " of them saw the project inside whole\n";
}

}  // namespace
}  // namespace kestrova::tools::shell
