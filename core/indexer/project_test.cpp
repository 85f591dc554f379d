// Whole-project indexing in real processes: the indexer's command line run as children on
// one project, two at a time, and one killed in the middle of its work.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/indexer/project.h"
#include "core/indexer/storage.h"
#include "core/indexer/test_support.h"
#include "core/project_paths.h"
#include "core/watcher.h"

extern char** environ;

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1500;

// A reader of its own, as another program would open the index. `as_next_run` opens it for
// writing, as the next run does, so that a write-ahead log left by a killed writer is recovered
// first (a read-only connection cannot make the shared-memory file a killed writer never made).
class Reader {
  public:
    explicit Reader(const fs::path& db, bool as_next_run = false) {
        EXPECT_EQ(
            sqlite3_open_v2(db.c_str(), &db_,
                            as_next_run ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Reader() { sqlite3_close(db_); }
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db_);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string line;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                if (c) line += '|';
                const auto* text = sqlite3_column_text(stmt, c);
                line += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(line);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    std::string scalar(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? std::string() : r[0];
    }

  private:
    sqlite3* db_ = nullptr;
};

class ProjectProcessTest : public IndexerTest {
  protected:
    // Every file holds two functions named after its generation and number.
    void write_project(const std::string& generation) {
        for (int i = 0; i < kFiles; ++i) {
            const std::string n = std::to_string(i);
            const std::string dir = "pkg" + std::to_string(i / 100);
            switch (i % 3) {
                case 0:
                    testing::write_file(root / dir / ("m" + n + ".ts"),
                                        "export function " + generation + "_a" + n +
                                            "() { return " + generation + "_b" + n +
                                            "(); }\nexport function " + generation + "_b" + n +
                                            "() { return 1; }\n");
                    break;
                case 1:
                    testing::write_file(root / dir / ("m" + n + ".py"),
                                        "def " + generation + "_a" + n + "():\n    return " +
                                            generation + "_b" + n + "()\n\ndef " + generation +
                                            "_b" + n + "():\n    return 1\n");
                    break;
                default:
                    testing::write_file(root / dir / ("m" + n + ".c"),
                                        "int " + generation + "_b" + n +
                                            "(void) { return 1; }\nint " + generation + "_a" + n +
                                            "(void) { return " + generation + "_b" + n + "(); }\n");
            }
        }
    }

    pid_t spawn_indexer(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {KESTROVA_INDEX_CHILD};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(root.string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }

    static int wait_status(pid_t pid) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return status;
    }

    fs::path fulltext_db() const { return workspace_fulltext_dir(root).value() / "fts.db"; }

    // Every file's row, with the generations of its symbols: each file must have exactly its
    // two symbols of one generation, matching what its row says.
    void expect_consistent(Reader& db, std::map<std::string, int>* generations = nullptr) {
        EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.scalar("SELECT count(*) FROM files"), std::to_string(kFiles));
        EXPECT_EQ(db.scalar("SELECT count(*) FROM (SELECT file_id FROM symbols GROUP BY file_id "
                            "HAVING count(*) != 2 OR count(DISTINCT substr(name, 1, 2)) != 1)"),
                  "0");
        EXPECT_EQ(db.scalar("SELECT count(*) FROM symbols"), std::to_string(2 * kFiles));
        if (generations) {
            for (const auto& row :
                 db.rows("SELECT substr(name, 1, 2), count(*) FROM symbols GROUP BY 1")) {
                (*generations)[row.substr(0, 2)] = std::stoi(row.substr(3));
            }
        }
        Reader fts(fulltext_db());
        EXPECT_EQ(fts.scalar("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(fts.scalar("SELECT count(*) FROM doc_meta"), std::to_string(kFiles));
    }
};

TEST_F(ProjectProcessTest, TwoWritersAtOnceLeaveOneWholeIndex) {
    write_project("v1");
    const pid_t a = spawn_indexer({"--jobs", "2"});
    const pid_t b = spawn_indexer({"--jobs", "2"});
    const int sa = wait_status(a);
    const int sb = wait_status(b);
    ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
    ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;

    Reader db(db_path());
    std::map<std::string, int> generations;
    expect_consistent(db, &generations);
    EXPECT_EQ(generations, (std::map<std::string, int>{{"v1", 2 * kFiles}}));
    EXPECT_EQ(db.scalar("SELECT value FROM metadata WHERE key = 'project_root'"), root.string());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM relations WHERE target_id IS NOT NULL"),
              std::to_string(kFiles));
}

// A run killed in the middle: everything it committed is whole, everything else is as the
// previous run left it, and a new run finishes the work.
TEST_F(ProjectProcessTest, KilledIndexerLeavesThePreviousStateReadable) {
    write_project("v1");
    ASSERT_EQ(wait_status(spawn_indexer()), 0);
    write_project("v2");

    const pid_t child = spawn_indexer({"--jobs", "1"});
    {
        Reader db(db_path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (db.scalar("SELECT count(*) FROM symbols WHERE name LIKE 'v2%'") == "0" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ::kill(child, SIGKILL);
    const int status = wait_status(child);

    Reader db(db_path());
    std::map<std::string, int> generations;
    expect_consistent(db, &generations);
    if (WIFSIGNALED(status)) {
        // Killed midway: some files of each generation.
        EXPECT_GT(generations["v1"], 0);
        EXPECT_GT(generations["v2"], 0);
    }

    ASSERT_EQ(wait_status(spawn_indexer()), 0);
    Reader after(db_path());
    generations.clear();
    expect_consistent(after, &generations);
    EXPECT_EQ(generations, (std::map<std::string, int>{{"v2", 2 * kFiles}}));
}

// What an index holds, without row ids or the root: every file with its hash and language,
// every symbol with its file, parent and place, every relation with its source and the name
// and file of its target, every diagnostic, and the full-text documents.
std::vector<std::string> index_content(const fs::path& db, const fs::path& fulltext,
                                       const std::string& root) {
    Reader main(db);
    Reader fts(fulltext);
    EXPECT_EQ(main.scalar("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(fts.scalar("PRAGMA integrity_check"), "ok");
    const std::string cut = "substr(f.path, " + std::to_string(root.size() + 1) + ")";
    std::vector<std::string> out;
    auto add = [&](const std::string& what, std::vector<std::string> rows) {
        std::sort(rows.begin(), rows.end());
        out.push_back(what + ": " + std::to_string(rows.size()));
        for (auto& r : rows) out.push_back(what + " " + r);
    };
    add("file", main.rows("SELECT " + cut +
                          ", f.hash, COALESCE(f.language, ''), f.language_version, f.mtime, "
                          "COALESCE(d.path, '') FROM files f LEFT JOIN directories d ON "
                          "d.id = f.directory_id"));
    add("directory", main.rows("SELECT d.path, COALESCE(p.path, '') FROM directories d LEFT "
                               "JOIN directories p ON p.id = d.parent_id"));
    add("symbol", main.rows("SELECT " + cut +
                            ", s.name, s.kind, COALESCE(p.name, ''), s.line_start, s.line_end, "
                            "s.col_start, s.col_end, COALESCE(s.signature, ''), "
                            "COALESCE(s.display, '') FROM symbols s JOIN files f ON f.id = "
                            "s.file_id LEFT JOIN symbols p ON p.id = s.parent_id"));
    add("relation", main.rows("SELECT " + cut +
                              ", s.name, r.target_name, r.kind, r.line, r.col, COALESCE(t.name, "
                              "''), COALESCE(substr(tf.path, " +
                              std::to_string(root.size() + 1) +
                              "), '') FROM relations r JOIN symbols s ON s.id = r.source_id JOIN "
                              "files f ON f.id = s.file_id LEFT JOIN symbols t ON t.id = "
                              "r.target_id LEFT JOIN files tf ON tf.id = r.target_file_id"));
    add("diagnostic", main.rows("SELECT " + cut +
                                ", x.severity, x.line_start, x.col_start, x.message FROM "
                                "diagnostics x JOIN files f ON f.id = x.file_id"));
    // The documents' stored columns (the full-text table's own table of them, which reads
    // without its tokenizer).
    add("document", fts.rows("SELECT m.path, m.language, c.c0, c.c1, c.c2, c.c3 FROM doc_meta m "
                             "JOIN docs_content c ON c.id = m.id"));
    return out;
}

// kill -9 at random moments of a run, over several runs and a change of every file between
// them: after each kill both databases pass their integrity check, and the run that is let
// finish leaves exactly what one uninterrupted run over the same tree leaves.
TEST_F(ProjectProcessTest, KilledAtRandomMomentsTheNextRunFinishesTheWork) {
    const std::uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const fs::path index_dir = ensure_workspace_index_dir(root).value();

    // How long one whole run takes here, to kill within it.
    write_project("v1");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_status(spawn_indexer()), 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    fs::remove_all(index_dir);

    int killed = 0;
    for (int round = 0; round < 6; ++round) {
        // Every round but the first changes every file, so each run has a whole pass of work
        // to be killed in (a run with nothing to do ends before most kill times); the first
        // is killed in a first pass over an empty index.
        if (round > 0) write_project(round % 2 ? "v2" : "v1");
        const pid_t child = spawn_indexer(round % 2 ? std::vector<std::string>{"--jobs", "1"}
                                                    : std::vector<std::string>{});
        std::uniform_int_distribution<std::int64_t> at(0, whole.count() * 3 / 4);
        std::this_thread::sleep_for(std::chrono::microseconds(at(random)));
        ::kill(child, SIGKILL);
        const int status = wait_status(child);
        if (WIFSIGNALED(status)) ++killed;
        // A kill can come before any run has made the database (a slow start under
        // sanitizers or load): then there is nothing to check yet.
        if (fs::exists(db_path())) {
            Reader db(db_path(), true);
            EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok") << "round " << round;
        }
        if (fs::exists(fulltext_db())) {
            Reader fts(fulltext_db(), true);
            EXPECT_EQ(fts.scalar("PRAGMA integrity_check"), "ok") << "round " << round;
        }
    }
    EXPECT_GT(killed, 0);
    ASSERT_EQ(wait_status(spawn_indexer()), 0);
    const auto finished = index_content(db_path(), fulltext_db(), root.string());

    fs::remove_all(index_dir);
    ASSERT_EQ(wait_status(spawn_indexer()), 0);
    const auto uninterrupted = index_content(db_path(), fulltext_db(), root.string());
    EXPECT_EQ(finished, uninterrupted);
    Reader db(db_path());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM symbols WHERE name LIKE 'v2%'"),
              std::to_string(2 * kFiles));
}

// Every file below `dir` with its bytes and modification time, as one text.
std::string fingerprint(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        files[e.path().string()] =
            text.str() + "@" +
            std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
    }
    std::string out;
    for (const auto& [path, text] : files) out += path + "=" + text + "\n";
    return out;
}

// A thread keeps exchanging a folder of the project with a link to a folder outside it
// (renameat2 RENAME_EXCHANGE) while the indexer runs, again and again (500 runs, or as many
// as a few seconds allow): a file the walk listed in the folder is read through the folder
// it was listed in, so no outside text is ever stored, whichever name the folder has when
// the file is read.
TEST_F(ProjectProcessTest, FolderSwappedForALinkNeverBringsOutsideTextIn) {
    constexpr int kSwapFiles = 16;
    constexpr int kRounds = 500;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    const fs::path outside = root.parent_path() / "outside";
    for (int i = 0; i < kSwapFiles; ++i) {
        const std::string n = std::to_string(i);
        testing::write_file(root / "sub" / ("f" + n + ".c"),
                            "int inside_" + n + "(void) { return 1; }\n");
        testing::write_file(outside / ("f" + n + ".c"),
                            "int leakedmarker_" + n + "(void) { return 2; }\n");
    }
    fs::create_directory_symlink(outside, root / "link");
    const std::string before = fingerprint(outside);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = (root / "sub").string();
        const std::string b = (root / "link").string();
        while (!stop.load()) {
            if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                          RENAME_EXCHANGE) == 0) {
                swaps.fetch_add(1);
            }
        }
    });

    languages::LanguageRegistry registry;
    NoopBus noop;
    Options options;
    options.jobs = 2;
    int leaked_round = -1;
    int rounds = 0;
    for (; rounds < kRounds && leaked_round < 0 && std::chrono::steady_clock::now() < deadline;
         ++rounds) {
        const int round = rounds;
        auto report = index_project(root, registry, noop, options);
        ASSERT_TRUE(report.has_value()) << report.error().to_string();
        Reader db(db_path());
        Reader fts(fulltext_db());
        if (db.scalar("SELECT count(*) FROM symbols WHERE name LIKE 'leakedmarker%'") != "0" ||
            fts.scalar("SELECT count(*) FROM docs_content WHERE c1 LIKE '%leakedmarker%' OR c3 "
                       "LIKE '%leakedmarker%'") != "0") {
            leaked_round = round;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked_round, -1) << "outside text stored in round " << leaked_round;
    EXPECT_GT(swaps.load(), rounds);
    RecordProperty("rounds", rounds);
    EXPECT_EQ(fingerprint(outside), before);
}

// In one process: the project indexer's parsing threads and writer, while another thread of
// the same process feeds file events to the handler through its own store handle.
TEST_F(ProjectProcessTest, IndexerThreadsBesideTheEventHandler) {
    write_project("v1");
    open_index(root.string());
    std::thread events([&] {
        languages::LanguageRegistry registry;
        for (int i = 0; i < 40; ++i) {
            const fs::path file = root / "live" / ("f" + std::to_string(i) + ".ts");
            testing::write_file(file, "export function live" + std::to_string(i) + "() {}\n");
            handle({WatchEventKind::FileWritten, file.string()}, shared, *search, registry, bus);
        }
    });
    languages::LanguageRegistry registry;
    Options options;
    options.jobs = 4;
    options.batch = 64;
    std::size_t progress_calls = 0;
    options.on_progress = [&](const Progress&) { ++progress_calls; };
    auto report = index_project(root, registry, bus, options);
    events.join();
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_EQ(report->progress.failed, 0u);
    EXPECT_GT(progress_calls, 0u);
    EXPECT_EQ(rows("SELECT count(*) FROM files WHERE path LIKE '%/live/%'"),
              (std::vector<std::string>{"40"}));
    EXPECT_EQ(rows("SELECT count(*) FROM files WHERE path LIKE '%/pkg%'"),
              (std::vector<std::string>{std::to_string(kFiles)}));
}

// An index written before some languages' extraction changed: a run of this build re-extracts
// the files of exactly the languages whose version it raised, though no file changed on disk.
TEST_F(ProjectProcessTest, RaisedLanguageVersionsReextractTheirFilesAndOnlyThem) {
    // The versions the previous build stamped, and the languages this build raised.
    const std::map<std::string, std::uint32_t> previous = {
        {"rust", 0}, {"typescript", 1}, {"tsx", 1}, {"javascript", 1}, {"python", 1}, {"go", 0},
        {"html", 1}, {"css", 0},        {"c", 2},   {"cpp", 1},        {"csharp", 0}};
    const std::set<std::string> raised = {"c",      "cpp", "html",      "javascript",
                                          "python", "tsx", "typescript"};
    languages::LanguageRegistry registry;
    std::set<std::string> differ;
    for (const auto& config : registry.configs()) {
        ASSERT_TRUE(previous.contains(config.name)) << config.name;
        if (config.version != previous.at(config.name)) differ.insert(config.name);
    }
    EXPECT_EQ(differ, raised);

    const std::map<std::string, std::string> sources = {
        {"a.rs", "/// Doc.\npub fn f() {}\n"},
        {"a.ts", "/** Doc. */\nexport function f() {}\n"},
        {"a.tsx", "/** Doc. */\nexport function f() { return <p />; }\n"},
        {"a.js", "/** Doc. */\nexport function f() {}\n"},
        {"a.py", "class A:\n    x = {}\n"},
        {"a.go", "package p\n\nfunc F() {}\n"},
        {"a.html",
         "<html>\n  <head>\n    <link rel=\"stylesheet\" href=\"a.css\">\n    "
         "<title>T</title>\n  </head>\n</html>\n"},
        {"a.css", ".a { color: red; }\n"},
        {"a.c", "#include <a.h>\nint f(void) { return g(); }\n"},
        {"a.cpp", "#include <a.h>\nint f() { return g(); }\n"},
        {"a.cs", "class A { void M() { } }\n"},
    };
    for (const auto& [name, text] : sources) testing::write_file(root / "src" / name, text);
    ASSERT_EQ(wait_status(spawn_indexer()), 0);

    // Make the index the previous build's: its versions on the rows, the end it gave the
    // stylesheet's <link>, and a mark on every symbol that only a new extraction of the file
    // removes.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
                  SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        std::string sql =
            "UPDATE symbols SET signature = 'stale';"
            "UPDATE symbols SET line_end = 4, col_end = 4 WHERE name = '\"a.css\"';";
        for (const auto& [language, version] : previous) {
            sql += "UPDATE files SET language_version = " + std::to_string(version) +
                   " WHERE language = '" + language + "';";
        }
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    ASSERT_EQ(wait_status(spawn_indexer()), 0);

    Reader db(db_path());
    std::set<std::string> reextracted, kept;
    for (const auto& row :
         db.rows("SELECT f.language, sum(s.signature = 'stale'), count(s.id) FROM files f "
                 "JOIN symbols s ON s.file_id = f.id GROUP BY f.language")) {
        const std::string language = row.substr(0, row.find('|'));
        const std::string counts = row.substr(row.find('|') + 1);
        const std::string stale = counts.substr(0, counts.find('|'));
        const std::string all = counts.substr(counts.find('|') + 1);
        if (stale == "0") {
            reextracted.insert(language);
        } else {
            EXPECT_EQ(stale, all) << language << " was re-extracted in part";
            kept.insert(language);
        }
    }
    EXPECT_EQ(reextracted, raised);
    EXPECT_EQ(reextracted.size() + kept.size(), sources.size());
    for (const auto& config : registry.configs()) {
        EXPECT_EQ(
            db.scalar("SELECT language_version FROM files WHERE language = '" + config.name + "'"),
            std::to_string(config.version))
            << config.name;
    }
    // What the re-extraction stored is this build's.
    EXPECT_EQ(db.rows("SELECT s.doc_comment FROM symbols s JOIN files f ON f.id = s.file_id "
                      "WHERE f.language IN ('typescript', 'tsx', 'javascript') ORDER BY 1"),
              (std::vector<std::string>{"Doc.", "Doc.", "Doc."}));
    EXPECT_EQ(db.scalar("SELECT s.signature FROM symbols s JOIN files f ON f.id = s.file_id "
                        "WHERE f.language = 'python'"),
              "class A:");
    // The stylesheet's <link> ends on its own line again, no longer at the next line's
    // indentation as the previous build stored it.
    EXPECT_EQ(db.rows("SELECT line_start, line_end, col_end FROM symbols WHERE name = '\"a.css\"'"),
              (std::vector<std::string>{"3|3|40"}));
}

}  // namespace
}  // namespace kestrova::core
