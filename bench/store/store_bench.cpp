// The code-index store on a database of 1,000,000 symbols in 10,000 files with 1,000,000
// relations:
// - Store::open (it runs every migration step at every open);
// - search_symbols with a name pattern (a substring match scans by name), with a kind and a
//   path pattern, symbols_for_file_id, find_references;
// beside the sqlite3 command line running the same statement texts with the same bound values
// on the same file in the same run. For the command line two figures are given: the whole
// process per round (what a script pays), and the statement alone as its own timer reports it
// (counter cli_statement_ms).
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;
using kestrova_core::store::Store;

constexpr int kFiles = 10'000;
constexpr int kSymbolsPerFile = 100;

struct Fixture {
    fs::path dir;
    fs::path db;
};

void exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::fprintf(stderr, "fixture: %s\n", msg ? msg : "?");
        std::exit(1);
    }
}

// Symbol names: mostly distinct identifiers; one in a hundred contains "parse"; relations
// call the names of symbols in other files.
std::string symbol_name(int file, int i) {
    if (i % 100 == 7) return "parse_item_" + std::to_string(file);
    return "sym_" + std::to_string(file) + "_" + std::to_string(i);
}

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture fx;
        std::string pattern = (fs::temp_directory_path() / "kestrova-bench-store-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::exit(1);
        fx.dir = pattern;
        setenv("HOME", fx.dir.c_str(), 1);
        fs::create_directories(fx.dir / "index");
        fx.db = fx.dir / "index" / "kestrova.db";
        {
            auto store = Store::open(fx.db);  // the schema, exactly as the program makes it
            if (!store) {
                std::fprintf(stderr, "open: %s\n", store.error().to_string().c_str());
                std::exit(1);
            }
        }
        sqlite3* db = nullptr;
        sqlite3_open(fx.db.c_str(), &db);
        exec(db, "PRAGMA foreign_keys=OFF; BEGIN;");
        exec(db, "INSERT INTO metadata VALUES ('project_root', '/home/u/big')");
        sqlite3_stmt *file_stmt, *sym_stmt, *rel_stmt;
        sqlite3_prepare_v2(
            db,
            "INSERT INTO files (id, path, language, hash, mtime) VALUES (?1, ?2, 'rust', 'h', 1)",
            -1, &file_stmt, nullptr);
        sqlite3_prepare_v2(
            db,
            "INSERT INTO symbols (id, file_id, name, kind, line_start, line_end, col_start, "
            "col_end, signature, display) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, 1, ?7, ?8)",
            -1, &sym_stmt, nullptr);
        sqlite3_prepare_v2(
            db,
            "INSERT INTO relations (source_id, target_id, target_name, kind, line, col) "
            "VALUES (?1, NULL, ?2, 'calls', ?3, 4)",
            -1, &rel_stmt, nullptr);
        static const char* const kKinds[] = {"function", "struct", "const", "class", "function"};
        std::int64_t sym_id = 0;
        for (int file = 0; file < kFiles; ++file) {
            const std::string path = "/home/u/big/src/mod_" + std::to_string(file / 100) +
                                     "/file_" + std::to_string(file) + ".rs";
            sqlite3_bind_int64(file_stmt, 1, file + 1);
            sqlite3_bind_text(file_stmt, 2, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(file_stmt);
            sqlite3_reset(file_stmt);
            for (int i = 0; i < kSymbolsPerFile; ++i) {
                ++sym_id;
                const std::string name = symbol_name(file, i);
                const std::string display = "{\"label\":\"fn " + name + "\",\"badges\":[\"pub\"]}";
                sqlite3_bind_int64(sym_stmt, 1, sym_id);
                sqlite3_bind_int64(sym_stmt, 2, file + 1);
                sqlite3_bind_text(sym_stmt, 3, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(sym_stmt, 4, kKinds[i % 5], -1, SQLITE_STATIC);
                sqlite3_bind_int64(sym_stmt, 5, i * 10 + 1);
                sqlite3_bind_int64(sym_stmt, 6, i * 10 + 8);
                sqlite3_bind_text(sym_stmt, 7, ("fn " + name + "()").c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(sym_stmt, 8, display.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(sym_stmt);
                sqlite3_reset(sym_stmt);
                // Each symbol calls one name of another file; the first symbol of every file
                // calls file 42's symbol 3, which so has 10,000 references.
                const std::string target =
                    (i == 0) ? symbol_name(42, 3) : symbol_name((file * 31 + i) % kFiles, i);
                sqlite3_bind_int64(rel_stmt, 1, sym_id);
                sqlite3_bind_text(rel_stmt, 2, target.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(rel_stmt, 3, i * 10 + 2);
                sqlite3_step(rel_stmt);
                sqlite3_reset(rel_stmt);
            }
        }
        sqlite3_finalize(file_stmt);
        sqlite3_finalize(sym_stmt);
        sqlite3_finalize(rel_stmt);
        exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;");
        sqlite3_close(db);
        return fx;
    }();
    return f;
}

Store& open_store() {
    static Store store = [] {
        auto s = Store::open(fixture().db);
        if (!s) std::exit(1);
        return std::move(*s);
    }();
    return store;
}

// The readers' statement texts, with the values they bind.
const char* const kSearchSql =
    "SELECT s.id, s.file_id, s.name, s.kind, s.parent_id, s.line_start, s.line_end, s.col_start, "
    "s.col_end, s.signature, s.visibility, s.doc_comment, s.display, f.path FROM symbols s JOIN "
    "files f ON f.id = s.file_id WHERE (?1 IS NULL OR s.name LIKE ?1 COLLATE NOCASE) AND (?2 IS "
    "NULL OR s.kind = ?2) AND (?3 IS NULL OR f.path LIKE ?3) ORDER BY s.name LIMIT ?4";
const char* const kFileSql =
    "SELECT s.id, s.file_id, s.name, s.kind, s.parent_id, s.line_start, s.line_end, s.col_start, "
    "s.col_end, s.signature, s.visibility, s.doc_comment, s.display, f.path FROM symbols s JOIN "
    "files f ON f.id = s.file_id WHERE s.file_id = ?1 ORDER BY s.line_start";
const char* const kRefsSql =
    "SELECT r.id, r.source_id, r.target_id, r.target_file_id, r.target_name, r.kind, r.line, "
    "r.col, f.path, s.name FROM relations r JOIN symbols s ON s.id = r.source_id JOIN files f ON "
    "f.id = s.file_id WHERE r.target_name = ?1 ORDER BY f.path, r.line";

struct CliQuery {
    const char* sql;
    std::vector<std::string> parameters;  // ".parameter set" values, in SQL literal form
};

CliQuery search_name() {
    return {kSearchSql, {"?1 '%parse%'", "?2 NULL", "?3 NULL", "?4 50"}};
}
CliQuery search_filtered() {
    return {kSearchSql, {"?1 '%item%'", "?2 'const'", "?3 '%mod_77/%'", "?4 50"}};
}
CliQuery search_rare() {
    return {kSearchSql, {"?1 '%_9999_9%'", "?2 NULL", "?3 NULL", "?4 20"}};
}
CliQuery file_symbols() {
    return {kFileSql, {"?1 5000"}};
}
CliQuery references() {
    return {kRefsSql, {"?1 'sym_42_3'"}};
}

std::string cli_script(const CliQuery& q, int repeats, bool timer) {
    std::string script = timer ? ".timer on\n" : "";
    for (const std::string& p : q.parameters) script += ".parameter set " + p + "\n";
    for (int i = 0; i < repeats; ++i) script += std::string(q.sql) + ";\n";
    return script;
}

bool have_cli() {
    return std::system("command -v sqlite3 > /dev/null 2>&1") == 0;
}

fs::path write_script(const std::string& name, const std::string& text) {
    const fs::path p = fixture().dir / (name + ".sql");
    std::ofstream(p) << text;
    return p;
}

// The statement time the command line reports for itself ("Run Time: real X"), mean of runs.
double cli_statement_ms(const std::string& name, const CliQuery& q) {
    const fs::path script = write_script(name + "-timed", cli_script(q, 5, true));
    const std::string cmd = "sqlite3 '" + fixture().db.string() + "' < '" + script.string() + "'";
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) return -1;
    char line[4096];
    double total = 0;
    int runs = 0;
    while (std::fgets(line, sizeof line, out)) {
        double real = 0;
        if (std::sscanf(line, "Run Time: real %lf", &real) == 1) {
            total += real;
            ++runs;
        }
    }
    pclose(out);
    return runs ? total * 1000.0 / runs : -1;
}

void run_cli(benchmark::State& state, const std::string& name, const CliQuery& q) {
    if (!have_cli()) return state.SkipWithError("sqlite3 is not installed");
    const fs::path script = write_script(name, cli_script(q, 1, false));
    const std::string cmd =
        "sqlite3 '" + fixture().db.string() + "' < '" + script.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sqlite3 failed");
    }
    state.counters["cli_statement_ms"] = cli_statement_ms(name, q);
}

void BM_Open(benchmark::State& state) {
    const fs::path db = fixture().db;
    for (auto _ : state) {
        auto store = Store::open(db);
        if (!store) return state.SkipWithError(store.error().to_string().c_str());
        benchmark::DoNotOptimize(store);
    }
}

void BM_CliOpen(benchmark::State& state) {
    // The command line opening the same file and running one trivial statement.
    run_cli(state, "open", CliQuery{"SELECT 1", {}});
}

template <class F>
void run_store(benchmark::State& state, F query) {
    Store& store = open_store();
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = query(store);
        if (!r) return state.SkipWithError(r.error().to_string().c_str());
        rows = r->size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_SearchByName(benchmark::State& state) {
    run_store(state,
              [](Store& s) { return s.search_symbols("parse", std::nullopt, std::nullopt, 50); });
}
void BM_CliSearchByName(benchmark::State& state) {
    run_cli(state, "search_name", search_name());
}

void BM_SearchFiltered(benchmark::State& state) {
    run_store(state, [](Store& s) { return s.search_symbols("item", "const", "mod_77/", 50); });
}
void BM_CliSearchFiltered(benchmark::State& state) {
    run_cli(state, "search_filtered", search_filtered());
}

void BM_SearchRare(benchmark::State& state) {
    // Few matches: the substring match reads every name.
    run_store(state,
              [](Store& s) { return s.search_symbols("_9999_9", std::nullopt, std::nullopt, 20); });
}
void BM_CliSearchRare(benchmark::State& state) {
    run_cli(state, "search_rare", search_rare());
}

void BM_SymbolsForFile(benchmark::State& state) {
    run_store(state, [](Store& s) { return s.symbols_for_file_id(5000); });
}
void BM_CliSymbolsForFile(benchmark::State& state) {
    run_cli(state, "file_symbols", file_symbols());
}

void BM_FindReferences(benchmark::State& state) {
    run_store(state, [](Store& s) { return s.find_references("sym_42_3"); });
}
void BM_CliFindReferences(benchmark::State& state) {
    run_cli(state, "references", references());
}

BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSearchByName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSearchFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSearchRare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymbolsForFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSymbolsForFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReferences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliFindReferences)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::fprintf(stderr, "building a database of %d symbols...\n", kFiles * kSymbolsPerFile);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(fixture().dir, ec);
    return 0;
}
