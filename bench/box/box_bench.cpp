// What the box costs a child, and that it costs the same from a program of any size. In one run:
// - a boxed `true` through the runner (the supervisor program, the filter, the wait), and a plain
//   `true` started by posix_spawn and waited for (the outside tool: a child at all);
// - git_read `status --short` on a small repository (three boxed gits per call: the repository
//   checks and the status), and a plain `git status --short` started the same way;
// each from this process as it starts (small) and while it holds 1 GiB of touched memory
// (argument 1). The ratios: each boxed side beside the plain one, and each side from 1 GiB beside
// the same from the small process (the goal is 1.1x at most). Both sides exited with 0 and, for
// git, printed the same status.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/git/git_read.h"
#include "agent_tools/libraries/shell/runner.h"
#include "bench/process_run.h"
#include "bench/ratio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kHeldBytes = std::size_t{1} << 30;

// 1 GiB of this process's memory, every page written, while a benchmark with argument 1 runs.
struct Held {
    explicit Held(bool on) {
        if (!on) return;
        bytes.reset(new char[kHeldBytes]);
        volatile char* p = bytes.get();
        for (std::size_t i = 0; i < kHeldBytes; i += 4096) p[i] = 1;
    }
    std::unique_ptr<char[]> bytes;
};

std::map<std::string, bool>& all_zero() {
    static std::map<std::string, bool> seen;
    return seen;
}

void note(const std::string& what, bool ok) {
    auto [it, fresh] = all_zero().emplace(what, ok);
    if (!fresh) it->second = it->second && ok;
}

// The status and exit value of a plain child, its output read through a pipe.
struct Plain {
    int status = -1;
    std::string out;
};

Plain plain(const std::vector<std::string>& args, const fs::path& cwd) {
    Plain p;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return p;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv;
    std::vector<std::string> store = args;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipe_fds[1]);
    if (rc == 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
            p.out.append(buf, static_cast<std::size_t>(n));
        ::waitpid(pid, &p.status, 0);
    }
    ::close(pipe_fds[0]);
    return p;
}

const char* size_name(int64_t held) {
    return held != 0 ? "1 GiB" : "small";
}

