// The workspace file tools against the command-line tools that do the same job, in one run:
// - read_file of an 8 MiB text file (whole, and the default 2000-line/96 KiB budget) beside
//   `cat` into a pipe, in-process and as a process (bench/cli printing the tool's JSON result);
// - read_file's git history lookup in a repository of 2,000 commits where the file changed
//   only in the first one, beside `git log -1 --format=%H -- <file>`;
// - list_dir two levels deep and search_files '*.rs' over a tree of 200,000 files
//   (20 x 20 x 25 folders of 20 files, a .gitignore per second-level folder), beside
//   `fdfind --glob '*.rs'` and `rg --files -g '*.rs'`, both on one thread;
// - copy_path of a 20,000-file tree beside `cp -r`;
// - 1,000 edit_file replace edits on a 1 MB file beside one `sed -i` doing the same 1,000
//   substitutions.
//
// KESTROVA_BENCH_TREE_FILES and KESTROVA_BENCH_COPY_FILES scale the two trees.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families/families.h"
#include "bench/process_run.h"
#include "bench/ratio.h"

namespace {

using kestrova_bench::count_lines;

namespace fs = std::filesystem;
using kestrova_agent_tools::executor::context::ExecutionContext;
using kestrova_agent_tools::executor::dispatcher::ToolExecutor;
using Json = nlohmann::json;

long env_or(const char* name, long fallback) {
    const char* s = std::getenv(name);
    return s ? std::atol(s) : fallback;
}

fs::path make_temp(const char* tag) {
    std::string tmpl =
        (fs::temp_directory_path() / fmt::format("kestrova-bench-{}-XXXXXX", tag)).string();
    if (!mkdtemp(tmpl.data())) std::exit(1);
    return tmpl;
}

int run(const std::string& cmd) {
    return std::system(cmd.c_str());
}

std::string quoted(const fs::path& p) {
    return "'" + p.native() + "'";
}

// ---- fixtures -------------------------------------------------------------------------

struct Fixtures {
    fs::path root = make_temp("file-tools");
    fs::path big_tree, copy_src, repo;
    long tree_files = 0, copy_files = 0;
    std::string big_file_name = "big.txt";

