// The process runner against the floor and against an outside tool, in one run:
// - a bare posix_spawn + waitpid of `true` (the cost of a child at all);
// - run_inner of `true` (pipes, two readers, the scrubbed environment, the wait);
// - run_inner of a writer of 100 MB (`head -c 104857600 /dev/zero`): throughput, and the
//   peak memory of this process, which the 256 KiB caps must keep flat;
// - `hyperfine` running the same two commands without a shell, their output read through a pipe.
// Figures: wall time per call; "rss_growth_kib" is how far the peak resident size of this
// process rose during the benchmark. A ratio to hyperfine is printed once both sides' runs all
// exited with 0 and gave the same output.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent_tools/libraries/shell/runner.h"
#include "bench/process_run.h"
#include "bench/ratio.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* kBytes = "104857600";
constexpr std::size_t kCap = 262144;

// What ours saw of each command, from its benchmark: every call exited with 0, and the output
// kept (the first 256 KiB, and whether there was more).
struct OursSaw {
    bool all_exited_zero = true;
    std::string kept;
    bool truncated = false;
};

std::map<std::string, OursSaw>& ours_saw() {
    static std::map<std::string, OursSaw> all;
    return all;
}

const char* const kTrueWhat = "start and wait for `true`, in process";
const char* const kWriterWhat = "100 MB writer, output read through a pipe, in process";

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
    OursSaw saw;
    for (auto _ : state) {
        auto out = kestrova::tools::shell::run_inner("true", {}, cwd, 60s, kCap, std::nullopt);
        if (!out) return state.SkipWithError("run_inner failed");
        saw.all_exited_zero = saw.all_exited_zero && out->exit_code == 0;
        saw.kept = std::move(out->stdout_text);
        saw.truncated = out->truncated_stdout;
    }
    ours_saw()[kTrueWhat] = std::move(saw);
}
BENCHMARK(BM_run_inner_true)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_run_inner_100mb_writer(benchmark::State& state) {
    auto cwd = std::filesystem::current_path();
    long before = peak_rss_kib();
    OursSaw saw;
    for (auto _ : state) {
        auto out = kestrova::tools::shell::run_inner("head", {"-c", kBytes, "/dev/zero"}, cwd, 60s,
                                                     kCap, std::nullopt);
        if (!out) return state.SkipWithError("run_inner failed");
        saw.all_exited_zero = saw.all_exited_zero && out->exit_code == 0;
        saw.kept = std::move(out->stdout_text);
        saw.truncated = out->truncated_stdout;
    }
    ours_saw()[kWriterWhat] = std::move(saw);
    state.SetBytesProcessed(state.iterations() * 104857600LL);
    state.counters["rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
    state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
}
BENCHMARK(BM_run_inner_100mb_writer)->Unit(benchmark::kMillisecond)->UseRealTime();

// hyperfine running the same program with the same arguments (no shell, -N), its output read
// through a pipe as ours is (--output=pipe), timed by hyperfine itself: both sides time the
// start, the output and the wait of each child from inside a long-lived process.
struct HyperfineRun {
    double mean = -1;  // seconds per run
    std::size_t runs = 0;
    bool all_exited_zero = false;
};

HyperfineRun hyperfine(const std::vector<std::string>& command, int runs,
                       const std::string& output) {
    HyperfineRun run;
    const auto json = std::filesystem::temp_directory_path() /
                      ("kestrova-bench-hyperfine-" + std::to_string(::getpid()) + ".json");
    std::string joined;
    for (const auto& a : command) joined += (joined.empty() ? "" : " ") + a;
    const auto status = kestrova::bench::run_draining(
        {"hyperfine", "-N", "--style", "none", "--warmup", runs > 1 ? "3" : "0", "--runs",
         std::to_string(runs), "--output", output, "--export-json", json.string(), joined},
        {}, [](const char*, std::size_t) {});
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return run;
    std::ifstream in(json);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    std::filesystem::remove(json);
    if (doc.is_discarded() || !doc.contains("results") || doc["results"].empty()) return run;
    const auto& result = doc["results"][0];
    run.mean = result.value("mean", -1.0);
    if (result.contains("exit_codes")) {
        run.runs = result["exit_codes"].size();
        run.all_exited_zero = run.runs > 0;
        for (const auto& code : result["exit_codes"])
            run.all_exited_zero = run.all_exited_zero && code.is_number() && code.get<int>() == 0;
    }
    return run;
}

// Times `command` with hyperfine, then checks it against what ours saw: every run of both sides
// exited with 0, and the output hyperfine's child gave (written to a file in one more run of
// hyperfine's) begins with the bytes ours kept and is cut where ours noted more.
void hyperfine_beside(benchmark::State& state, const std::vector<std::string>& command, int runs,
                      const std::string& what) {
    if (!kestrova::bench::have_program("hyperfine")) {
        return state.SkipWithError("hyperfine is not installed");
    }
    HyperfineRun timed;
    for (auto _ : state) {
        timed = hyperfine(command, runs, "pipe");
        if (timed.mean < 0) return state.SkipWithError("hyperfine failed");
        state.SetIterationTime(timed.mean);
    }
    state.counters["hyperfine_mean_us"] = timed.mean * 1e6;
    const auto file = std::filesystem::temp_directory_path() /
                      ("kestrova-bench-hyperfine-out-" + std::to_string(::getpid()));
    const HyperfineRun shown = hyperfine(command, 1, file.string());
    std::string head(kCap, '\0');
    std::uintmax_t size = 0;
    {
        std::ifstream in(file, std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(in.gcount()));
        std::error_code ec;
        size = std::filesystem::file_size(file, ec);
    }
    std::filesystem::remove(file);
    const auto ours = ours_saw().find(what);
    if (ours == ours_saw().end()) {
        kestrova::bench::record_check(what, false, "our side did not run");
        return;
    }
    const OursSaw& o = ours->second;
    const bool same_status = o.all_exited_zero && timed.all_exited_zero && shown.all_exited_zero;
    const bool same_output = o.kept == head && o.truncated == (size > kCap);
    kestrova::bench::record_check(
        what, same_status && same_output,
        std::string(same_status ? "every run of both exited with 0"
                                : "an exit status other than 0, or none reported") +
            "; output " +
            (same_output ? "alike (" + std::to_string(size) + " bytes, ours kept the first " +
                               std::to_string(o.kept.size()) + ")"
                         : "differs: ours kept " + std::to_string(o.kept.size()) +
                               " bytes, truncated " + (o.truncated ? "yes" : "no") +
                               ", hyperfine's child wrote " + std::to_string(size)));
}

void BM_hyperfine_true(benchmark::State& state) {
    hyperfine_beside(state, {"true"}, 200, kTrueWhat);
}
BENCHMARK(BM_hyperfine_true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_hyperfine_100mb_writer(benchmark::State& state) {
    hyperfine_beside(state, {"head", "-c", kBytes, "/dev/zero"}, 20, kWriterWhat);
}
BENCHMARK(BM_hyperfine_100mb_writer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kestrova::bench::run_and_print_ratios(
        argc, argv,
        {{kTrueWhat, "BM_run_inner_true", "BM_hyperfine_true"},
         {kWriterWhat, "BM_run_inner_100mb_writer", "BM_hyperfine_100mb_writer"}});
}
