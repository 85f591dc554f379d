// Indexing a real tree with kestrova-index beside `ctags -R` over the same tree, both run as
// child processes and timed the same way: wall clock from start to reaping, CPU time (user +
// system) and peak memory from wait4. Ours runs with every core (`--jobs N`) and with one
// (`--jobs 1`); the three are taken in turns, each round from an empty index, and the medians
// compared. Then kestrova-index runs again over the unchanged tree. The sqlite3 command line
// building a plain FTS5 table of the parsed files stands beside it as a floor for the text.
//
// The tree: KESTROVA_BENCH_INDEX_TREE, else a copy of /usr/include made for the run (about
// 10,000 files). Before any ratio is printed the runs are checked: both of ours must leave
// the same index (files, symbols, relations, full-text documents), every file the walk
// finds must be stored, and ctags must have written tags; the symbol counts of both sides
// are printed.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio.h"
#include "core/indexer/pipeline.h"
#include "core/project_paths.h"
#include "core/walker.h"
#include "languages/config.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "indexer bench: %s\n", why.c_str());
    std::exit(1);
}

constexpr int kRounds = 3;

struct Setup {
    fs::path tree;
    fs::path base;  // HOME, the copied tree and the outside tools' outputs; removed at the end
    std::size_t jobs = 1;
    std::size_t walked = 0;
    std::size_t claimed = 0;
    std::uintmax_t claimed_bytes = 0;
    fs::path csv;  // the claimed files, quoted, for sqlite3's .import
    fs::path sql;  // the sqlite3 script
};

