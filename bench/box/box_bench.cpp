// What the box costs a child, and that it costs the same from a program of any size. In one run:
// - a boxed `true` through the runner (the supervisor program, the filter, the wait), and a plain
//   `true` started by posix_spawn and waited for (the outside tool: a child at all);
// - git_read `status --short` on a small repository (the repository's listings are remembered
//   while its configuration is unchanged: one boxed git a call, the status), and a plain
//   `git status --short` started the same way;
// each from this process as it starts (small) and while it holds 1 GiB of touched memory
// (argument 1). The ratios: each boxed side beside the plain one, and each side from 1 GiB beside
// the same from the small process (the goal is 1.1x at most). Both sides exited with 0 and, for
// git, printed the same status. Besides, from the small process:
// - check_errors on a small crate with a build script, its source touched before each call,
//   beside `cargo check --offline` by hand on a copy of it (the goal: 1.15x at most), both
//   finding the same warnings;
// - the differences that matter per call: git_read beside plain git (the goal: 15 ms at most),
//   and what bubblewrap adds to a boxed child (inside the namespaces beside outside them).

#include <spawn.h>
#include <sys/stat.h>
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
#include "agent_tools/libraries/diagnostics/check.h"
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

// A small crate with a build script and one warning, made twice: one copy for check_errors, one
// for cargo by hand, each with its own target/.
const fs::path& crates() {
    static const fs::path dir = [] {
        const fs::path base =
            fs::temp_directory_path() / ("kestrova-bench-crate-" + std::to_string(::getpid()));
        for (const char* side : {"ours", "hand"}) {
            const fs::path c = base / side;
            fs::create_directories(c / "src");
            auto write = [](const fs::path& p, const char* text) {
                std::FILE* f = std::fopen(p.c_str(), "w");
                if (f == nullptr) return;
                std::fputs(text, f);
                std::fclose(f);
            };
            write(c / "Cargo.toml",
                  "[package]\nname = \"small\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
            write(c / "build.rs",
                  "fn main() {\n    println!(\"cargo:rerun-if-changed=build.rs\");\n"
                  "    println!(\"cargo:rustc-env=SMALL_BUILT=yes\");\n}\n");
            write(c / "src/lib.rs",
                  "pub fn built() -> &'static str {\n    let unused = 1;\n"
                  "    env!(\"SMALL_BUILT\")\n}\n");
        }
        return base;
    }();
    return dir;
}

// A new modification time for the crate's source, as an edit gives it: cargo checks it again.
void touch_source(const fs::path& crate) {
    ::utimensat(AT_FDCWD, (crate / "src/lib.rs").c_str(), nullptr, 0);
}

std::map<std::string, std::size_t>& warnings() {
    static std::map<std::string, std::size_t> seen;
    return seen;
}

void BM_check_errors_crate(benchmark::State& state) {
    kestrova::tools::diagnostics::CheckErrorsTool tool;
    kestrova::tools::ExecutionContext ctx(crates() / "ours");
    std::size_t found = 0;
    for (auto _ : state) {
        touch_source(crates() / "ours");
        auto got = tool.execute(nlohmann::json{{"language", "rust"}}, ctx);
        if (!got) return state.SkipWithError(got.error().to_string().c_str());
        found = (*got).value("diagnostics", nlohmann::json::array()).size();
        note("cargo ours", (*got).value("diagnostics", nlohmann::json::array()).size() == 1);
    }
    warnings()["ours"] = found;
}
BENCHMARK(BM_check_errors_crate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cargo_check_by_hand(benchmark::State& state) {
    std::size_t found = 0;
    for (auto _ : state) {
        touch_source(crates() / "hand");
        const Plain p = plain({"cargo", "check", "--offline", "--message-format=json", "--quiet"},
                              crates() / "hand");
        note("cargo hand", WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0);
        found = 0;
        for (std::size_t at = 0;
             (at = p.out.find("\"level\":\"warning\"", at)) != std::string::npos; ++at)
            ++found;
    }
    warnings()["hand"] = found;
}
BENCHMARK(BM_cargo_check_by_hand)->Unit(benchmark::kMillisecond)->UseRealTime();

// "<what>: ours <t> - <theirs> <t> = <d> a call (load <l>)", medians of each side.
void print_difference(const kestrova::bench::RecordingReporter& reporter, const std::string& what,
                      const std::string& ours, const std::string& theirs) {
    const double a = reporter.seconds(ours), b = reporter.seconds(theirs);
    if (a <= 0 || b <= 0) return;
    std::printf(
        "difference %s: %s - %s = %s a call (load %.1f)\n", what.c_str(),
        kestrova::bench::human(a).c_str(), kestrova::bench::human(b).c_str(),
        (a >= b ? kestrova::bench::human(a - b) : "-" + kestrova::bench::human(b - a)).c_str(),
        kestrova::bench::load_average());
}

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
        {"check_errors on a small crate with a build script, beside `cargo check --offline` by "
         "hand (goal 1.15x at most)",
         "BM_check_errors_crate", "BM_cargo_check_by_hand"},
        {"boxed `true` inside the namespaces beside outside them, from a small process",
         "BM_boxed_true_namespaces/0", "BM_boxed_true/0"},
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
        // Both crates built once: the build script compiled and run on each side.
        kestrova::tools::diagnostics::CheckErrorsTool check;
        auto built = check.execute(nlohmann::json{{"language", "rust"}},
                                   kestrova::tools::ExecutionContext(crates() / "ours"));
        (void)built;
        plain({"cargo", "check", "--offline", "--quiet"}, crates() / "hand");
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
    const bool c =
        exited("cargo ours") && exited("cargo hand") && warnings()["ours"] == warnings()["hand"];
    const std::string found = "the same warnings (" + std::to_string(warnings()["hand"]) + ")";
    kestrova::bench::record_check(
        "check_errors on a small crate with a build script, beside `cargo check --offline` by "
        "hand (goal 1.15x at most)",
        c, c ? "both ran; " + found : "a side failed or the warnings differ");
    kestrova::bench::record_check(
        "boxed `true` inside the namespaces beside outside them, from a small process",
        exited("true small"), "every run exited with 0");
    kestrova::bench::print_ratios(reporter, pairs);
    print_difference(reporter,
                     "git_read `status --short` beside plain `git status --short` (goal "
                     "15 ms at most)",
                     "BM_git_read_status/0", "BM_plain_git_status/0");
    print_difference(reporter, "bubblewrap per boxed child (inside the namespaces beside outside)",
                     "BM_boxed_true_namespaces/0", "BM_boxed_true/0");
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(repository(), ec);
    fs::remove_all(crates(), ec);
    return 0;
}