void BM_boxed_true(benchmark::State& state) {
    Held held(state.range(0) != 0);
    const fs::path cwd = fs::current_path();
    kestrova::tools::shell::ChildSetup setup;
    setup.boxed = true;
    for (auto _ : state) {
        auto out =
            kestrova::tools::shell::run_inner("true", {}, cwd, 60s, 4096, std::nullopt, setup);
        if (!out) return state.SkipWithError("run_inner failed");
        note(std::string("true ") + size_name(state.range(0)), out->exit_code == 0);
    }
}
BENCHMARK(BM_boxed_true)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same inside the box's namespaces, as check_errors' checkers run (where they can be made).
void BM_boxed_true_namespaces(benchmark::State& state) {
    Held held(state.range(0) != 0);
    const fs::path cwd = fs::current_path();
    kestrova::tools::shell::ChildSetup setup;
    setup.boxed = true;
    setup.namespaces = true;
    for (auto _ : state) {
        auto out =
            kestrova::tools::shell::run_inner("true", {}, cwd, 60s, 4096, std::nullopt, setup);
        if (!out) return state.SkipWithError("run_inner failed");
        note(std::string("true ") + size_name(state.range(0)), out->exit_code == 0);
    }
}
BENCHMARK(BM_boxed_true_namespaces)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_plain_true(benchmark::State& state) {
    Held held(state.range(0) != 0);
    const fs::path cwd = fs::current_path();
    for (auto _ : state) {
        const Plain p = plain({"true"}, cwd);
        note(std::string("true ") + size_name(state.range(0)),
             WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
    }
}
BENCHMARK(BM_plain_true)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A repository of a few files with one change, made once.
const fs::path& repository() {
    static const fs::path repo = [] {
        const fs::path dir =
            fs::temp_directory_path() / ("kestrova-bench-box-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        auto git = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "git");
            plain(args, dir);
        };
        git({"init", "-q", "-b", "main"});
        git({"config", "user.email", "bench@example.invalid"});
        git({"config", "user.name", "bench"});
        for (int i = 0; i < 20; ++i) {
            std::FILE* f = std::fopen((dir / ("f" + std::to_string(i) + ".txt")).c_str(), "w");
            if (f == nullptr) continue;
            std::fprintf(f, "line %d\n", i);
            std::fclose(f);
        }
        git({"add", "."});
        git({"commit", "-q", "-m", "first"});
        std::FILE* f = std::fopen((dir / "f3.txt").c_str(), "a");
        if (f != nullptr) {
            std::fputs("changed\n", f);
            std::fclose(f);
        }
        return dir;
    }();
    return repo;
}

std::map<std::string, std::string>& statuses() {
    static std::map<std::string, std::string> seen;
    return seen;
}

void BM_git_read_status(benchmark::State& state) {
    Held held(state.range(0) != 0);
    kestrova::tools::git::GitReadTool tool;
    kestrova::tools::ExecutionContext ctx(repository());
    std::string shown;
    for (auto _ : state) {
        auto got = tool.execute(
            nlohmann::json{{"subcommand", "status"}, {"args", nlohmann::json::array({"--short"})}},
            ctx);
        if (!got) return state.SkipWithError(got.error().to_string().c_str());
        note(std::string("git ") + size_name(state.range(0)), (*got)["exit_code"] == 0);
        shown = (*got).value("stdout", std::string());
    }
    statuses()[std::string("ours ") + size_name(state.range(0))] = shown;
}
BENCHMARK(BM_git_read_status)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_plain_git_status(benchmark::State& state) {
    Held held(state.range(0) != 0);
    std::string shown;
    for (auto _ : state) {
        const Plain p = plain({"git", "status", "--short"}, repository());
        note(std::string("git ") + size_name(state.range(0)),
             WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
        shown = p.out;
    }
    statuses()[std::string("plain ") + size_name(state.range(0))] = shown;
}
BENCHMARK(BM_plain_git_status)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const std::vector<kestrova::bench::Comparison> pairs = {
        {"boxed `true` from a small process, beside plain `true`", "BM_boxed_true/0",
         "BM_plain_true/0"},
        {"boxed `true` from a process holding 1 GiB, beside plain `true`", "BM_boxed_true/1",
         "BM_plain_true/1"},
        {"boxed `true`, from 1 GiB beside from small", "BM_boxed_true/1", "BM_boxed_true/0"},
        {"boxed `true` inside the namespaces from a small process, beside plain `true`",
         "BM_boxed_true_namespaces/0", "BM_plain_true/0"},
        {"boxed `true` inside the namespaces, from 1 GiB beside from small",
         "BM_boxed_true_namespaces/1", "BM_boxed_true_namespaces/0"},
        {"git_read `status --short` from a small process, beside plain `git status --short`",
         "BM_git_read_status/0", "BM_plain_git_status/0"},
        {"git_read `status --short` from a process holding 1 GiB, beside plain `git status "
         "--short`",
         "BM_git_read_status/1", "BM_plain_git_status/1"},
        {"git_read `status --short`, from 1 GiB beside from small", "BM_git_read_status/1",
         "BM_git_read_status/0"},
    };
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Once before any timing: the repository, git_read's first look for git, and the one try of
    // whether the namespaces can be made here.
    {
        kestrova::tools::git::GitReadTool tool;
        kestrova::tools::ExecutionContext ctx(repository());
        auto ignored = tool.execute(nlohmann::json{{"subcommand", "status"}}, ctx);
        (void)ignored;
        kestrova::tools::shell::ChildSetup setup;
        setup.boxed = true;
        setup.namespaces = true;
        auto warm = kestrova::tools::shell::run_inner("true", {}, fs::current_path(), 60s, 4096,
                                                      std::nullopt, setup);
        (void)warm;
    }
    kestrova::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto exited = [](const std::string& key) {
        const auto it = all_zero().find(key);
        return it != all_zero().end() && it->second;
    };
    for (const char* size : {"small", "1 GiB"}) {
        const std::string s = size;
        const bool t = exited("true " + s);
        const bool g = exited("git " + s);
        const bool same = statuses().count("ours " + s) && statuses().count("plain " + s) &&
                          statuses()["ours " + s] == statuses()["plain " + s];
        const std::string which = s == "small" ? "a small process" : "a process holding 1 GiB";
        kestrova::bench::record_check(
            "boxed `true` from " + which + ", beside plain `true`", t,
            t ? "every run of both exited with 0" : "a run did not exit with 0");
        kestrova::bench::record_check(
            "git_read `status --short` from " + which + ", beside plain `git status --short`",
            g && same,
            std::string(g ? "every run of both exited with 0" : "a run did not exit with 0") +
                "; the same status " + (same ? "(" + statuses()["plain " + s] + ")" : "NOT shown"));
    }
    const bool t = exited("true small") && exited("true 1 GiB");
    for (const char* what : {"boxed `true`, from 1 GiB beside from small",
                             "boxed `true` inside the namespaces, from 1 GiB beside from small"})
        kestrova::bench::record_check(what, t,
                                      t ? "every run exited with 0" : "a run did not exit with 0");
    kestrova::bench::record_check(
        "boxed `true` inside the namespaces from a small process, beside plain `true`",
        exited("true small"),
        exited("true small") ? "every run of both exited with 0" : "a run did not exit with 0");
    const bool same =
        statuses()["ours small"] == statuses()["ours 1 GiB"] && !statuses()["ours small"].empty();
    kestrova::bench::record_check("git_read `status --short`, from 1 GiB beside from small",
                                  exited("git small") && exited("git 1 GiB") && same,
                                  same ? "the same status from both" : "the statuses differ");
    kestrova::bench::print_ratios(reporter, pairs);
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(repository(), ec);
    return 0;
}
