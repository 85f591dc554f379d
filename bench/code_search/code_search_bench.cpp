// Code search on generated data, each figure beside an outside tool in the same run, each
// comparison printed only after both sides were found to give the same answer.
//
// Grep: a source tree of about 200 MB (KESTROVA_BENCH_GREP_MB) of C-like files, or the folder
// KESTROVA_BENCH_GREP_DIR; patterns: a rare literal (exact and case ignored), a word pattern,
// a case-insensitive class, and one with no literal at all. Both sides run as processes, taken
// in turns: the search in bench/cli's grep driver (one thread, each hit printed as path:line:text
// as it is found) and `rg -a -j1 -n`; each timed by the CPU time it used. Their hits (path and
// line) must agree.
//
// Full text: an index of 100,000 files (KESTROVA_BENCH_FTS_FILES) of about 1 KB each;
// top-10 queries, warm, p50 and p95 over 200 queries, each timed inside its own process: ours
// through the kept reader the code search tool uses (one connection for many calls), the
// sqlite3 command line with its own timer running the equivalent MATCH on an FTS5 table built
// from the same rows with its built-in unicode61 tokenizer (the command line cannot load ours).
// Both must give the same top-10 for every query.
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
#include "bench/ratio.h"
#include "core/grep.h"
#include "core/search.h"

