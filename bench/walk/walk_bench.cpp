// Walking a generated tree of 200,000 files (20 x 20 x 25 folders of 20 files) inside a git
// work tree, with a .gitignore at the top and in every second-level folder (negations,
// folder-only and anchored patterns), a .ignore in some third-level folders and a skipped
// node_modules. Reported as files per second, beside the same listing by `rg --files` (one
// thread and default threads) and `fdfind --type f` on the same tree in the same run. Each
// tool's file count is reported as a counter so the listings can be compared.
//
// KESTROVA_BENCH_WALK_FILES scales the tree (default 200000).
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/ignore_defaults.h"
#include "platform/walk/walk.h"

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
};

const Tree& tree() {
    static const Tree t = [] {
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

long count_lines(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    long lines = 0;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    ::pclose(p);
    return lines;
}

void BM_KestrovaWalk(benchmark::State& state) {
    const Tree& t = tree();
    long files = 0;
    for (auto _ : state) {
        files = 0;
        kestrova_platform::walk::WalkBuilder b(t.root);
        kestrova_fs::ignore_defaults::apply_default_filters(b);
        auto w = b.build();
        while (auto item = w.next()) {
            if (item->has_value() && (*item)->is_file()) ++files;
        }
        benchmark::DoNotOptimize(files);
    }
    state.counters["files_listed"] = static_cast<double>(files);
    state.SetItemsProcessed(state.iterations() * files);
}

void run_tool(benchmark::State& state, const std::string& cmd) {
    long files = 0;
    for (auto _ : state) files = count_lines(cmd);
    state.counters["files_listed"] = static_cast<double>(files);
    state.SetItemsProcessed(state.iterations() * files);
}

void BM_RipgrepFilesOneThread(benchmark::State& state) {
    run_tool(state,
             "rg --no-config --files -j1 --glob '!node_modules' '" + tree().root.native() + "'");
}

void BM_RipgrepFiles(benchmark::State& state) {
    run_tool(state, "rg --no-config --files --glob '!node_modules' '" + tree().root.native() + "'");
}

void BM_FdFindOneThread(benchmark::State& state) {
    run_tool(state, "fdfind --type f -j1 --exclude node_modules . '" + tree().root.native() + "'");
}

void BM_FdFind(benchmark::State& state) {
    run_tool(state, "fdfind --type f --exclude node_modules . '" + tree().root.native() + "'");
}

BENCHMARK(BM_KestrovaWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RipgrepFilesOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RipgrepFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FdFindOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FdFind)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tree();
    benchmark::RunSpecifiedBenchmarks();
    fs::remove_all(tree().root);
    benchmark::Shutdown();
    return 0;
}
