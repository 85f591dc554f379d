// Indexing a real tree with kestrova-index (every core), beside `ctags` extracting tags
// from the same source files and the sqlite3 command line building a plain FTS5 table of
// their text, each run as a child process timed by its wall clock with its peak memory
// (maximum resident set) taken from wait4. Then kestrova-index runs again over the
// unchanged tree; the summary prints the ratios.
//
// The tree: KESTROVA_BENCH_INDEX_TREE (for example /usr, about 140,000 files), else this
// repository's own sources. The files are those our walk finds (ignore files and the
// default filter honoured); ctags and sqlite3 get the ones a language claims, which are
// the ones whose text is indexed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "core/indexer/pipeline.h"
#include "core/walker.h"
#include "languages/config.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "indexer bench: %s\n", why.c_str());
    std::exit(1);
}

struct Setup {
    fs::path tree;
    fs::path base;  // HOME and the outside tools' outputs; removed at the end
    std::size_t walked = 0;
    std::size_t claimed = 0;
    std::uintmax_t claimed_bytes = 0;
    fs::path list;  // one claimed file per line, for ctags
    fs::path csv;   // the same, quoted, for sqlite3's .import
    fs::path sql;   // the sqlite3 script
};

const Setup& setup() {
    static const Setup s = [] {
        Setup s;
        const char* tree = std::getenv("KESTROVA_BENCH_INDEX_TREE");
        s.tree = fs::canonical(tree && *tree ? tree : KESTROVA_SOURCE_TREE);
        std::string tmpl = (fs::temp_directory_path() / "kestrova-bench-index-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
        s.base = tmpl;
        fs::create_directories(s.base / "home");
        ::setenv("HOME", (s.base / "home").c_str(), 1);

        kestrova_languages::LanguageRegistry registry;
        const auto files = kestrova_core::walker::walk_directory(s.tree, registry);
        s.walked = files.size();
        s.list = s.base / "files.txt";
        s.csv = s.base / "files.csv";
        std::ofstream list(s.list), csv(s.csv);
        for (const auto& f : files) {
            if (f.extension.empty()) continue;
            std::error_code ec;
            const auto size = fs::file_size(f.path, ec);
            if (ec || size > kestrova_core::indexer::pipeline::kMaxFileSize) continue;
            const std::string p = f.path.string();
            if (p.find_first_of("\n\"") != std::string::npos) continue;
            list << p << '\n';
            csv << '"' << p << "\"\n";
            ++s.claimed;
            s.claimed_bytes += size;
        }
        s.sql = s.base / "fts.sql";
        std::ofstream(s.sql)
            << "PRAGMA journal_mode=WAL;\n"
               "CREATE TABLE paths(p TEXT);\n"
               ".import --csv "
            << s.csv.string()
            << " paths\n"
               "CREATE VIRTUAL TABLE docs USING fts5(path, content);\n"
               "INSERT INTO docs SELECT p, CAST(readfile(p) AS TEXT) FROM paths;\n";
        std::fprintf(stderr, "indexer bench: %s: %zu files walked, %zu claimed (%ju MB)\n",
                     s.tree.c_str(), s.walked, s.claimed, s.claimed_bytes >> 20);
        return s;
    }();
    return s;
}

struct Run {
    double seconds = 0;
    double peak_mb = 0;
};

// Runs the command to its end with its output sent to /dev/null.
Run run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        die("cannot start " + args[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
    return {std::chrono::duration<double>(end - start).count(),
            static_cast<double>(usage.ru_maxrss) / 1024.0};
}

Run g_first, g_unchanged, g_ctags, g_fts;

void report(benchmark::State& state, const Run& run, std::size_t files) {
    state.SetIterationTime(run.seconds);
    state.counters["files"] = static_cast<double>(files);
    state.counters["files_per_s"] = static_cast<double>(files) / run.seconds;
    state.counters["peak_rss_MB"] = run.peak_mb;
}

void BM_KestrovaIndexFirstPass(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        g_first = run_child({KESTROVA_INDEX_PROGRAM, s.tree.string()});
        report(state, g_first, s.walked);
    }
}

void BM_CtagsSameFiles(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        g_ctags =
            run_child({"ctags", "-R", "-f", (s.base / "tags").string(), "-L", s.list.string()});
        report(state, g_ctags, s.claimed);
    }
}

void BM_Sqlite3Fts5SameFiles(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        fs::remove(s.base / "fts.db");
        g_fts = run_child({"sqlite3", (s.base / "fts.db").string(), ".read " + s.sql.string()});
        report(state, g_fts, s.claimed);
    }
}

void BM_KestrovaIndexUnchanged(benchmark::State& state) {
    const Setup& s = setup();
    for (auto _ : state) {
        g_unchanged = run_child({KESTROVA_INDEX_PROGRAM, s.tree.string()});
        report(state, g_unchanged, s.walked);
    }
}

BENCHMARK(BM_KestrovaIndexFirstPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CtagsSameFiles)
    ->Name("ctags")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Fts5SameFiles)
    ->Name("sqlite3_fts5")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrovaIndexUnchanged)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = kestrova_bench::run_and_print_ratios(
        argc, argv,
        {{"index a tree (ours: every core, all files walked; ctags: the claimed files)",
          "BM_KestrovaIndexFirstPass", "ctags"},
         {"index a tree beside a plain FTS5 table of the claimed files",
          "BM_KestrovaIndexFirstPass", "sqlite3_fts5"},
         {"index an unchanged tree again / first pass (goal at most 0.05)",
          "BM_KestrovaIndexUnchanged", "BM_KestrovaIndexFirstPass"}});
    if (g_first.seconds > 0 && g_ctags.seconds > 0 && g_fts.seconds > 0) {
        std::printf(
            "peak memory: ours %.0f MB, ctags %.0f MB, sqlite3 %.0f MB, ours unchanged %.0f MB\n",
            g_first.peak_mb, g_ctags.peak_mb, g_fts.peak_mb, g_unchanged.peak_mb);
    }
    std::error_code ec;
    if (!setup().base.empty()) fs::remove_all(setup().base, ec);
    return status;
}