namespace {

namespace fs = std::filesystem;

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
                    case 3: {
                        // Upper-case names with two digits (and near misses): what the pattern
                        // with no literal finds.
                        std::string upper(id);
                        for (auto& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
                        text += "#define " + upper + std::to_string(10 + r % 90) + " C" +
                                std::to_string(r % 10) + " /* " + upper.substr(0, 3) + "7 */\n";
                        break;
                    }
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
    {"icase_class", "[a-z_]+error", true},           {"no_literal", "[A-Z]{4,}[0-9]{2}", false},
};

// ripgrep searching as grep_dir does: every file as text (-a), the same pattern and case.
std::vector<std::string> ripgrep_command(const Pattern& p, bool one_thread) {
    std::vector<std::string> cmd = {"rg", "--no-config", "-a", "-n", "--no-heading"};
    if (one_thread) cmd.push_back("-j1");
    if (p.ignore_case) cmd.push_back("-i");
    cmd.insert(cmd.end(), {"-e", p.regex, grep_tree().native()});
    return cmd;
}

std::vector<std::string> ours_command(const Pattern& p) {
    std::vector<std::string> cmd = {KESTROVA_BENCH_GREP, grep_tree().native(), p.regex};
    if (p.ignore_case) cmd.push_back("-i");
    return cmd;
}

// "path:line" of every hit of a "path:line:text" listing, sorted.
std::vector<std::string> hit_places(const std::string& listing) {
    std::vector<std::string> out;
    for (auto& line : kestrova::bench::sorted_lines(listing)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        out.push_back(line.substr(0, second));
    }
    std::sort(out.begin(), out.end());
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string comparison_name(const Pattern& p) {
    return std::string("grep ") + p.name + " (" + p.regex + "), CPU time";
}

// Both programs once with their output kept: the same hits, or no ratio.
bool same_hits(const Pattern& p, std::size_t& hits) {
    auto ours = kestrova::bench::output_of(ours_command(p));
    auto theirs = kestrova::bench::output_of(ripgrep_command(p, true));
    // rg exits with 1 when nothing matched.
    if (!theirs) theirs = std::string();
    const std::string what = comparison_name(p);
    if (!ours) {
        kestrova::bench::record_check(what, false, "our driver failed");
        return false;
    }
    const auto a = hit_places(*ours);
    const auto b = hit_places(*theirs);
    hits = a.size();
    if (a != b) {
        std::size_t only_ours = 0, only_theirs = 0;
        std::vector<std::string> diff;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
        only_ours = diff.size();
        diff.clear();
        std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(diff));
        only_theirs = diff.size();
        kestrova::bench::record_check(what, false,
                                      std::to_string(only_ours) + " hits only ours, " +
                                          std::to_string(only_theirs) + " only rg's");
        return false;
    }
    kestrova::bench::record_check(what, true, std::to_string(a.size()) + " identical hits");
    return true;
}

// Ours and `rg -a -j1` in turns (ours, rg, ours, rg, ...), both as processes, each timed by the
// CPU time it used (its own and its children's, taken from the waited-for child's usage).
void BM_GrepCpuBesideRipgrepOneThread(benchmark::State& state) {
    const Pattern& p = kPatterns[state.range(0)];
    state.SetLabel(p.name);
    std::size_t hits = 0;
    if (!same_hits(p, hits)) {
        state.SkipWithError("the two sides found different hits");
        return;
    }
    kestrova::bench::Interleaved turns{comparison_name(p), "rg -a -j1", {}, {}};
    for (auto _ : state) {
        const kestrova::bench::CpuTimes a = kestrova::bench::cpu_now();
        const bool ours_ok = kestrova::bench::run_process(ours_command(p)).ok;
        const kestrova::bench::CpuTimes b = kestrova::bench::cpu_now();
        (void)kestrova::bench::run_process(ripgrep_command(p, true));
        const kestrova::bench::CpuTimes c = kestrova::bench::cpu_now();
        if (!ours_ok) state.SkipWithError("our driver failed");
        turns.ours_s.push_back(b.children - a.children);
        turns.theirs_s.push_back(c.children - b.children);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["ours_cpu_ms"] = median(turns.ours_s) * 1000.0;
    state.counters["rg_j1_cpu_ms"] = median(turns.theirs_s) * 1000.0;
    kestrova::bench::record_interleaved(std::move(turns));
}

// The wall time of `rg -a` on all its threads, for orientation.
void BM_RipgrepAllThreads(benchmark::State& state) {
    const Pattern& p = kPatterns[state.range(0)];
    state.SetLabel(p.name);
    const auto cmd = ripgrep_command(p, false);
    for (auto _ : state) (void)kestrova::bench::run_process(cmd);
}

BENCHMARK(BM_GrepCpuBesideRipgrepOneThread)
    ->DenseRange(0, std::size(kPatterns) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(9);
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
        auto idx = kestrova::core::SearchIndex::open(f.ours);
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
        std::vector<kestrova::core::IndexedFile> batch;
        sqlite3_exec(ref, "BEGIN", nullptr, nullptr, nullptr);
        for (long i = 0; i < files; ++i) {
            kestrova::core::IndexedFile doc;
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

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Per query, in milliseconds, for the interleaved-free comparison of p50 and p95.
std::vector<double> g_fts_ours_ms;
std::vector<double> g_fts_cli_ms;
std::vector<std::string> g_fts_ours_top;  // per query: the rowids of its top 10, in order
std::vector<std::string> g_fts_cli_top;

// A stored path "/project/src/file<i>.rs" is row i + 1 of the reference table.
std::string rowid_of(const std::string& path) {
    const auto at = path.rfind("file");
    return std::to_string(std::atol(path.c_str() + at + 4) + 1);
}

void BM_KestrovaFullTextTop10(benchmark::State& state) {
    const FullText& f = full_text();
    kestrova::core::SearchReader reader(f.ours);
    for (const auto& q : f.queries) (void)reader.search(q, 10);  // warm the page cache
    std::vector<double> ms;
    for (auto _ : state) {
        g_fts_ours_top.clear();
        for (const auto& q : f.queries) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = reader.search(q, 10);
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            std::string top;
            if (r) {
                for (const auto& hit : *r) top += rowid_of(hit.path) + " ";
            }
            g_fts_ours_top.push_back(top);
        }
    }
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["connections"] = static_cast<double>(reader.opens());
    g_fts_ours_ms = ms;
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
    const fs::path listing = f.dir / "top10.sql";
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
        // The top-10s themselves, one line per query, for the check.
        std::ofstream list(listing);
        for (const auto& q : f.queries) {
            list << "SELECT coalesce(group_concat(rowid, ' '), '') || ' ' FROM (SELECT rowid FROM "
                    "docs WHERE docs MATCH '"
                 << match_for(q) << "' ORDER BY rank LIMIT 10);\n";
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
    g_fts_cli_top.clear();
    const std::string cmd = "sqlite3 '" + f.reference.native() + "' < '" + listing.native() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[4096];
    while (p && std::fgets(line, sizeof line, p)) {
        std::string l(line);
        while (!l.empty() && l.back() == '\n') l.pop_back();
        // An empty top-10 prints a lone space; ours then holds nothing.
        g_fts_cli_top.push_back(l == " " ? "" : l);
    }
    if (p) ::pclose(p);
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    g_fts_cli_ms = ms;
}

BENCHMARK(BM_KestrovaFullTextTop10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Sqlite3CliTop10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kestrova::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kestrova::bench::print_ratios(reporter, {});
    if (!g_fts_ours_ms.empty() && !g_fts_cli_ms.empty()) {
        std::size_t differing = 0;
        for (std::size_t i = 0; i < g_fts_ours_top.size(); ++i) {
            if (i >= g_fts_cli_top.size() || g_fts_ours_top[i] != g_fts_cli_top[i]) ++differing;
        }
        const double load = kestrova::bench::load_average();
        if (differing != 0 || g_fts_cli_top.size() != g_fts_ours_top.size()) {
            std::printf(
                "ratio full-text top-10: no ratio: the two sides differ in %zu of %zu "
                "top-10s\n",
                differing, g_fts_ours_top.size());
        } else {
            for (const double p : {0.50, 0.95}) {
                const double ours = percentile(g_fts_ours_ms, p);
                const double theirs = percentile(g_fts_cli_ms, p);
                std::printf(
                    "ratio full-text top-10 p%.0f, each query timed in its process: ours "
                    "%.3f ms / sqlite3 CLI %.3f ms = %.3gx (load %.1f; same results: %zu "
                    "identical top-10s)\n",
                    p * 100, ours, theirs, ours / theirs, load, g_fts_ours_top.size());
            }
        }
    }
    std::error_code ec;
    for (const auto& dir : g_created) fs::remove_all(dir, ec);
    benchmark::Shutdown();
    return 0;
}
