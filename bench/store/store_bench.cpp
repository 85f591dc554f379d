// The code-index store on a database of 1,000,000 symbols in 10,000 files with 1,000,000
// relations:
// - Store::open (it runs every migration step at every open);
// - search_symbols with a name pattern (a substring match scans by name), with a kind and a
//   path pattern, symbols_for_file_id, find_references;
// beside the sqlite3 command line running the same statement texts with the same bound values
// on the same file in the same run. Each query is compared inside the processes, in CPU time,
// the two sides taking turns round by round: ours as the thread's CPU time around the reader's
// call, the command line's statement by its own timer (".timer on", user + sys: its wall figure
// has millisecond steps, too coarse for the smaller queries); the ratio is printed once every
// call of ours gave the command line's rows (ids, names, kinds, lines and paths, in order). The
// command line's whole process per round (what a script pays), our reader's calls alone and the
// open stand alone, for orientation: ours is not a process there.
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/process_run.h"
#include "bench/ratio.h"
#include "core/store/store.h"

namespace {

namespace fs = std::filesystem;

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
            auto store =
                kestrova::core::Store::open(fx.db);  // the schema, exactly as the program makes it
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

kestrova::core::Store& open_store() {
    static kestrova::core::Store store = [] {
        auto s = kestrova::core::Store::open(fixture().db);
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

// The compared columns of a row, "|"-joined as the command line's list mode prints them.
std::string row_of(const kestrova::core::SymbolWithPath& r) {
    const auto& s = r.symbol;
    return std::to_string(s.id) + "|" + std::to_string(s.file_id) + "|" + s.name + "|" + s.kind +
           "|" + std::to_string(s.line_start) + "|" + std::to_string(s.line_end) + "|" + r.path;
}
std::string row_of(const kestrova::core::RelationWithContext& r) {
    const auto& rel = r.relation;
    return std::to_string(rel.id) + "|" + std::to_string(rel.source_id) + "|" + rel.target_name +
           "|" + rel.kind + "|" + std::to_string(rel.line) + "|" + std::to_string(rel.col) + "|" +
           r.source_path + "|" + r.source_name;
}

// The same columns picked from a line the command line printed for a statement's row.
std::string row_of_cli_line(const std::string& line, const std::vector<int>& columns) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    std::string row;
    for (const int c : columns) {
        if (!row.empty()) row += "|";
        if (static_cast<std::size_t>(c) < fields.size()) row += fields[static_cast<std::size_t>(c)];
    }
    return row;
}

// The columns compared: of the symbol statements (id, file_id, name, kind, line_start,
// line_end, path) and of the references statement (id, source_id, target_name, kind, line, col,
// path, name).
const std::vector<int> kSymbolColumns{0, 1, 2, 3, 5, 6, 13};
const std::vector<int> kRelationColumns{0, 1, 4, 5, 6, 7, 8, 9};

struct CliQuery {
    const char* sql;
    std::vector<std::string> parameters;  // ".parameter set" values, in SQL literal form
    std::vector<int> columns = kSymbolColumns;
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
    return {kRefsSql, {"?1 'sym_42_3'"}, kRelationColumns};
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

// The statement time the command line reports for itself ("Run Time: real X user U sys S"), as
// CPU seconds (U + S), each of `repeats` runs after one warm run, the rows going to /dev/null.
std::vector<double> cli_statement_seconds(const std::string& name, const CliQuery& q, int repeats) {
    std::string script;
    for (const std::string& p : q.parameters) script += ".parameter set " + p + "\n";
    script += ".output /dev/null\n" + std::string(q.sql) + ";\n.timer on\n";
    for (int i = 0; i < repeats; ++i) script += std::string(q.sql) + ";\n";
    const fs::path file = write_script(name + "-timed", script);
    const std::string cmd = "sqlite3 '" + fixture().db.string() + "' < '" + file.string() + "'";
    std::vector<double> seconds;
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) return seconds;
    char line[4096];
    while (std::fgets(line, sizeof line, out)) {
        double real = 0, user = 0, sys = 0;
        if (std::sscanf(line, "Run Time: real %lf user %lf sys %lf", &real, &user, &sys) == 3)
            seconds.push_back(user + sys);
    }
    pclose(out);
    return seconds;
}

// The rows the command line prints for the statement, as compared columns.
std::vector<std::string> cli_rows(const std::string& name, const CliQuery& q) {
    const fs::path file = write_script(name + "-rows", cli_script(q, 1, false));
    std::vector<std::string> rows;
    const auto out = kestrova::bench::output_of(
        {"sh", "-c", "sqlite3 '" + fixture().db.string() + "' < '" + file.string() + "'"});
    if (!out) return rows;
    std::size_t start = 0;
    while (start < out->size()) {
        std::size_t end = out->find('\n', start);
        if (end == std::string::npos) end = out->size();
        rows.push_back(row_of_cli_line(out->substr(start, end - start), q.columns));
        start = end + 1;
    }
    return rows;
}

std::string what_of(const std::string& name) {
    return name + ", CPU time in process: the reader's call vs the sqlite3 CLI's statement timer";
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One call of our reader: its rows as compared columns, and the CPU time of the calling thread
// (the reader works on it alone); nothing when the call failed.
using OursCall = std::function<std::optional<std::vector<std::string>>(double& cpu)>;

template <class F>
OursCall ours_call(F query) {
    return [query](double& cpu) -> std::optional<std::vector<std::string>> {
        kestrova::core::Store& store = open_store();
        const double start = thread_cpu_seconds();
        auto r = query(store);
        cpu = thread_cpu_seconds() - start;
        if (!r) return std::nullopt;
        std::vector<std::string> rows;
        for (const auto& row : *r) rows.push_back(row_of(row));
        return rows;
    };
}

// Ours and the command line in turns, round after round (each round: 5 calls of ours, then the
// command line running the statement 5 times; each side's median CPU time), so both meet the
// same machine load. The ratio is the median of the rounds' ratios, printed once every round of
// ours gave the command line's rows.
void in_turns(benchmark::State& state, const std::string& name, const CliQuery& q,
              const OursCall& ours_call) {
    if (!have_cli()) return state.SkipWithError("sqlite3 is not installed");
    constexpr int kPerRound = 5;
    const std::vector<std::string> theirs_rows = cli_rows(name, q);
    kestrova::bench::Interleaved result{what_of(name), "sqlite3 CLI's timer", {}, {}};
    std::optional<std::vector<std::string>> differing;
    for (auto _ : state) {
        std::vector<double> ours;
        for (int i = 0; i < kPerRound; ++i) {
            double cpu = 0;
            auto rows = ours_call(cpu);
            if (!rows) return state.SkipWithError("our reader failed");
            if (*rows != theirs_rows && !differing) differing = std::move(*rows);
            ours.push_back(cpu);
        }
        const auto theirs = cli_statement_seconds(name, q, kPerRound);
        if (theirs.empty()) return state.SkipWithError("no timer output from sqlite3");
        result.ours_s.push_back(kestrova::bench::median(ours));
        result.theirs_s.push_back(kestrova::bench::median(theirs));
        state.SetIterationTime(result.ours_s.back() + result.theirs_s.back());
    }
    state.counters["ours_cpu_ms"] = kestrova::bench::median(result.ours_s) * 1e3;
    state.counters["cli_cpu_ms"] = kestrova::bench::median(result.theirs_s) * 1e3;
    if (differing) {
        const auto& o = *differing;
        std::size_t i = 0;
        while (i < o.size() && i < theirs_rows.size() && o[i] == theirs_rows[i]) ++i;
        kestrova::bench::record_check(
            result.what, false,
            "ours " + std::to_string(o.size()) + " rows, sqlite3 " +
                std::to_string(theirs_rows.size()) + "; first difference at row " +
                std::to_string(i) + (i < o.size() ? ": ours " + o[i] : "") +
                (i < theirs_rows.size() ? ", sqlite3 " + theirs_rows[i] : ""));
    } else {
        kestrova::bench::record_check(
            result.what, true, std::to_string(theirs_rows.size()) + " identical rows in order");
    }
    kestrova::bench::record_interleaved(std::move(result));
}

void run_cli(benchmark::State& state, const std::string& name, const CliQuery& q) {
    if (!have_cli()) return state.SkipWithError("sqlite3 is not installed");
    const fs::path script = write_script(name, cli_script(q, 1, false));
    const std::string cmd =
        "sqlite3 '" + fixture().db.string() + "' < '" + script.string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sqlite3 failed");
    }
}

void BM_Open(benchmark::State& state) {
    const fs::path db = fixture().db;
    for (auto _ : state) {
        auto store = kestrova::core::Store::open(db);
        if (!store) return state.SkipWithError(store.error().to_string().c_str());
        benchmark::DoNotOptimize(store);
    }
}

void BM_CliOpen(benchmark::State& state) {
    // The command line opening the same file and running one trivial statement.
    run_cli(state, "open", CliQuery{"SELECT 1", {}});
}

// Our reader's call alone, for orientation: the CPU time of the calling thread per call.
template <class F>
void run_store(benchmark::State& state, F query) {
    const OursCall call = ours_call(query);
    std::size_t rows = 0;
    for (auto _ : state) {
        double cpu = 0;
        auto r = call(cpu);
        if (!r) return state.SkipWithError("our reader failed");
        rows = r->size();
        state.SetIterationTime(cpu);
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_SearchByName(benchmark::State& state) {
    run_store(state, [](kestrova::core::Store& s) {
        return s.search_symbols("parse", std::nullopt, std::nullopt, 50);
    });
}
void BM_CliSearchByName(benchmark::State& state) {
    run_cli(state, "search_name", search_name());
}
void BM_TurnsSearchByName(benchmark::State& state) {
    in_turns(state, "search_name", search_name(), ours_call([](kestrova::core::Store& s) {
                 return s.search_symbols("parse", std::nullopt, std::nullopt, 50);
             }));
}

void BM_SearchFiltered(benchmark::State& state) {
    run_store(state, [](kestrova::core::Store& s) {
        return s.search_symbols("item", "const", "mod_77/", 50);
    });
}
void BM_CliSearchFiltered(benchmark::State& state) {
    run_cli(state, "search_filtered", search_filtered());
}
void BM_TurnsSearchFiltered(benchmark::State& state) {
    in_turns(state, "search_filtered", search_filtered(), ours_call([](kestrova::core::Store& s) {
                 return s.search_symbols("item", "const", "mod_77/", 50);
             }));
}

void BM_SearchRare(benchmark::State& state) {
    // Few matches: the substring match reads every name.
    run_store(state, [](kestrova::core::Store& s) {
        return s.search_symbols("_9999_9", std::nullopt, std::nullopt, 20);
    });
}
void BM_CliSearchRare(benchmark::State& state) {
    run_cli(state, "search_rare", search_rare());
}
void BM_TurnsSearchRare(benchmark::State& state) {
    in_turns(state, "search_rare", search_rare(), ours_call([](kestrova::core::Store& s) {
                 return s.search_symbols("_9999_9", std::nullopt, std::nullopt, 20);
             }));
}

void BM_SymbolsForFile(benchmark::State& state) {
    run_store(state, [](kestrova::core::Store& s) { return s.symbols_for_file_id(5000); });
}
void BM_CliSymbolsForFile(benchmark::State& state) {
    run_cli(state, "file_symbols", file_symbols());
}
void BM_TurnsSymbolsForFile(benchmark::State& state) {
    in_turns(state, "file_symbols", file_symbols(),
             ours_call([](kestrova::core::Store& s) { return s.symbols_for_file_id(5000); }));
}

void BM_FindReferences(benchmark::State& state) {
    run_store(state, [](kestrova::core::Store& s) { return s.find_references("sym_42_3"); });
}
void BM_CliFindReferences(benchmark::State& state) {
    run_cli(state, "references", references());
}
void BM_TurnsFindReferences(benchmark::State& state) {
    in_turns(state, "references", references(),
             ours_call([](kestrova::core::Store& s) { return s.find_references("sym_42_3"); }));
}

// The command line's whole-process rounds (BM_Cli...) go by wall time: their CPU time is the
// waiting parent's, which made the library run a thousand rounds of each.
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliOpen)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchByName)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSearchByName)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnsSearchByName)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFiltered)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSearchFiltered)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnsSearchFiltered)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchRare)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSearchRare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnsSearchRare)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SymbolsForFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliSymbolsForFile)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnsSymbolsForFile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindReferences)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliFindReferences)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnsFindReferences)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::fprintf(stderr, "building a database of %d symbols...\n", kFiles * kSymbolsPerFile);
    fixture();
    kestrova::bench::RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kestrova::bench::print_ratios(reporter, {});
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(fixture().dir, ec);
    return 0;
}
