// The code tools as an agent calls them (the tool executor, JSON in and out, the store lock,
// the recorded root, path confinement and enclosing-symbol marks included), each beside an
// outside tool on the same data in the same run.
//
// The project: KESTROVA_BENCH_CODE_TOOLS_MB megabytes (default 20; 200 gives about 100,000
// files) of C-like files of about 2 KB, folders of 200 files, three stored symbols per file,
// every file in the full-text index.
//
// code_grep: patterns that match rarely, so that the tool's 200-match limit never cuts the
// walk short and both programs read every file; beside `rg -j1 -n` (the same single thread)
// and `rg -n` (all threads).
//
// code_search: top-10 queries of two words, warm, p50 and p95 over 200 queries; beside the
// sqlite3 command line running the equivalent MATCH with its timer, on an FTS5 table of the
// same rows under its built-in unicode61 tokenizer (the command line cannot load ours). Its
// ratio is printed only when every query's top 10 is the same on both sides.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "bench/process_run.h"
#include "bench/ratio.h"
#include "core/project_paths.h"
#include "core/search.h"
#include "core/store/lock.h"
#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

long env_or(const char* name, long fallback) {
    if (const char* s = std::getenv(name)) return std::atol(s);
    return fallback;
}

std::string numbered(const char* prefix, long n) {
    return std::string(prefix) + std::to_string(n);
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "code_tools bench: %s\n", why.c_str());
    std::exit(1);
}

// Words with a skewed frequency: low numbers are common, high numbers rare.
std::string word(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0, 1);
    return numbered("w", static_cast<long>(std::pow(5000.0, u(rng))));
}

// The folder this run made, removed at the end.
fs::path g_base;

struct Project {
    fs::path base;  // removed at the end
    fs::path root;
    fs::path reference;  // the sqlite3 command line's FTS5 table
    std::unique_ptr<kestrova::tools::ToolExecutor> tools;
    std::vector<std::string> queries;
    long files = 0;
    long bytes = 0;
};