    Fixtures() {
        // An 8 MiB text file of 100-byte lines.
        {
            std::ofstream out(root / big_file_name);
            std::string line(99, 'x');
            for (int i = 0; i < 8 * 1024 * 1024 / 100; ++i) out << line << '\n';
        }
        make_tree(env_or("KESTROVA_BENCH_TREE_FILES", 200'000));
        make_copy_source(env_or("KESTROVA_BENCH_COPY_FILES", 20'000));
        make_repo();
        std::fprintf(stderr, "file tools fixtures under %s: %ld tree files, %ld copy files\n",
                     root.c_str(), tree_files, copy_files);
    }
    ~Fixtures() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void make_tree(long want) {
        big_tree = root / "tree";
        fs::create_directories(big_tree / ".git");
        std::ofstream(big_tree / ".gitignore") << "*.tmp\nbuild/\n";
        const long per_leaf = 20;
        const long leaves = std::max(1L, want / per_leaf);
        for (long leaf = 0; leaf < leaves; ++leaf) {
            fs::path dir = big_tree / fmt::format("a{}", leaf / 500) /
                           fmt::format("b{}", (leaf / 25) % 20) / fmt::format("c{}", leaf % 25);
            fs::create_directories(dir);
            if (leaf % 25 == 0) std::ofstream(dir.parent_path() / ".gitignore") << "*.log\n";
            static const char* kExt[] = {".rs", ".ts", ".md", ".log", ".tmp"};
            for (long f = 0; f < per_leaf; ++f) {
                std::ofstream(dir / fmt::format("f{}{}", f, kExt[f % 5])) << "x";
                ++tree_files;
            }
        }
    }

    void make_copy_source(long want) {
        copy_src = root / "copy_src";
        for (long i = 0; i < want; ++i) {
            fs::path dir = copy_src / fmt::format("d{}", i / 100);
            if (i % 100 == 0) fs::create_directories(dir);
            std::ofstream(dir / fmt::format("f{}.txt", i)) << std::string(512, 'c');
            ++copy_files;
        }
    }

    void make_repo() {
        repo = root / "repo";
        fs::create_directories(repo);
        std::ofstream(repo / "old.txt") << "old\n";
        const std::string env =
            "GIT_CONFIG_NOSYSTEM=1 HOME=" + quoted(root) +
            " GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=A "
            "GIT_COMMITTER_EMAIL=a@example.com";
        const std::string in = "cd " + quoted(repo) + " && " + env + " ";
        run(in + "git init -q -b main && " + env + " git add -A && " + env +
            " git commit -q -m first");
        std::ofstream script(root / "import.txt");
        for (int i = 0; i < 2000; ++i) {
            script << "commit refs/heads/main\ncommitter A <a@example.com> " << (1704096000 + i)
                   << " +0000\ndata 2\nc\n";
            if (i == 0) script << "from refs/heads/main^0\n";
            std::string body = std::to_string(i) + "\n";
            script << "M 100644 inline other.txt\ndata " << body.size() << "\n" << body << "\n";
        }
        script.close();
        run(in + "git fast-import --quiet < " + quoted(root / "import.txt") + " && " + env +
            " git reset -q --hard main");
    }
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

Json must(const ToolExecutor& exec, const char* tool, Json params) {
    auto r = exec.execute(tool, std::move(params));
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", tool, r.error().to_string().c_str());
        std::exit(1);
    }
    return *r;
}

// ---- read_file ------------------------------------------------------------------------

void BM_ReadFileWhole(benchmark::State& state) {
    ToolExecutor exec = kestrova_agent_tools::families::workspace_executor(
        ExecutionContext(fixtures().root), nullptr);
    for (auto _ : state) {
        Json r =
            must(exec, "read_file",
                 {{"path", fixtures().big_file_name}, {"max_lines", 1'000'000}, {"max_bytes", 0}});
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(fs::file_size(fixtures().root / "big.txt")));
}

void BM_ReadFileDefaultBudget(benchmark::State& state) {
    ToolExecutor exec = kestrova_agent_tools::families::workspace_executor(
        ExecutionContext(fixtures().root), nullptr);
    for (auto _ : state) {
        Json r = must(exec, "read_file", {{"path", fixtures().big_file_name}});
        benchmark::DoNotOptimize(r);
    }
}

void BM_CatWhole(benchmark::State& state) {
    const std::string cmd = "cat " + quoted(fixtures().root / "big.txt") + " > /dev/null";
    for (auto _ : state) run(cmd);
}

// The whole file through a pipe into this process, as a tool reading `cat`'s output gets it.
void BM_CatIntoPipe(benchmark::State& state) {
    const std::string path = (fixtures().root / "big.txt").string();
    for (auto _ : state) {
        auto r = kestrova_bench::run_process({"cat", path});
        if (!r.ok) return state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(fs::file_size(fixtures().root / "big.txt")));
}

// Ours as a process: start, read_file of the whole file, print the JSON result into the pipe.
void BM_ReadFileWhole_Process(benchmark::State& state) {
    const std::string root = fixtures().root.string();
    for (auto _ : state) {
        auto r = kestrova_bench::run_process(
            {KESTROVA_BENCH_CLI, "read_file", root, fixtures().big_file_name});
        if (!r.ok) return state.SkipWithError("the driver failed");
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<int64_t>(fs::file_size(fixtures().root / "big.txt")));
}

void BM_ReadFileHistory(benchmark::State& state) {
    ToolExecutor exec = kestrova_agent_tools::families::workspace_executor(
        ExecutionContext(fixtures().repo), nullptr);
    std::string sha;
    for (auto _ : state) {
        Json r = must(exec, "read_file", {{"path", "old.txt"}});
        sha = r["history"]["last_change"].value("sha", "");
    }
    state.counters["found"] = sha.empty() ? 0 : 1;
}

void BM_GitLogOne(benchmark::State& state) {
    const std::string cmd =
        "cd " + quoted(fixtures().repo) + " && git log -1 --format=%H -- old.txt";
    long lines = 0;
    for (auto _ : state) lines = count_lines(cmd);
    state.counters["found"] = static_cast<double>(lines);
}

// ---- list_dir / search_files ------------------------------------------------------------

void BM_ListDirDepth2(benchmark::State& state) {
    ToolExecutor exec = kestrova_agent_tools::families::workspace_executor(
        ExecutionContext(fixtures().big_tree), nullptr);
    size_t entries = 0;
    for (auto _ : state) entries = must(exec, "list_dir", {{"max_depth", 2}})["entries"].size();
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_SearchFilesRs(benchmark::State& state) {
    // A context without the cap of 500, so the whole tree is walked and listed.
    ExecutionContext ctx(fixtures().big_tree);
    ctx.result_cap = SIZE_MAX;
    ToolExecutor exec = kestrova_agent_tools::families::workspace_executor(std::move(ctx), nullptr);
    size_t matches = 0;
    for (auto _ : state) {
        matches = must(exec, "search_files",
                       {{"path", "."}, {"pattern", "*.rs"}, {"max_results", 10'000'000}})["matches"]
                      .size();
    }
    state.counters["matches"] = static_cast<double>(matches);
    state.SetItemsProcessed(state.iterations() * fixtures().tree_files);
}

void BM_SearchFilesRsCapped(benchmark::State& state) {
    ToolExecutor exec = kestrova_agent_tools::families::workspace_executor(
        ExecutionContext(fixtures().big_tree), nullptr);
    for (auto _ : state) must(exec, "search_files", {{"path", "."}, {"pattern", "*.rs"}});
}

void BM_FdFindRs(benchmark::State& state) {
    const std::string cmd = "fdfind -j1 --glob '*.rs' . " + quoted(fixtures().big_tree);
    long lines = 0;
    for (auto _ : state) lines = count_lines(cmd);
    state.counters["matches"] = static_cast<double>(lines);
    state.SetItemsProcessed(state.iterations() * fixtures().tree_files);
}

void BM_RipgrepFilesRs(benchmark::State& state) {
    const std::string cmd = "rg --no-config --files -j1 -g '*.rs' " + quoted(fixtures().big_tree);
    long lines = 0;
    for (auto _ : state) lines = count_lines(cmd);
    state.counters["matches"] = static_cast<double>(lines);
    state.SetItemsProcessed(state.iterations() * fixtures().tree_files);
}

// ---- copy_path --------------------------------------------------------------------------

void BM_CopyPathTree(benchmark::State& state) {
    ToolExecutor exec = kestrova_agent_tools::families::workspace_executor(
        ExecutionContext(fixtures().root), nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(fixtures().root / "copy_dst");
        state.ResumeTiming();
        must(exec, "copy_path", {{"sources", {"copy_src"}}, {"destination", "copy_dst"}});
    }
    state.SetItemsProcessed(state.iterations() * fixtures().copy_files);
}

void BM_CpRecursive(benchmark::State& state) {
    const std::string cmd =
        "cp -r " + quoted(fixtures().copy_src) + " " + quoted(fixtures().root / "cp_dst");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(fixtures().root / "cp_dst");
        state.ResumeTiming();
        run(cmd);
    }
    state.SetItemsProcessed(state.iterations() * fixtures().copy_files);
}

// ---- edit_file --------------------------------------------------------------------------

// A 1 MB file of numbered tokens; edit i replaces "tok<i>:" with "TOK<i>:".
void write_edit_target(const fs::path& p) {
    std::ofstream out(p);
    size_t written = 0;
    for (int i = 0; written < 1'000'000; ++i) {
        std::string line = fmt::format("tok{}: {}\n", i % 5000, std::string(60, 'e'));
        out << line;
        written += line.size();
    }
}

void BM_EditFileReplace1000(benchmark::State& state) {
    ToolExecutor exec = kestrova_agent_tools::families::workspace_executor(
        ExecutionContext(fixtures().root), nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        write_edit_target(fixtures().root / "edit.txt");
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) {
            must(exec, "edit_file",
                 {{"path", "edit.txt"},
                  {"edits",
                   {{{"type", "replace"},
                     {"search", fmt::format("tok{}:", i)},
                     {"replace", fmt::format("TOK{}:", i)}}}}});
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_SedInPlace1000(benchmark::State& state) {
    std::string script;
    for (int i = 0; i < 1000; ++i) {
        script += fmt::format("s/tok{0}:/TOK{0}:/g\n", i);
    }
    std::ofstream(fixtures().root / "edits.sed") << script;
    const std::string cmd = "sed -i -f " + quoted(fixtures().root / "edits.sed") + " " +
                            quoted(fixtures().root / "sed.txt");
    for (auto _ : state) {
        state.PauseTiming();
        write_edit_target(fixtures().root / "sed.txt");
        state.ResumeTiming();
        run(cmd);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(BM_ReadFileWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileDefaultBudget)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatIntoPipe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileWhole_Process)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileHistory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GitLogOne)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListDirDepth2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchFilesRs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchFilesRsCapped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FdFindRs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RipgrepFilesRs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyPathTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EditFileReplace1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SedInPlace1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    fixtures();
    return kestrova_bench::run_and_print_ratios(
        argc, argv,
        {{"read_file whole 8 MiB, in-process vs cat into a pipe", "BM_ReadFileWhole",
          "BM_CatIntoPipe"},
         {"read_file whole 8 MiB, process vs cat into a pipe", "BM_ReadFileWhole_Process",
          "BM_CatIntoPipe"},
         {"read_file history lookup vs git log -1", "BM_ReadFileHistory", "BM_GitLogOne"},
         {"list_dir depth 2 vs fdfind", "BM_ListDirDepth2", "BM_FdFindRs"},
         {"search_files *.rs vs rg --files -j1", "BM_SearchFilesRs", "BM_RipgrepFilesRs"},
         {"search_files *.rs vs fdfind -j1", "BM_SearchFilesRs", "BM_FdFindRs"},
         {"copy_path 20,000 files vs cp -r", "BM_CopyPathTree", "BM_CpRecursive"},
         {"1,000 edit_file replaces vs sed -i", "BM_EditFileReplace1000", "BM_SedInPlace1000"}});
}