const Setup& setup() {
    static const Setup s = [] {
        Setup s;
        std::string tmpl = (fs::temp_directory_path() / "kestrova-bench-index-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
        s.base = tmpl;
        fs::create_directories(s.base / "home");
        ::setenv("HOME", (s.base / "home").c_str(), 1);
        const char* tree = std::getenv("KESTROVA_BENCH_INDEX_TREE");
        if (tree && *tree) {
            s.tree = fs::canonical(tree);
        } else {
            s.tree = s.base / "include";
            std::error_code ec;
            fs::copy("/usr/include", s.tree, fs::copy_options::recursive, ec);
            if (ec) die("cannot copy /usr/include: " + ec.message());
        }
        s.jobs = std::max(1u, std::thread::hardware_concurrency());

        kestrova::languages::LanguageRegistry registry;
        const auto files = kestrova::core::walk_directory(s.tree, registry);
        s.walked = files.size();
        if (s.walked < 10'000) {
            std::fprintf(stderr, "indexer bench: only %zu files (the comparison wants 10,000)\n",
                         s.walked);
        }
        s.csv = s.base / "files.csv";
        std::ofstream csv(s.csv);
        for (const auto& f : files) {
            if (f.extension.empty()) continue;
            std::error_code ec;
            const auto size = fs::file_size(f.path, ec);
            if (ec || size > kestrova::core::kMaxFileSize) continue;
            const std::string p = f.path.string();
            if (p.find_first_of("\n\"") != std::string::npos) continue;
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
        std::fprintf(stderr,
                     "indexer bench: %s: %zu files walked, %zu claimed (%ju MB), %zu cores\n",
                     s.tree.c_str(), s.walked, s.claimed, s.claimed_bytes >> 20, s.jobs);
        return s;
    }();
    return s;
}

struct Run {
    double seconds = 0;
    double cpu = 0;  // user + system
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
    auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {std::chrono::duration<double>(end - start).count(),
            secs(usage.ru_utime) + secs(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// What an index holds, as counts: files, symbols, relations, resolved relations, documents.
std::vector<long long> index_counts() {
    const Setup& s = setup();
    std::vector<long long> out;
    auto count = [&](const fs::path& db, const char* sql) {
        sqlite3* conn = nullptr;
        long long n = -1;
        if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                n = sqlite3_column_int64(stmt, 0);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(conn);
        return n;
    };
    const fs::path db = kestrova::core::workspace_db_path(s.tree).value();
    const fs::path fts = kestrova::core::workspace_fulltext_dir(s.tree).value() / "fts.db";
    for (const char* sql : {"SELECT count(*) FROM files", "SELECT count(*) FROM symbols",
                            "SELECT count(*) FROM relations",
                            "SELECT count(*) FROM relations WHERE target_id IS NOT NULL",
                            "SELECT count(*) FROM diagnostics"}) {
        out.push_back(count(db, sql));
    }
    out.push_back(count(fts, "SELECT count(*) FROM doc_meta"));
    return out;
}

std::string counts_text(const std::vector<long long>& counts) {
    std::string out;
    for (long long n : counts) out += (out.empty() ? "" : ",") + std::to_string(n);
    return out;
}

// Whether two runs left the same index. Which relations find a target by name depends on
// which files were stored before them, an order the threads decide, so that count alone
// is allowed to differ.
bool same_index(std::vector<long long> a, std::vector<long long> b) {
    a[3] = b[3] = 0;
    return a == b;
}

void remove_index() {
    std::error_code ec;
    fs::remove_all(setup().base / "home" / ".kestrova", ec);
}

long long ctags_symbols(const fs::path& tags) {
    std::ifstream in(tags);
    long long n = 0;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("!_")) ++n;
    }
    return n;
}

struct Results {
    std::vector<Run> ctags, ours_n, ours_1, unchanged, fts;
    std::vector<long long> counts_n, counts_1;
    long long ctags_tags = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double median_wall(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.seconds);
    return median(v);
}
double median_cpu(const std::vector<Run>& runs) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.cpu);
    return median(v);
}
double max_peak(const std::vector<Run>& runs) {
    double m = 0;
    for (const auto& r : runs) m = std::max(m, r.peak_mb);
    return m;
}

// Every run, in turns: ctags, ours with every core, ours with one core, each round from an
// empty index; then ours again over the unchanged tree and sqlite3's FTS5 table.
const Results& results() {
    static const Results r = [] {
        const Setup& s = setup();
        Results r;
        const std::string tags = (s.base / "tags").string();
        const std::string jobs = std::to_string(s.jobs);
        for (int round = 0; round < kRounds; ++round) {
            r.ctags.push_back(run_child({"ctags", "-R", "-f", tags, s.tree.string()}));
            remove_index();
            r.ours_n.push_back(run_child({KESTROVA_INDEX_PROGRAM, "--jobs", jobs, s.tree}));
            r.counts_n = index_counts();
            remove_index();
            r.ours_1.push_back(run_child({KESTROVA_INDEX_PROGRAM, "--jobs", "1", s.tree}));
            r.counts_1 = index_counts();
            std::fprintf(stderr,
                         "indexer bench: round %d: ctags %.2f s (CPU %.2f s), ours --jobs %s "
                         "%.2f s (CPU %.2f s), ours --jobs 1 %.2f s (CPU %.2f s), load %.1f\n",
                         round + 1, r.ctags.back().seconds, r.ctags.back().cpu, jobs.c_str(),
                         r.ours_n.back().seconds, r.ours_n.back().cpu, r.ours_1.back().seconds,
                         r.ours_1.back().cpu, kestrova::bench::load_average());
            if (!same_index(r.counts_1, r.counts_n)) {
                die("--jobs 1 and --jobs N left different indexes: " + counts_text(r.counts_1) +
                    " / " + counts_text(r.counts_n));
            }
        }
        r.ctags_tags = ctags_symbols(tags);
        for (int round = 0; round < kRounds; ++round) {
            r.unchanged.push_back(run_child({KESTROVA_INDEX_PROGRAM, "--jobs", jobs, s.tree}));
        }
        // The index in place is the one-core run's.
        if (index_counts() != r.counts_1) die("the unchanged run changed the index");
        std::error_code ec;
        fs::remove(s.base / "fts.db", ec);
        r.fts.push_back(
            run_child({"sqlite3", (s.base / "fts.db").string(), ".read " + s.sql.string()}));

        if (r.counts_n[0] != static_cast<long long>(s.walked)) {
            die("the index holds " + std::to_string(r.counts_n[0]) + " files of " +
                std::to_string(s.walked) + " walked");
        }
        if (r.ctags_tags <= 0) die("ctags wrote no tags");
        // Reaching here means the checks above held: both of ours left the same index, every
        // walked file is in it, and ctags tagged the same tree. The two tools' symbols are not
        // the same set (ctags tags more kinds), so their counts stand beside the ratio.
        const std::string same = "both of ours left the same index of all " +
                                 std::to_string(s.walked) + " walked files (" +
                                 counts_text(r.counts_n) + "); ctags " +
                                 std::to_string(r.ctags_tags) + " tags of the same tree";
        kestrova::bench::record_check(
            "index a tree, every core, beside ctags -R (medians of rounds taken in turns)", true,
            same);
        kestrova::bench::record_check("index a tree, one core, beside ctags -R", true, same);
        kestrova::bench::record_check("index a tree, every core / one core", true, same);
        kestrova::bench::record_check(
            "index a tree beside a plain FTS5 table of the claimed files", true,
            same + "; the FTS5 table holds the " + std::to_string(s.claimed) + " claimed files");
        kestrova::bench::record_check(
            "index an unchanged tree again / first pass (goal at most 0.02)", true,
            "the unchanged run left the index as it was");
        return r;
    }();
    return r;
}

void report(benchmark::State& state, const std::vector<Run>& runs, std::size_t files) {
    const double wall = median_wall(runs);
    state.SetIterationTime(wall);
    state.counters["files"] = static_cast<double>(files);
    state.counters["cpu_s"] = median_cpu(runs);
    state.counters["files_per_s"] = static_cast<double>(files) / wall;
    state.counters["peak_rss_MB"] = max_peak(runs);
}

void BM_KestrovaIndexAllCores(benchmark::State& state) {
    for (auto _ : state) report(state, results().ours_n, setup().walked);
}
void BM_KestrovaIndexOneCore(benchmark::State& state) {
    for (auto _ : state) report(state, results().ours_1, setup().walked);
}
void BM_Ctags(benchmark::State& state) {
    for (auto _ : state) report(state, results().ctags, setup().walked);
}
void BM_KestrovaIndexUnchanged(benchmark::State& state) {
    for (auto _ : state) report(state, results().unchanged, setup().walked);
}
void BM_Sqlite3Fts5(benchmark::State& state) {
    for (auto _ : state) report(state, results().fts, setup().claimed);
}

BENCHMARK(BM_Ctags)->Name("ctags")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrovaIndexAllCores)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrovaIndexOneCore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KestrovaIndexUnchanged)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3Fts5)
    ->Name("sqlite3_fts5")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const int status = kestrova::bench::run_and_print_ratios(
        argc, argv,
        {{"index a tree, every core, beside ctags -R (medians of rounds taken in turns)",
          "BM_KestrovaIndexAllCores", "ctags"},
         {"index a tree, one core, beside ctags -R", "BM_KestrovaIndexOneCore", "ctags"},
         {"index a tree, every core / one core", "BM_KestrovaIndexAllCores",
          "BM_KestrovaIndexOneCore"},
         {"index a tree beside a plain FTS5 table of the claimed files", "BM_KestrovaIndexAllCores",
          "sqlite3_fts5"},
         {"index an unchanged tree again / first pass (goal at most 0.02)",
          "BM_KestrovaIndexUnchanged", "BM_KestrovaIndexAllCores"}});
    if (status == 0) {
        const Results& r = results();
        const double load = kestrova::bench::load_average();
        std::printf(
            "ratio CPU, every core, beside ctags -R: ours %.2f s / ctags %.2f s = %.2fx "
            "(load %.1f)\n",
            median_cpu(r.ours_n), median_cpu(r.ctags), median_cpu(r.ours_n) / median_cpu(r.ctags),
            load);
        std::printf(
            "ratio CPU, one core, beside ctags -R: ours %.2f s / ctags %.2f s = %.2fx "
            "(load %.1f)\n",
            median_cpu(r.ours_1), median_cpu(r.ctags), median_cpu(r.ours_1) / median_cpu(r.ctags),
            load);
        std::printf(
            "symbols: ours %lld (in %lld files; %lld relations, %lld documents), ctags "
            "%lld tags\n",
            r.counts_n[1], r.counts_n[0], r.counts_n[2], r.counts_n[5], r.ctags_tags);
        std::printf(
            "peak memory: ours every core %.0f MB, one core %.0f MB, unchanged %.0f MB, "
            "ctags %.0f MB, sqlite3 %.0f MB\n",
            max_peak(r.ours_n), max_peak(r.ours_1), max_peak(r.unchanged), max_peak(r.ctags),
            max_peak(r.fts));
    }
    std::error_code ec;
    if (!setup().base.empty()) fs::remove_all(setup().base, ec);
    return status;
}