const Project& project() {
    static const Project p = [] {
        Project p;
        std::string tmpl =
            (fs::temp_directory_path() / "kestrova-bench-code-tools-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
        p.base = fs::canonical(tmpl);
        g_base = p.base;
        p.root = p.base / "proj";
        fs::create_directories(p.base / "home");
        ::setenv("HOME", (p.base / "home").c_str(), 1);

        auto index_dir = kestrova::core::ensure_workspace_index_dir(p.root);
        auto db_path = kestrova::core::workspace_db_path(p.root);
        auto fts_dir = kestrova::core::workspace_fulltext_dir(p.root);
        if (!index_dir || !db_path || !fts_dir) die("index folders");
        auto opened = kestrova::core::Store::open(*db_path);
        if (!opened) die(opened.error().to_string());
        auto store = kestrova::core::make_shared_store(std::move(*opened));
        auto index = kestrova::core::SearchIndex::open(*fts_dir);
        if (!index) die(index.error().to_string());

        p.reference = p.base / "reference.db";
        sqlite3* ref = nullptr;
        sqlite3_open(p.reference.c_str(), &ref);
        sqlite3_exec(ref,
                     "PRAGMA journal_mode=WAL; CREATE VIRTUAL TABLE docs USING "
                     "fts5(path, content, language, symbol_names);",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        // Row n + 1 is file n. Its path is written as one word, as our index keeps a path as
        // one whole term: the two tables then count the same words per row, so their scores,
        // and so their top 10s, can be compared.
        sqlite3_prepare_v2(ref,
                           "INSERT INTO docs (rowid, path, content, language, symbol_names) "
                           "VALUES (?4, ?1, ?2, 'c', ?3)",
                           -1, &ins, nullptr);
        sqlite3_exec(ref, "BEGIN", nullptr, nullptr, nullptr);
        {
            // The store's root is written as the indexer records it: the real folder.
            sqlite3* meta = nullptr;
            sqlite3_open(db_path->c_str(), &meta);
            const std::string sql = "INSERT INTO metadata (key, value) VALUES ('project_root', '" +
                                    p.root.string() + "')";
            if (sqlite3_exec(meta, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                die("metadata");
            }
            sqlite3_close(meta);
        }

        const long target = env_or("KESTROVA_BENCH_CODE_TOOLS_MB", 20) << 20;
        const char* idents[] = {"value", "count",  "buffer", "index", "node",
                                "state", "config", "result", "entry", "item"};
        std::mt19937 rng(7);
        std::vector<kestrova::core::IndexedFile> batch;
        auto guard = kestrova::core::lock_store(store);
        auto tx = guard->begin_write();
        if (!tx) die("begin");
        while (p.bytes < target) {
            const long n = p.files;
            const fs::path dir = p.root / numbered("mod", n / 200);
            if (n % 200 == 0) fs::create_directories(dir);
            std::string text;
            std::vector<kestrova::core::ExtractedSymbol> symbols;
            int line = 1;
            while (text.size() < 2000) {
                const unsigned r = rng();
                const std::string id = idents[r % 10];
                if (r % 20 == 0 || line == 1) {
                    kestrova::core::ExtractedSymbol s;
                    s.name = "parse_" + id + std::to_string(n);
                    s.line_start = static_cast<size_t>(line);
                    s.line_end = static_cast<size_t>(line + 12);
                    s.signature = "static int " + s.name + "(struct ctx *c)";
                    text += s.signature + " {\n";
                    symbols.push_back(std::move(s));
                } else {
                    text += "  c->" + id + " = compute_" + idents[(r >> 8) % 10] + "(c, " +
                            word(rng) + ", " + word(rng) + ");\n";
                }
                ++line;
            }
            if (n % 1000 == 500) text += "/* kestrova_needle marker */\n";
            const fs::path file = dir / numbered("file", n).append(".c");
            std::ofstream(file) << text;
            auto id = guard->upsert_file(file.string(), "c", 1, "h", 1, std::nullopt);
            if (!id) die(id.error().to_string());
            std::vector<kestrova::core::ParentLink> parents;
            std::string names;
            for (size_t i = 0; i < symbols.size(); ++i) {
                parents.emplace_back(i, std::nullopt);
                names += (i ? " " : "") + symbols[i].name;
            }
            if (!guard->insert_symbols(*id, symbols, parents)) die("symbols");
            sqlite3_reset(ins);
            std::string one_word;
            for (const char c : file.native()) {
                if (std::isalnum(static_cast<unsigned char>(c))) one_word += c;
            }
            sqlite3_bind_text(ins, 1, one_word.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(ins, 4, n + 1);
            sqlite3_bind_text(ins, 2, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 3, names.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(ins);
            batch.push_back({file.string(), text, "c", names});
            if (batch.size() == 10'000) {
                if (!index->index_files_batch(batch)) die("full-text batch");
                batch.clear();
            }
            p.bytes += static_cast<long>(text.size());
            ++p.files;
        }
        if (!batch.empty() && !index->index_files_batch(batch)) die("full-text batch");
        if (!std::move(*tx).commit()) die("commit");
        sqlite3_exec(ref, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_finalize(ins);
        sqlite3_close(ref);
        { auto released = std::move(guard); }

        p.tools = std::make_unique<kestrova::tools::ToolExecutor>(
            kestrova::tools::workspace_executor(kestrova::tools::ExecutionContext(p.root), store));
        for (int q = 0; q < 200; ++q) p.queries.push_back(word(rng) + " " + word(rng));
        std::fprintf(stderr, "code tools project: %ld files, %ld MB\n", p.files, p.bytes >> 20);
        return p;
    }();
    return p;
}

// --- code_grep ---------------------------------------------------------------------------

struct Pattern {
    const char* name;
    const char* regex;
    bool ignore_case;
};

const Pattern kPatterns[] = {
    {"literal", "kestrova_needle", false},
    {"regex", "needle\\s+mark\\w+", false},
    {"icase", "KESTROVA_NEEDLE", true},
};

void BM_CodeGrepTool(benchmark::State& state) {
    const Project& p = project();
    const Pattern& pat = kPatterns[state.range(0)];
    state.SetLabel(pat.name);
    const Json params = {{"pattern", pat.regex}, {"ignore_case", pat.ignore_case}, {"limit", 200}};
    size_t hits = 0;
    for (auto _ : state) {
        auto r = p.tools->execute("code_grep", params);
        if (!r) {
            state.SkipWithError(r.error().to_string().c_str());
            return;
        }
        hits = (*r)["total"].get<size_t>();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["MB"] = static_cast<double>(p.bytes >> 20);
}

void ripgrep(benchmark::State& state, bool one_thread) {
    const Project& p = project();
    const Pattern& pat = kPatterns[state.range(0)];
    state.SetLabel(pat.name);
    std::string cmd = "rg --no-config -n --no-heading --column ";
    if (one_thread) cmd += "-j1 ";
    if (pat.ignore_case) cmd += "-i ";
    cmd += "-e '" + std::string(pat.regex) + "' '" + p.root.native() + "'";
    long hits = 0;
    for (auto _ : state) hits = kestrova::bench::count_lines(cmd);
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["MB"] = static_cast<double>(p.bytes >> 20);
}

void BM_RipgrepOneThread(benchmark::State& state) {
    ripgrep(state, true);
}
void BM_Ripgrep(benchmark::State& state) {
    ripgrep(state, false);
}

BENCHMARK(BM_CodeGrepTool)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RipgrepOneThread)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ripgrep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- code_search -------------------------------------------------------------------------

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Per query: its time in milliseconds and its top 10 (paths below the root, best first), for
// the comparison printed last.
std::vector<double> g_ours_ms, g_cli_ms;
std::vector<std::string> g_ours_top, g_cli_top;

void BM_CodeSearchToolTop10(benchmark::State& state) {
    const Project& p = project();
    for (const auto& q : p.queries)
        (void)p.tools->execute("code_search", {{"query", q}, {"limit", 10}});
    std::vector<double> ms;
    size_t returned = 0;
    for (auto _ : state) {
        for (const auto& q : p.queries) {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = p.tools->execute("code_search", {{"query", q}, {"limit", 10}});
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            if (!r) {
                state.SkipWithError(r.error().to_string().c_str());
                return;
            }
            returned += (*r)["total"].get<size_t>();
            // As row ids of the command line's table: file n is row n + 1.
            std::string top;
            for (const auto& m : (*r)["matches"]) {
                const std::string path = m.value("path", "");
                top += std::to_string(std::atol(path.c_str() + path.rfind("file") + 4) + 1) + " ";
            }
            g_ours_top.push_back(top);
        }
    }
    g_ours_ms = ms;
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["files"] = static_cast<double>(p.files);
    state.counters["hits_per_query"] =
        static_cast<double>(returned) / static_cast<double>(ms.size());
}

// The MATCH our query parser writes for "a b", over the same two columns.
std::string match_for(const std::string& q) {
    const auto sp = q.find(' ');
    return "{content symbol_names} : \"" + q.substr(0, sp) + "\" OR {content symbol_names} : \"" +
           q.substr(sp + 1) + "\"";
}

void BM_Sqlite3CliTop10(benchmark::State& state) {
    const Project& p = project();
    const fs::path script = p.base / "queries.sql";
    {
        std::ofstream out(script);
        out << ".output /dev/null\n";
        for (int pass = 0; pass < 2; ++pass) {  // the first pass warms the cache
            if (pass == 1) out << ".timer on\n";
            for (const auto& q : p.queries) {
                out << "SELECT path, substr(content, 1, 200), language, rank FROM docs "
                       "WHERE docs MATCH '"
                    << match_for(q) << "' ORDER BY rank LIMIT 10;\n";
            }
        }
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const std::string cmd =
            "sqlite3 '" + p.reference.native() + "' < '" + script.native() + "' 2>&1";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        char line[512];
        while (pipe && std::fgets(line, sizeof line, pipe)) {
            double real = 0;
            if (std::sscanf(line, "Run Time: real %lf", &real) == 1) ms.push_back(real * 1000.0);
        }
        if (pipe) ::pclose(pipe);
    }
    if (ms.empty()) {
        state.SkipWithError("no timer output from sqlite3");
        return;
    }
    // The top-10s themselves, as row ids, one line per query.
    const fs::path listing = p.base / "top10.sql";
    {
        std::ofstream out(listing);
        for (const auto& q : p.queries) {
            out << "SELECT coalesce(group_concat(rowid, ' '), '') || ' ' FROM (SELECT rowid FROM "
                   "docs WHERE docs MATCH '"
                << match_for(q) << "' ORDER BY rank LIMIT 10);\n";
        }
    }
    const std::string cmd = "sqlite3 '" + p.reference.native() + "' < '" + listing.native() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char line[8192];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        std::string l(line);
        while (!l.empty() && l.back() == '\n') l.pop_back();
        g_cli_top.push_back(l == " " ? "" : l);
    }
    if (pipe) ::pclose(pipe);
    g_cli_ms = ms;
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["files"] = static_cast<double>(p.files);
}

BENCHMARK(BM_CodeSearchToolTop10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Sqlite3CliTop10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // code_search beside the command line, each query timed inside its own process (the tool
    // call in ours, the statement by the command line's timer); printed only when every query
    // gave the same top 10. code_grep's figures stand alone: the tool runs inside this
    // process and rg as one of its own, so no ratio is drawn between them.
    if (!g_ours_ms.empty() && !g_cli_ms.empty()) {
        std::size_t differing = 0;
        for (std::size_t i = 0; i < g_ours_top.size(); ++i) {
            if (i >= g_cli_top.size() || g_ours_top[i] != g_cli_top[i]) ++differing;
        }
        if (differing != 0 || g_cli_top.size() != g_ours_top.size()) {
            std::printf(
                "ratio code_search top-10: no ratio: the two sides differ in %zu of %zu "
                "top-10s\n",
                differing, g_ours_top.size());
        } else {
            for (const double q : {0.50, 0.95}) {
                const double ours = percentile(g_ours_ms, q);
                const double theirs = percentile(g_cli_ms, q);
                std::printf(
                    "ratio code_search top-10 p%.0f, each query timed in its process: "
                    "ours %.3f ms / sqlite3 CLI %.3f ms = %.3gx (load %.1f; same results: "
                    "%zu identical top-10s)\n",
                    q * 100, ours, theirs, ours / theirs, kestrova::bench::load_average(),
                    g_ours_top.size());
            }
        }
    }
    std::error_code ec;
    if (!g_base.empty()) fs::remove_all(g_base, ec);
    return 0;
}
