// The process runner against the floor and against an outside tool, in one run:
// - a bare posix_spawn + waitpid of `true` (the cost of a child at all);
// - run_inner of `true` (pipes, two readers, the scrubbed environment, the wait);
// - run_inner of a writer of 100 MB (`head -c 104857600 /dev/zero`): throughput, and the
//   peak memory of this process, which the 256 KiB caps must keep flat;
// - `hyperfine` running `bash -c true` and the same writer into /dev/null.
// Figures: wall time per call; "rss_growth_kib" is how far the peak resident size of this
// process rose during the benchmark.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent_tools/libraries/shell/runner.h"

extern char** environ;

namespace {

namespace runner = kestrova_agent_tools::libraries::shell::runner;
using namespace std::chrono_literals;

constexpr const char* kBytes = "104857600";

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_bare_posix_spawn_true(benchmark::State& state) {
    char arg0[] = "true";
    char* argv[] = {arg0, nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawnp failed");
            return;
        }
        int status;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_bare_posix_spawn_true)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_run_inner_true(benchmark::State& state) {
    auto cwd = std::filesystem::current_path();
    for (auto _ : state) {
        auto out = runner::run_inner("true", {}, cwd, 60s, 262144, std::nullopt);
        if (!out || out->exit_code != 0) {
            state.SkipWithError("run_inner failed");
            return;
        }
    }
}
BENCHMARK(BM_run_inner_true)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_run_inner_100mb_writer(benchmark::State& state) {
    auto cwd = std::filesystem::current_path();
    long before = peak_rss_kib();
    for (auto _ : state) {
        auto out =
            runner::run_inner("head", {"-c", kBytes, "/dev/zero"}, cwd, 60s, 262144, std::nullopt);
        if (!out || !out->truncated_stdout || out->stdout_text.size() != 262144) {
            state.SkipWithError("run_inner failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * 104857600LL);
    state.counters["rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
    state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
}
BENCHMARK(BM_run_inner_100mb_writer)->Unit(benchmark::kMillisecond)->UseRealTime();

// hyperfine's mean for one command, in seconds; negative when it cannot be run.
double hyperfine_mean(const std::string& command, int runs) {
    auto json = std::filesystem::temp_directory_path() / "kestrova-bench-hyperfine.json";
    std::string cmd = "hyperfine -N --warmup 3 --runs " + std::to_string(runs) +
                      " --export-json '" + json.string() + "' '" + command + "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return -1;
    std::ifstream in(json);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    std::filesystem::remove(json);
    if (doc.is_discarded()) return -1;
    return doc["results"][0]["mean"].get<double>();
}

void report_hyperfine(benchmark::State& state, const std::string& command, int runs) {
    double mean = -1;
    for (auto _ : state) mean = hyperfine_mean(command, runs);
    if (mean < 0) {
        state.SkipWithError("hyperfine is not installed");
        return;
    }
    state.counters["hyperfine_mean_us"] = mean * 1e6;
}

void BM_hyperfine_bash_true(benchmark::State& state) {
    report_hyperfine(state, "bash -c true", 200);
}
BENCHMARK(BM_hyperfine_bash_true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_hyperfine_bash_100mb_writer(benchmark::State& state) {
    report_hyperfine(state, std::string("bash -c \"head -c ") + kBytes + " /dev/zero > /dev/null\"",
                     20);
}
BENCHMARK(BM_hyperfine_bash_100mb_writer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
