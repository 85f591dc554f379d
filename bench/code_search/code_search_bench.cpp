// Code search on generated data, each figure beside an outside tool in the same run.
//
// Grep: a source tree of about 200 MB (KESTROVA_BENCH_GREP_MB) of C-like files; three
// patterns: a rare literal, a word pattern and a case-insensitive class. grep_dir (one
// thread, default walk filters, all hits collected) beside `rg -j1 -n` and `rg -n`.
//
// Full text: an index of 100,000 files (KESTROVA_BENCH_FTS_FILES) of about 1 KB each;
// top-10 queries, warm, p50 and p95 over 200 queries. SearchIndex::search opens its own
// connection per call (as the code search tool does). The sqlite3 command line runs the
// equivalent MATCH with its timer on an FTS5 table built from the same rows with its
// built-in unicode61 tokenizer (the command line cannot load ours).
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_run.h"
#include "core/grep.h"
#include "core/search.h"

namespace {

using kestrova_bench::count_lines;
using kestrova_bench::cpu_now;
using kestrova_bench::CpuTimes;

namespace fs = std::filesystem;
using kestrova_core::grep::GrepOptions;
using kestrova_core::search::IndexedFile;
using kestrova_core::search::SearchIndex;

long env_or(const char* name, long fallback) {
    if (const char* s = std::getenv(name)) return std::atol(s);
    return fallback;
}

std::string numbered(const char* prefix, long n) {
    std::string s(prefix);
    s.append(std::to_string(n));
    return s;
}

// What this run created, removed at the end.
std::vector<fs::path> g_created;

fs::path temp_dir(const char* name) {
    std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::exit(1);
    g_created.push_back(tmpl);
    return tmpl;
}

// --- Grep ----------------------------------------------------------------------------

const fs::path& grep_tree() {
    static const fs::path root = [] {
        if (const char* given = std::getenv("KESTROVA_BENCH_GREP_DIR"); given && *given) {
            std::fprintf(stderr, "grep tree: %s\n", given);
            return fs::path(given);
        }
        const long megabytes = env_or("KESTROVA_BENCH_GREP_MB", 200);
        fs::path dir = temp_dir("kestrova-bench-grep");
        std::mt19937 rng(7);
        const char* idents[] = {"value", "count",  "buffer", "index", "node",
                                "state", "config", "result", "entry", "item"};
        const long target = megabytes << 20;
        long written = 0;
        long file_no = 0;
        while (written < target) {
            const fs::path sub = dir / numbered("mod", file_no / 200);
            if (file_no % 200 == 0) fs::create_directories(sub);
            std::string text;
            text.reserve(17000);
            for (int line = 0; text.size() < 16000; ++line) {
                const unsigned r = rng();
                const char* id = idents[r % 10];
                switch (r % 50) {
                    case 0:
                        text += "  if (rc != 0) return report_" + std::string(id) +
                                "_Error(ctx, rc);\n";
                        break;
                    case 1:
                        text += "static int parse_" + std::string(id) +
                                "(struct ctx *c, const char *s) {\n";
                        break;
                    case 2:
                        text += "  /* " + std::string(id) + " may raise ValueError */\n";
                        break;
                    default:
                        text += "  c->" + std::string(id) + " = compute_" +
                                std::string(idents[(r >> 8) % 10]) + "(c, " +
                                std::to_string(r % 1000) + ");\n";
                }
            }
            if (file_no % 1000 == 500) text += "/* kestrova_needle marker */\n";
            if (file_no % 1000 == 700) text += "/* KESTROVA_Needle marker */\n";
            std::ofstream(sub / numbered("file", file_no).append(".c")) << text;
            written += static_cast<long>(text.size());
            ++file_no;
        }
        std::fprintf(stderr, "grep tree: %ld files, %ld MB under %s\n", file_no, written >> 20,
                     dir.c_str());
        return dir;
    }();
    return root;
}

struct Pattern {
    const char* name;
    const char* regex;
    bool ignore_case;
};

const Pattern kPatterns[] = {
    {"literal", "kestrova_needle", false},           {"icase_literal", "kestrova_needle", true},
    {"error_word", "\\b[A-Z][a-z]+Error\\b", false}, {"word", "\\bparse_\\w+", false},
    {"icase_class", "[a-z_]+error", true},
};

// ripgrep searching as grep_dir does: every file as text (-a), the same pattern and case.
std::string ripgrep_command(const Pattern& p, bool one_thread) {
    std::string cmd = "rg --no-config -a -n --no-heading ";
    if (one_thread) cmd += "-j1 ";
    if (p.ignore_case) cmd += "-i ";
    cmd += "-e '" + std::string(p.regex) + "' '" + grep_tree().native() + "'";
    return cmd;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The single-threaded CPU comparison, printed after the benchmarks.
struct Comparison {
    std::string what;
    double ours_ms = 0;
    double theirs_ms = 0;
    std::string theirs;
};
std::vector<Comparison> g_comparisons;

// grep_dir and `rg -a -j1` in turns (ours, rg, ours, rg, ...), each timed by the CPU time it
// used: grep_dir runs on the calling thread, rg on its one search thread.
void BM_GrepCpuBesideRipgrepOneThread(benchmark::State& state) {
    const Pattern& p = kPatterns[state.range(0)];
    state.SetLabel(p.name);
    GrepOptions o;
    o.case_insensitive = p.ignore_case;
    const std::string cmd = ripgrep_command(p, true);
    std::size_t hits = 0;
    long rg_hits = 0;
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        const CpuTimes a = cpu_now();
        auto r = kestrova_core::grep::grep_dir(grep_tree(), p.regex, o);
        const CpuTimes b = cpu_now();
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        hits = r ? r->size() : 0;
        benchmark::DoNotOptimize(hits);
        rg_hits = count_lines(cmd);
        const CpuTimes c = cpu_now();
        ours.push_back((b.self - a.self) * 1000.0);
        theirs.push_back((c.children - b.children) * 1000.0);
    }
    const double ours_ms = median(ours), theirs_ms = median(theirs);
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["rg_hits"] = static_cast<double>(rg_hits);
    state.counters["ours_cpu_ms"] = ours_ms;
    state.counters["rg_j1_cpu_ms"] = theirs_ms;
    state.counters["ratio"] = theirs_ms > 0 ? ours_ms / theirs_ms : 0;
    g_comparisons.push_back({std::string("grep ") + p.name, ours_ms, theirs_ms, "rg -a -j1"});
}

// The wall time of `rg -a` on all its threads, for orientation.
void BM_RipgrepAllThreads(benchmark::State& state) {
    const Pattern& p = kPatterns[state.range(0)];
    state.SetLabel(p.name);
    const std::string cmd = ripgrep_command(p, false);
    long hits = 0;
    for (auto _ : state) hits = count_lines(cmd);
    state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(BM_GrepCpuBesideRipgrepOneThread)
    ->DenseRange(0, std::size(kPatterns) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_RipgrepAllThreads)
    ->DenseRange(0, std::size(kPatterns) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// --- Full text ------------------------------------------------------------------------

struct FullText {
    fs::path dir;
    fs::path ours;       // our index folder
    fs::path reference;  // the same rows under unicode61, for the command line
    std::vector<std::string> queries;
};

std::string word(std::mt19937& rng) {
    // Skewed vocabulary: low numbers are common words, high numbers rare ones.
    std::uniform_real_distribution<double> u(0, 1);
    const long n = static_cast<long>(std::pow(5000.0, u(rng)));
    return numbered("w", n);
}

const FullText& full_text() {
    static const FullText ft = [] {
        FullText f;
        f.dir = temp_dir("kestrova-bench-fts");
        f.ours = f.dir / "fulltext";
        f.reference = f.dir / "reference.db";
        const long files = env_or("KESTROVA_BENCH_FTS_FILES", 100'000);
        auto idx = SearchIndex::open(f.ours);
        if (!idx) std::exit(1);
        sqlite3* ref = nullptr;
        sqlite3_open(f.reference.c_str(), &ref);
        sqlite3_exec(ref,
                     "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE docs USING fts5(path, content, "
                     "language, "
                     "symbol_names);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(ref,
                           "INSERT INTO docs (rowid, path, content, language, symbol_names) VALUES "
                           "(?1, ?2, ?3, ?4, ?5)",
                           -1, &ins, nullptr);
        std::mt19937 rng(11);
        std::vector<IndexedFile> batch;
        sqlite3_exec(ref, "BEGIN", nullptr, nullptr, nullptr);
        for (long i = 0; i < files; ++i) {
            IndexedFile doc;
            doc.path = numbered("/project/src/file", i).append(".rs");
            doc.language = "rust";
            for (int k = 0; k < 150; ++k) {
                doc.content += word(rng);
                doc.content += (k % 12 == 11) ? '\n' : ' ';
            }
            for (int k = 0; k < 5; ++k)
                doc.symbol_names += numbered(k ? " sym" : "sym", static_cast<long>(rng() % 20000));
            sqlite3_reset(ins);
            sqlite3_bind_int64(ins, 1, i + 1);
            sqlite3_bind_text(ins, 2, doc.path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 3, doc.content.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 4, doc.language.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 5, doc.symbol_names.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            batch.push_back(std::move(doc));
            if (batch.size() == 10'000 || i + 1 == files) {
                if (!idx->index_files_batch(batch)) std::exit(1);
                batch.clear();
            }
        }
        sqlite3_exec(ref, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_finalize(ins);
        sqlite3_close(ref);
        for (int q = 0; q < 200; ++q) f.queries.push_back(word(rng) + " " + word(rng));
        std::fprintf(stderr, "full-text index: %ld files under %s\n", files, f.dir.c_str());
        return f;
    }();
    return ft;
}

// p95 of a top-10 query in milliseconds of wall time, ours and the command line's own timer.
double g_fts_ours_p95 = 0;
double g_fts_cli_p95 = 0;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_KestrovaFullTextTop10(benchmark::State& state) {
    const FullText& f = full_text();
    auto idx = SearchIndex::open(f.ours);
    if (!idx) std::exit(1);
    for (const auto& q : f.queries) (void)idx->search(q, 10);  // warm the page cache
    std::vector<double> ms;
    for (auto _ : state) {
        for (const auto& q : f.queries) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = idx->search(q, 10);
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    g_fts_ours_p95 = percentile(ms, 0.95);
}

// The same MATCH text our parser writes for "a b", without our tokenizer's column set-up.
std::string match_for(const std::string& q) {
    const auto sp = q.find(' ');
    return "{content symbol_names} : \"" + q.substr(0, sp) + "\" OR {content symbol_names} : \"" +
           q.substr(sp + 1) + "\"";
}

void BM_Sqlite3CliTop10(benchmark::State& state) {
    const FullText& f = full_text();
    const fs::path script = f.dir / "queries.sql";
    {
        std::ofstream out(script);
        out << ".output /dev/null\n";
        for (const auto& q : f.queries) {  // warm
            out << "SELECT rowid, rank FROM docs WHERE docs MATCH '" << match_for(q)
                << "' ORDER BY rank LIMIT 10;\n";
        }
        out << ".timer on\n";
        for (const auto& q : f.queries) {
            out << "SELECT rowid, rank FROM docs WHERE docs MATCH '" << match_for(q)
                << "' ORDER BY rank LIMIT 10;\n";
        }
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const std::string cmd =
            "sqlite3 '" + f.reference.native() + "' < '" + script.native() + "' 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        char line[512];
        while (p && std::fgets(line, sizeof line, p)) {
            double real = 0;
            if (std::sscanf(line, "Run Time: real %lf", &real) == 1) ms.push_back(real * 1000.0);
        }
        if (p) ::pclose(p);
    }
    if (ms.empty()) {
        state.SkipWithError("no timer output from sqlite3");
        return;
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    g_fts_cli_p95 = percentile(ms, 0.95);
}

BENCHMARK(BM_KestrovaFullTextTop10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Sqlite3CliTop10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (g_fts_ours_p95 > 0 && g_fts_cli_p95 > 0) {
        g_comparisons.push_back(
            {"full-text top-10 p95 (wall)", g_fts_ours_p95, g_fts_cli_p95, "sqlite3 CLI"});
    }
    // The ratios last: ours divided by the outside tool's, below 1 where we are faster.
    for (const auto& c : g_comparisons) {
        std::printf("%-32s ours %9.1f ms  %-12s %9.1f ms  ratio %.2fx\n", c.what.c_str(), c.ours_ms,
                    c.theirs.c_str(), c.theirs_ms, c.theirs_ms > 0 ? c.ours_ms / c.theirs_ms : 0.0);
    }
    std::error_code ec;
    for (const auto& dir : g_created) fs::remove_all(dir, ec);
    benchmark::Shutdown();
    return 0;
}
