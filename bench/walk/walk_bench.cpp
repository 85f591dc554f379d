// Walking a generated tree of 200,000 files (20 x 20 x 25 folders of 20 files) inside a git
// work tree, with a .gitignore at the top and in every second-level folder (negations,
// folder-only and anchored patterns), a .ignore in some third-level folders and a skipped
// node_modules. Our walk (as a process: bench/cli walk) and `rg --files -j1` run in turns
// (ours, rg, ours, rg, ...), each timed by the CPU time it used (user and system), and their
// ratio is printed last, once both were found to list the very same files; the wall time of
// `rg --files` and `fdfind --type f` on their default threads follows for orientation.
//
// KESTROVA_BENCH_WALK_FILES scales the tree (default 200000); KESTROVA_BENCH_WALK_DIR walks a
// given folder instead.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/process_run.h"
#include "bench/ratio.h"

namespace {

namespace fs = std::filesystem;

// A prefix followed by a number (built by appending: GCC 12 warns falsely on operator+ here).
std::string numbered(const char* prefix, long n) {
    std::string s(prefix);
    s.append(std::to_string(n));
    return s;
}

struct Tree {
    fs::path root;
    long files = 0;
    bool generated = true;  // made by this run, removed at its end
};

const Tree& tree() {
    static const Tree t = [] {
        if (const char* given = std::getenv("KESTROVA_BENCH_WALK_DIR"); given && *given) {
            std::fprintf(stderr, "walk tree: %s\n", given);
            return Tree{given, 0, false};
        }
        long want = 200'000;
        if (const char* s = std::getenv("KESTROVA_BENCH_WALK_FILES")) want = std::atol(s);
        std::string tmpl = (fs::temp_directory_path() / "kestrova-bench-walk-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::exit(1);
        Tree out;
        out.root = tmpl;
        fs::create_directories(out.root / ".git");
        std::ofstream(out.root / ".gitignore")
            << "*.tmp\n!keep.tmp\nbuild/\n/top-only.txt\n**/cache/**\n";
        const long per_leaf = 20;
        const long leaves = std::max(1L, want / per_leaf);
        long made = 0;
        for (long leaf = 0; leaf < leaves; ++leaf) {
            const long a = leaf / 500, b = (leaf / 25) % 20, c = leaf % 25;
            const fs::path dir = out.root / numbered("a", a) / numbered("b", b) / numbered("c", c);
            fs::create_directories(dir);
            if (c == 0) {
                std::ofstream(dir.parent_path() / ".gitignore")
                    << "*.log\nc1*/f3.*\n!important.log\n";
            }
            if (c % 7 == 3) std::ofstream(dir / ".ignore") << "f1?.rs\n";
            for (long f = 0; f < per_leaf; ++f) {
                std::string name = numbered("f", f);
                name += (f % 5 == 0)   ? ".tmp"
                        : (f % 5 == 1) ? ".log"
                        : (f % 5 == 2) ? ".rs"
                        : (f % 5 == 3) ? ".ts"
                                       : ".md";
                std::ofstream(dir / name) << "x";
                ++made;
            }
        }
        fs::create_directories(out.root / "node_modules" / "pkg");
        std::ofstream(out.root / "node_modules" / "pkg" / "index.js") << "x";
        out.files = made;
        std::fprintf(stderr, "walk tree: %ld files under %s\n", made, out.root.c_str());
        return out;
    }();
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

constexpr const char* kWalk = "walk, single thread, CPU time, both processes";

std::vector<std::string> rg_files_command(const Tree& t) {
    return {"rg", "--no-config", "--files", "-j1", "--glob", "!node_modules", t.root.native()};
}

void BM_WalkCpuBesideRipgrepOneThread(benchmark::State& state) {
    const Tree& t = tree();
    const std::vector<std::string> ours_cmd = {KESTROVA_BENCH_CLI, "walk", t.root.native()};
    const auto theirs_cmd = rg_files_command(t);
    std::size_t listed = 0;
    {
        auto ours = kestrova::bench::output_of(ours_cmd);
        auto theirs = kestrova::bench::output_of(theirs_cmd);
        const auto a = ours ? kestrova::bench::sorted_lines(*ours) : std::vector<std::string>{};
        const auto b = theirs ? kestrova::bench::sorted_lines(*theirs) : std::vector<std::string>{};
        listed = a.size();
        kestrova::bench::record_check(kWalk, !a.empty() && a == b,
                                      std::to_string(a.size()) + " files ours, " +
                                          std::to_string(b.size()) + " rg's" +
                                          (a == b ? ", identical lists" : ", lists differ"));
    }
    kestrova::bench::Interleaved turns{kWalk, "rg --files -j1", {}, {}};
    for (auto _ : state) {
        const kestrova::bench::CpuTimes a = kestrova::bench::cpu_now();
        (void)kestrova::bench::run_process(ours_cmd);
        const kestrova::bench::CpuTimes b = kestrova::bench::cpu_now();
        (void)kestrova::bench::run_process(theirs_cmd);
        const kestrova::bench::CpuTimes c = kestrova::bench::cpu_now();
        turns.ours_s.push_back(b.children - a.children);
        turns.theirs_s.push_back(c.children - b.children);
    }
    state.counters["files_listed"] = static_cast<double>(listed);
    state.counters["ours_cpu_ms"] = median(turns.ours_s) * 1000.0;
    state.counters["rg_j1_cpu_ms"] = median(turns.theirs_s) * 1000.0;
    kestrova::bench::record_interleaved(std::move(turns));
}

void run_tool(benchmark::State& state, const std::string& cmd) {
    long files = 0;
    for (auto _ : state) files = kestrova::bench::count_lines(cmd);
    state.counters["files_listed"] = static_cast<double>(files);
    state.SetItemsProcessed(state.iterations() * files);
}

void BM_RipgrepFiles(benchmark::State& state) {
    run_tool(state, "rg --no-config --files --glob '!node_modules' '" + tree().root.native() + "'");
}

void BM_FdFind(benchmark::State& state) {
    run_tool(state, "fdfind --type f --exclude node_modules . '" + tree().root.native() + "'");
}

BENCHMARK(BM_WalkCpuBesideRipgrepOneThread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(7);
BENCHMARK(BM_RipgrepFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FdFind)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    tree();
    kestrova::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (tree().generated) fs::remove_all(tree().root);
    kestrova::bench::print_ratios(reporter, {});
    benchmark::Shutdown();
    return 0;
}
