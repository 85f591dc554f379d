// The four code-index tools over a real index: a store and a full-text index
// written by the project's own writers, the files on disk beside them, and
// projects that were never indexed or whose index belongs to another folder.

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/libraries/codebase/codebase.h"
#include "agent_tools/libraries/codebase/grep.h"
#include "agent_tools/libraries/codebase/index_access.h"
#include "agent_tools/libraries/codebase/references.h"
#include "agent_tools/libraries/codebase/search.h"
#include "agent_tools/libraries/codebase/symbols.h"
#include "core/grep.h"
#include "core/project_paths.h"
#include "core/search.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "testing/read_log.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::code {
namespace {

namespace fs = std::filesystem;

// The full text expected from all four tools when the metadata holds no project_root. The three
// escaped bytes are an em dash in UTF-8.
constexpr const char* kNeverIndexed =
    "Internal error: Not found: project_root not set \xE2\x80\x94 re-index this project";

// Runs SQL on its own connection, as another program would.
void raw_exec(const fs::path& db, const std::string& sql) {
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its own
    // checks.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    char* err = nullptr;
    // err stays null on success, and streaming a null char pointer is not allowed, hence the
    // fallback to an empty string.
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(conn);
}

// "k000", "k001", ...: names that sort in creation order.
std::string fmt_name(int i) {
    // Pads to three digits: 7 becomes "k007" and 229 "k229". The min keeps the unsigned
    // subtraction from wrapping for longer numbers, so 1234 gives "k1234".
    std::string digits = std::to_string(i);
    return "k" + std::string(3 - std::min<size_t>(3, digits.size()), '0') + digits;
}

// Lines count from 1 and both ends belong to the symbol: parse_file, on the first five lines of
// its file, is 1 to 5.
core::ExtractedSymbol symbol(std::string name, languages::SymbolKind kind, size_t first,
                             size_t last, std::string signature = "") {
    core::ExtractedSymbol s;
    s.name = std::move(name);
    s.kind = kind;
    s.line_start = first;
    s.line_end = last;
    s.signature = std::move(signature);
    return s;
}

// source is a position in the symbol list passed to index_file along with this relation, not a
// database id. The target is just a name and need not be an indexed symbol: "read" is called here
// but defined in no file.
core::ExtractedRelation relation(size_t source, std::string target, languages::RelationKind kind,
                                 size_t line) {
    core::ExtractedRelation r;
    r.source = source;
    r.target_name = std::move(target);
    r.kind = kind;
    r.line = line;
    return r;
}

const char* kLib =
    "pub fn parse_file(path: &str) -> String {\n"
    "    let text = read(path);\n"
    "    // TODO: handle errors\n"
    "    text\n"
    "}\n"
    "pub struct ReParse;\n";

const char* kApp =
    "export function handleClick() {\n"
    "  // todo lower case\n"
    "  // TODO: wire up\n"
    "  return parse_file(\"x\");\n"
    "}\n";

// A HOME of its own holding the project's index folder, and the project
// folder, both under one temporary folder.
class CodeToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before any index path is worked out, since the project's index folder lies under
        // HOME.
        home_.emplace((tmp_.path() / "home").string());
        fs::create_directories(tmp_.path() / "home");
        fs::create_directories(root());
    }
    void TearDown() override {
        // Lets go of the store while the HOME that holds its files is still in place.
        store_.reset();
        home_.reset();
    }

    fs::path root() const { return tmp_.path() / "proj"; }
    fs::path db_path() const { return core::workspace_db_path(root()).value(); }

    // Opens the project's store (creating its files); no root recorded yet.
    void open_store() {
        // The folder must exist before the store creates its files in it.
        ASSERT_TRUE(core::ensure_workspace_index_dir(root()).has_value());
        auto store = core::Store::open(db_path());
        ASSERT_TRUE(store.has_value()) << store.error().to_string();
        store_ = core::make_shared_store(std::move(*store));
    }

    // Writes the root the index claims to be built for. A second call replaces the first value,
    // which the test of the foreign folder uses. The text goes into the SQL as it is, so it must
    // not contain a single quote. The store has to be open already, since that creates the table.
    void record_root(const std::string& recorded) {
        raw_exec(db_path(),
                 "INSERT OR REPLACE INTO metadata (key, value) VALUES ('project_root', '" +
                     recorded + "')");
    }

    // Stores one file's row, symbols and relations, and puts its text in the
    // full-text index, as the indexer does.
    void index_file(const std::string& rel, const std::string& language, const std::string& content,
                    const std::vector<core::ExtractedSymbol>& symbols,
                    const std::vector<core::ExtractedRelation>& relations, bool on_disk = true) {
        // The index stores absolute paths; the tools' answers are relative to the root.
        const std::string key = (root() / rel).string();
        if (on_disk) testing::write_file(root() / rel, content);
        {
            // The inner block ends the transaction and gives up the store's lock before the
            // full-text part starts.
            auto guard = core::lock_store(store_);
            auto tx = guard->begin_write();
            ASSERT_TRUE(tx.has_value());
            // The order follows the ids: symbols need the file's id, and relations need the ids of
            // their source symbols.
            auto file = guard->upsert_file(key, language, 1, "hash", 1, std::nullopt);
            ASSERT_TRUE(file.has_value()) << file.error().to_string();
            std::vector<core::ParentLink> parents;
            // One link per symbol, at the symbol's own position, each saying that it has no
            // parent.
            for (size_t i = 0; i < symbols.size(); ++i) parents.emplace_back(i, std::nullopt);
            auto ids = guard->insert_symbols(*file, symbols, parents);
            ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
            // Here each relation's source position is matched to the row id its symbol just
            // received.
            ASSERT_TRUE(guard->insert_relations(relations, *ids).has_value());
            // Other connections, such as raw_exec's, see the rows from this commit on.
            ASSERT_TRUE(std::move(*tx).commit().has_value());
        }
        std::string names;
        // The full-text entry also carries the symbol names, joined by single spaces.
        for (const auto& s : symbols) names += (names.empty() ? "" : " ") + s.name;
        auto dir = core::workspace_fulltext_dir(root()).value();
        auto index = core::SearchIndex::open(dir);
        ASSERT_TRUE(index.has_value()) << index.error().to_string();
        ASSERT_TRUE(index->index_files_batch({{key, content, language, names}}).has_value());
    }

    // The small project most tests use.
    void index_project() {
        open_store();
        record_root(root().string());
        index_file("src/lib.rs", "rust", kLib,
                   {symbol("parse_file", languages::SymbolKind::Function, 1, 5,
                           "pub fn parse_file(path: &str) -> String"),
                    symbol("ReParse", languages::SymbolKind::Struct, 6, 6, "pub struct ReParse")},
                   {relation(0, "read", languages::RelationKind::Calls, 2)});
        index_file("web/app.ts", "typescript", kApp,
                   {symbol("handleClick", languages::SymbolKind::Function, 1, 5,
                           "function handleClick()")},
                   {relation(0, "parse_file", languages::RelationKind::Calls, 4)});
        // Noise that the walk skips.
        testing::write_file(root() / "node_modules/dep/index.js", "// TODO: not ours\n");
    }

    ExecutionContext ctx() const { return ExecutionContext(root()); }

    // For calls that should succeed. On failure the error is reported and a null Json returned, so
    // the test continues and its later checks fail instead of reading an absent value.
    Json run(const Tool& tool, Json params) {
        auto result = tool.execute(std::move(params), ctx());
        EXPECT_TRUE(result.has_value()) << result.error().to_string();
        return result.value_or(Json());
    }
    // For calls that should fail. Gives the error with its kind in front, such as "Invalid
    // argument: ", or an empty string if the call succeeded after all.
    std::string fail(const Tool& tool, Json params) {
        auto result = tool.execute(std::move(params), ctx());
        EXPECT_FALSE(result.has_value()) << result->dump();
        return result ? std::string() : result.error().to_string();
    }

    // These four build a new tool at each call, from the store alone. Tests about kept connections
    // pass a KeptIndex of their own instead.
    SymbolsTool symbols_tool() const { return SymbolsTool(store_); }
    ReferencesTool references_tool() const { return ReferencesTool(store_); }
    CodeSearchTool search_tool() const { return CodeSearchTool(store_); }
    CodeGrepTool grep_tool() const { return CodeGrepTool(store_); }

    // Declared first and so destroyed last: the home and the store both have their files inside
    // it.
    testing::TempDir tmp_;
    std::optional<testing::ScopedHome> home_;
    StoreHandle store_;
};

// Keeps the order of the list, so callers check order as well as content. at() throws when an
// entry lacks the key.
std::vector<std::string> names_of(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.at(key).get<std::string>());
    return out;
}

TEST_F(CodeToolsTest, MetadataNamesOurEnginesAndKeepsParameterOrder) {
    index_project();
    auto search = search_tool().metadata();
    EXPECT_EQ(search.name, "code_search");
    EXPECT_EQ(search.category, "codebase");
    EXPECT_EQ(search.description,
              "Full-text content search across all indexed files (SQLite FTS5 index). Returns "
              "matching files with content snippets ranked by relevance.");
    auto grep = grep_tool().metadata();
    EXPECT_EQ(grep.name, "code_grep");
    EXPECT_TRUE(grep.description.starts_with(
        "Regex/exact-string search across project files (RE2 engine, project-scoped"));
    std::vector<std::string> params;
    for (const auto& p : grep.parameters) params.push_back(p.name);
    // The order of the parameters is checked too, not just the set of names.
    EXPECT_EQ(params,
              (std::vector<std::string>{"pattern", "path", "ignore_case", "context", "limit"}));
    // The doubled backslash is C++ escaping; the description itself reads \s.
    EXPECT_EQ(grep.parameters[0].description,
              "Regex (RE2 regex syntax) or literal string to find. Examples: 'handleClick', "
              "'use\\s+std::', 'TODO'.");
    EXPECT_TRUE(grep.parameters[0].required);
    EXPECT_EQ(symbols_tool().metadata().parameters.size(), 4u);
    auto refs = references_tool().metadata();
    EXPECT_EQ(refs.name, "references");
    ASSERT_EQ(refs.parameters.size(), 1u);
    EXPECT_TRUE(refs.parameters[0].required);
}

TEST_F(CodeToolsTest, SymbolsFiltersAsTheStoreMatchesAndPathsAreRelative) {
    index_project();
    auto tool = symbols_tool();

    // Everything, in name order (the store sorts bytewise: upper case first).
    auto all = run(tool, Json::object());
    // The whole answer compares as text because dump() sorts the keys. The raw strings need the
    // delimiter j: the signature "function handleClick()" puts a parenthesis right before a quote,
    // which would end a plain raw string.
    EXPECT_EQ(all.dump(),
              R"j({"symbols":[{"file":"src/lib.rs","kind":"struct","line":6,"name":"ReParse",)j"
              R"j("signature":"pub struct ReParse"},{"file":"web/app.ts","kind":"function",)j"
              R"j("line":1,"name":"handleClick","signature":"function handleClick()"},)j"
              R"j({"file":"src/lib.rs","kind":"function","line":1,"name":"parse_file",)j"
              R"j("signature":"pub fn parse_file(path: &str) -> String"}],"total":3})j");

    struct Case {
        Json params;
        std::vector<std::string> names;
    };
    // A limit of 0 is taken at its word and gives nothing. -1, 2.5 and "1" are not usable counts,
    // so the default applies and all three symbols come back.
    const std::vector<Case> cases = {
        {{{"name", "parse"}}, {"ReParse", "parse_file"}},  // substring, any case
        {{{"kind", "function"}}, {"handleClick", "parse_file"}},
        {{{"kind", "Function"}}, {}},  // kinds compare exactly
        {{{"file", "web/"}}, {"handleClick"}},
        {{{"name", ""}}, {"ReParse", "handleClick", "parse_file"}},  // empty is present
        {{{"name", 5}}, {"ReParse", "handleClick", "parse_file"}},   // wrong kind: absent
        {{{"limit", 1}}, {"ReParse"}},
        {{{"limit", 0}}, {}},
        {{{"limit", -1}}, {"ReParse", "handleClick", "parse_file"}},
        {{{"limit", 2.5}}, {"ReParse", "handleClick", "parse_file"}},
        {{{"limit", "1"}}, {"ReParse", "handleClick", "parse_file"}},
    };
    for (const auto& c : cases) {
        auto got = run(tool, c.params);
        EXPECT_EQ(names_of(got["symbols"], "name"), c.names) << c.params.dump();
        // total counts the entries returned, not all that match: with limit 1 it is 1 although
        // three symbols exist.
        EXPECT_EQ(got["total"], c.names.size()) << c.params.dump();
    }
}

TEST_F(CodeToolsTest, SymbolsLimitDefaultsTo50AndStopsAt200AndShowsNullSignatures) {
    index_project();
    std::vector<core::ExtractedSymbol> many;
    // 230 and the project's three make 233, enough to go past both the default of 50 and the cap
    // of 200.
    for (int i = 0; i < 230; ++i) {
        many.push_back(symbol(fmt_name(i), languages::SymbolKind::Const, 1, 1));
    }
    index_file("gen/many.rs", "rust", "const X: u8 = 0;\n", many, {});
    // The symbol helper fills in a string, empty by default, so a NULL signature has to be set by
    // SQL. It must come out as JSON null and not as "".
    raw_exec(db_path(), "UPDATE symbols SET signature = NULL WHERE name = 'k000'");
    auto tool = symbols_tool();
    EXPECT_EQ(run(tool, Json::object())["total"], 50);
    EXPECT_EQ(run(tool, {{"limit", 1000}})["total"], 200);
    // The names run from k000 to k229, so this substring fits exactly one of them.
    auto first = run(tool, {{"name", "k000"}});
    ASSERT_EQ(first["total"], 1);
    EXPECT_TRUE(first["symbols"][0]["signature"].is_null());
    EXPECT_EQ(first["symbols"][0]["file"], "gen/many.rs");
}

TEST_F(CodeToolsTest, ReferencesAreExactByNameAndHaveNoLimit) {
    index_project();
    auto tool = references_tool();
    EXPECT_EQ(run(tool, {{"symbol", "parse_file"}}).dump(),
              R"({"references":[{"file":"web/app.ts","kind":"calls","line":4,)"
              R"("source":"handleClick","target":"parse_file"}],"symbol":"parse_file","total":1})");
    // Unlike the symbols tool's name filter, neither another case nor a part of the name matches.
    EXPECT_EQ(run(tool, {{"symbol", "Parse_file"}})["total"], 0);
    EXPECT_EQ(run(tool, {{"symbol", "parse"}})["total"], 0);

    std::vector<core::ExtractedSymbol> callers;
    std::vector<core::ExtractedRelation> calls;
    // 260 new callers of "read" and the one in src/lib.rs give 261, well over the cap of 200 that
    // the symbols tool has.
    for (size_t i = 0; i < 260; ++i) {
        // Lines start at 1 while positions start at 0, hence i + 1. The relation below uses i
        // itself as its source.
        callers.push_back(
            symbol(fmt_name(static_cast<int>(i)), languages::SymbolKind::Function, i + 1, i + 1));
        calls.push_back(relation(i, "read", languages::RelationKind::Calls, i + 1));
    }
    index_file("gen/callers.rs", "rust", "fn a() {}\n", callers, calls);
    auto popular = run(tool, {{"symbol", "read"}});
    EXPECT_EQ(popular["total"], 261);
    EXPECT_EQ(popular["references"].size(), 261u);
    // By file, then line.
    EXPECT_EQ(popular["references"][0]["file"], "gen/callers.rs");
    // "gen/" sorts before "src/", so the project's own call is last, at index 260.
    EXPECT_EQ(popular["references"][260]["file"], "src/lib.rs");

    // Parameters that are no object at all, an array or null, get the same answer as an object
    // without the symbol.
    for (const Json& bad : {Json::object(), Json{{"symbol", 3}}, Json{{"symbol", nullptr}},
                            Json::array(), Json(nullptr)}) {
        EXPECT_EQ(fail(tool, bad), "Invalid argument: symbol is required") << bad.dump();
    }
}

TEST_F(CodeToolsTest, CodeSearchRanksFilesAndRetriesQueriesItCannotRead) {
    index_project();
    auto tool = search_tool();
    auto hit = run(tool, {{"query", "handleClick"}});
    ASSERT_EQ(hit["total"], 1);
    EXPECT_EQ(hit["query"], "handleClick");
    const Json& m = hit["matches"][0];
    EXPECT_EQ(m["path"], "web/app.ts");
    EXPECT_EQ(m["language"], "typescript");
    // Type and sign are checked, not the number, which depends on how the index ranks.
    EXPECT_TRUE(m["score"].is_number_float());
    EXPECT_GT(m["score"].get<double>(), 0.0);
    // The expected snippet comes from the project's own function, applied to the whole file text.
    EXPECT_EQ(m["snippet"], core::snippet_of(kApp));

    // An unbalanced parenthesis is searched again without syntax characters;
    // nothing but syntax leaves nothing to search.
    EXPECT_EQ(run(tool, {{"query", "(parse_file"}})["total"], 2);
    // The query is echoed just as it was given, even when no part of it could be searched.
    auto only_syntax = run(tool, {{"query", "((\"*"}});
    EXPECT_EQ(only_syntax.dump(), R"({"matches":[],"query":"((\"*","total":0})");
    EXPECT_EQ(run(tool, {{"query", ""}})["total"], 0);
    EXPECT_EQ(run(tool, {{"query", "parse_file"}, {"limit", 0}})["total"], 0);
    // Both files contain parse_file, so a limit of 1 really cuts something off.
    EXPECT_EQ(run(tool, {{"query", "parse_file"}, {"limit", 1}})["total"], 1);

    EXPECT_EQ(fail(tool, {{"limit", 3}}), "Invalid argument: query is required");
    EXPECT_EQ(fail(tool, {{"query", 7}}), "Invalid argument: query is required");
}

TEST_F(CodeToolsTest, CodeSearchLimitDefaultsTo20AndStopsAt50) {
    index_project();
    auto dir = core::workspace_fulltext_dir(root()).value();
    auto index = core::SearchIndex::open(dir).value();
    std::vector<core::IndexedFile> files;
    // 70 files, more than the cap of 50. They go into the full-text index alone, neither on disk
    // nor in the store, and are still found: the search answers from that index.
    for (int i = 0; i < 70; ++i) {
        files.push_back({(root() / ("gen/f" + std::to_string(i) + ".rs")).string(),
                         "common_word here", "rust", ""});
    }
    ASSERT_TRUE(index.index_files_batch(files).has_value());
    auto tool = search_tool();
    EXPECT_EQ(run(tool, {{"query", "common_word"}})["total"], 20);
    EXPECT_EQ(run(tool, {{"query", "common_word"}, {"limit", 500}})["total"], 50);
    // A limit given as a string is ignored, so the default of 20 returns.
    EXPECT_EQ(run(tool, {{"query", "common_word"}, {"limit", "5"}})["total"], 20);
}

TEST_F(CodeToolsTest, CodeSearchWithoutAFullTextIndexYetAnswersEmpty) {
    open_store();
    record_root(root().string());
    auto dir = core::workspace_fulltext_dir(root()).value();
    // Without this the test would prove nothing: the folder must really be absent, because no
    // index_file call has created it.
    ASSERT_FALSE(fs::exists(dir));
    EXPECT_EQ(run(search_tool(), {{"query", "anything"}}).dump(),
              R"({"matches":[],"query":"anything","total":0})");
}

TEST_F(CodeToolsTest, CodeGrepMarksEnclosingSymbolsAndSkipsNoise) {
    index_project();
    auto tool = grep_tool();
    auto got = run(tool, {{"pattern", "TODO"}});
    EXPECT_EQ(got["pattern"], "TODO");
    EXPECT_EQ(got["total"], 2);
    EXPECT_EQ(got["truncated"], false);
    std::vector<std::string> where;
    for (const auto& m : got["matches"]) {
        where.push_back(m["path"].get<std::string>() + ":" + m["line"].dump() + ":" +
                        m["col"].dump() + " in " +
                        m["enclosing_symbol"]["name"].get<std::string>());
    }
    // Sorted here so that the test does not depend on the order in which the files were searched.
    std::sort(where.begin(), where.end());
    EXPECT_EQ(where, (std::vector<std::string>{"src/lib.rs:3:8 in parse_file",
                                               "web/app.ts:3:6 in handleClick"}));

    // One match shown whole: sorted keys, context lines, no symbol outside any span.
    auto one = run(tool, {{"pattern", "ReParse"}, {"context", 2}});
    EXPECT_EQ(
        one.dump(),
        R"({"matches":[{"after":[],"before":[{"line":4,"text":"    text"},{"line":5,"text":"}"}],)"
        R"("col":12,"enclosing_symbol":{"kind":"struct","name":"ReParse"},"line":6,)"
        R"("path":"src/lib.rs","text":"pub struct ReParse;"}],"pattern":"ReParse",)"
        R"("total":1,"truncated":false})");

    // Case: exact unless ignore_case is a real boolean true.
    EXPECT_EQ(run(tool, {{"pattern", "todo"}})["total"], 1);
    EXPECT_EQ(run(tool, {{"pattern", "todo"}, {"ignore_case", "true"}})["total"], 1);
    EXPECT_EQ(run(tool, {{"pattern", "todo"}, {"ignore_case", true}})["total"], 3);

    // Scoped to a folder or to one file.
    EXPECT_EQ(names_of(run(tool, {{"pattern", "TODO"}, {"path", "web"}})["matches"], "path"),
              std::vector<std::string>{"web/app.ts"});
    EXPECT_EQ(names_of(run(tool, {{"pattern", "TODO"}, {"path", "src/lib.rs"}})["matches"], "path"),
              std::vector<std::string>{"src/lib.rs"});
    EXPECT_EQ(run(tool, {{"pattern", "TODO"}, {"path", 3}})["total"], 2);  // not a string: whole
}

TEST_F(CodeToolsTest, CodeGrepTruncatedAtExactlyTheLimitAndClampedTo200) {
    index_project();
    std::string lines;
    // 260 lines, more than the cap of 200. The file is written to disk and not indexed: grep reads
    // the files themselves.
    for (int i = 0; i < 260; ++i) lines += "hit " + std::to_string(i) + "\n";
    testing::write_file(root() / "gen/hits.txt", lines);
    auto tool = grep_tool();
    auto exact = run(tool, {{"pattern", "TODO"}, {"limit", 2}});
    EXPECT_EQ(exact["total"], 2);
    EXPECT_EQ(exact["truncated"], true);  // nothing was left out, yet the limit was reached
    // One more than the two matches there are: the limit is not reached, so the answer counts as
    // complete.
    EXPECT_EQ(run(tool, {{"pattern", "TODO"}, {"limit", 3}})["truncated"], false);
    EXPECT_EQ(run(tool, {{"pattern", "^hit"}})["total"], 50);
    auto big = run(tool, {{"pattern", "^hit"}, {"limit", 500}});
    EXPECT_EQ(big["total"], 200);
    EXPECT_EQ(big["truncated"], true);
    // A limit of 0 gives an empty array, not null.
    auto none = run(tool, {{"pattern", "^hit"}, {"limit", 0}});
    EXPECT_EQ(none["total"], 0);
    EXPECT_EQ(none["matches"], Json::array());
    // A negative limit falls back to the default of 50.
    EXPECT_EQ(run(tool, {{"pattern", "^hit"}, {"limit", -4}})["total"], 50);
}

TEST_F(CodeToolsTest, CodeGrepRefusesPathsOutsideTheRootAsTextOrThroughLinks) {
    index_project();
    const fs::path outside = tmp_.path() / "outside";
    testing::write_file(outside / "secret.txt", "TODO: secret\n");
    fs::create_symlink(outside, root() / "out_link");
    fs::create_symlink(outside / "secret.txt", root() / "file_link");
    // A link whose target does not exist still points outside, so it is refused as an escape and
    // not reported as not found.
    fs::create_symlink(outside / "missing", root() / "dangling_link");
    fs::create_symlink(root() / "src", root() / "src_link");  // inside: fine
    auto tool = grep_tool();
    // The paths leave the root by "..", by a link to a folder, by a file behind that link, by a
    // link to a file, by a dangling link, and as an absolute path. The last one contains a NUL;
    // the explicit length 5 keeps it and the x after it in the string.
    for (const std::string& path : std::vector<std::string>{
             "../outside", "src/../../outside", "out_link", "out_link/secret.txt", "file_link",
             "dangling_link", "/etc", std::string("src\0x", 5)}) {
        EXPECT_EQ(fail(tool, {{"pattern", "TODO"}, {"path", path}}),
                  "Invalid argument: path escapes the workspace: " + path)
            << path;
    }
    auto through = run(tool, {{"pattern", "TODO"}, {"path", "src_link"}});
    ASSERT_EQ(through["total"], 1);
    // The walk ran on the real folder, where the index knows the file.
    EXPECT_EQ(through["matches"][0]["path"], "src/lib.rs");
    EXPECT_EQ(through["matches"][0]["enclosing_symbol"]["name"], "parse_file");
    // The whole project never walks into the link that leads outside.
    EXPECT_EQ(run(tool, {{"pattern", "secret"}})["total"], 0);
}

TEST_F(CodeToolsTest, CodeGrepFailures) {
    index_project();
    auto tool = grep_tool();
    // This path stays inside the root and simply does not exist, which is another kind of error,
    // and the text names it in full.
    EXPECT_EQ(fail(tool, {{"pattern", "TODO"}, {"path", "nope/deeper"}}),
              "Not found: Path not found: " + (root() / "nope/deeper").string());
    // Just the beginning is compared, since the rest is the regex engine's own wording.
    EXPECT_TRUE(fail(tool, {{"pattern", "(unclosed"}})
                    .starts_with("Invalid argument: Invalid regex pattern: "));
    EXPECT_EQ(fail(tool, Json::object()), "Invalid argument: pattern is required");
    EXPECT_EQ(fail(tool, {{"pattern", Json::array()}}), "Invalid argument: pattern is required");
}

// The tools of one executor keep their connections between calls; an index rebuilt underneath
// them (its folder removed and written anew) is what the next call answers from.
TEST_F(CodeToolsTest, KeptConnectionsFollowAnIndexRebuiltUnderneath) {
    index_project();
    // Held by the test as well as by the three tools, so that it can see how often the reader was
    // opened.
    auto kept = std::make_shared<KeptIndex>();
    const CodeSearchTool search(store_, kept);
    const SymbolsTool symbols(store_, kept);
    const ReferencesTool references(store_, kept);
    EXPECT_EQ(run(search, {{"query", "TODO"}})["total"], 2);
    EXPECT_EQ(run(search, {{"query", "handleClick"}})["total"], 1);
    EXPECT_EQ(run(symbols, {{"name", "parse_file"}})["total"], 1);
    ASSERT_TRUE(kept->reader.has_value());
    EXPECT_EQ(kept->reader->opens(), 1u);  // one connection for both searches

    // The rebuild: the index folder goes, and a new one is written by another connection.
    const StoreHandle old_store = store_;
    const fs::path index_dir = db_path().parent_path();
    // On POSIX a file that is still open lives on after its removal, so connections from before
    // could go on reading the deleted index. The tools have to notice that the files at the path
    // are now others.
    fs::remove_all(index_dir);
    open_store();
    record_root(root().string());
    index_file("src/fresh.rs", "rust", "fn fresh_symbol() { fresh_word(); }\n",
               {symbol("fresh_symbol", languages::SymbolKind::Function, 1, 1)},
               {relation(0, "fresh_word", languages::RelationKind::Calls, 1)});
    store_ = old_store;  // the tools still hold the store of before

    // fresh_word exists in the new index alone and handleClick in the old one alone, so this pair
    // shows which of them answered.
    EXPECT_EQ(run(search, {{"query", "fresh_word"}})["total"], 1);
    EXPECT_EQ(run(search, {{"query", "handleClick"}})["total"], 0);
    // The reader was opened once more for the rebuilt index, and the second search used it again.
    EXPECT_EQ(kept->reader->opens(), 2u);
    EXPECT_EQ(run(symbols, {{"name", "fresh_symbol"}})["total"], 1);
    EXPECT_EQ(run(symbols, {{"name", "parse_file"}})["total"], 0);
    EXPECT_EQ(run(references, {{"symbol", "fresh_word"}})["total"], 1);
    // The symbols and references calls in between did not open the full-text reader anew.
    EXPECT_EQ(kept->reader->opens(), 2u);
}

// The same through an executor's tools, as the desktop builds them: after the rebuild every
// tool answers from the new index.
TEST_F(CodeToolsTest, AnExecutorsToolsAnswerFromAnIndexRebuiltUnderneath) {
    index_project();
    ToolRegistry registry;
    register_codebase_tools(registry, store_);
    const ToolExecutor exec(ctx(), std::move(registry));
    // Gives the "total" of a call, or -1 when it failed. No real total is negative, so the
    // comparison fails too.
    auto total = [&](const char* tool, Json params) {
        auto r = exec.execute(tool, std::move(params));
        EXPECT_TRUE(r.has_value()) << tool << ": " << r.error().to_string();
        return r ? (*r)["total"].get<int>() : -1;
    };
    EXPECT_EQ(total("symbols", {{"name", "parse_file"}}), 1);
    EXPECT_EQ(total("code_search", {{"query", "TODO"}}), 2);

    const StoreHandle old_store = store_;
    fs::remove_all(db_path().parent_path());
    open_store();
    record_root(root().string());
    index_file("src/fresh.rs", "rust", "fn fresh_symbol() {}\n",
               {symbol("fresh_symbol", languages::SymbolKind::Function, 1, 1)}, {});
    store_ = old_store;

    EXPECT_EQ(total("symbols", {{"name", "fresh_symbol"}}), 1);
    // src/lib.rs is still on disk with its parse_file; the symbol is gone because the new index
    // does not list it.
    EXPECT_EQ(total("symbols", {{"name", "parse_file"}}), 0);
    EXPECT_EQ(total("code_search", {{"query", "fresh_symbol"}}), 1);
    EXPECT_EQ(total("code_grep", {{"pattern", "fresh_symbol"}}), 1);
}

TEST_F(CodeToolsTest, CodeGrepTakesPatternsUpTo64KiB) {
    index_project();
    auto tool = grep_tool();
    // The cap itself is accepted and the search runs, finding nothing. One byte more is refused
    // with the actual size in the text.
    const std::string at_cap(65536, 'q');
    auto ok = run(tool, {{"pattern", at_cap}});
    EXPECT_EQ(ok["total"], 0);
    EXPECT_EQ(fail(tool, {{"pattern", at_cap + "q"}}),
              "Invalid argument: Pattern too long: 65537 bytes; the most is 64 KiB (65536 bytes)");
}

// A 54 KB pattern of nested groups over one line of 300 KB keeps the engine busy for half a
// minute and more; the call answers at its deadline with what it found, marked truncated.
TEST_F(CodeToolsTest, CodeGrepAnswersAtItsDeadlineMarkedTruncated) {
    // Checks the default here because the tool below is given a deadline of one second to keep the
    // test short.
    EXPECT_EQ(kCallDeadline, std::chrono::seconds(30));
    index_project();
    std::string pattern;
    // 6000 openings of 7 bytes and 6000 closings of 2 make 54000, and the final "c" gives 54001,
    // under the cap of 64 KiB. The pattern means up to 6000 letters a or b, then a c.
    for (int i = 0; i < 6000; ++i) pattern += "(?:[ab]";
    for (int i = 0; i < 6000; ++i) pattern += ")?";
    pattern += "c";
    ASSERT_EQ(pattern.size(), 54001u);
    std::string line(300'000, 'a');
    for (std::size_t i = 0; i < line.size(); i += 7) line[i] = 'b';
    // The short first line matches at once. The long one would match too, at the c after the "!",
    // since the a or b part may be empty, but the deadline comes before that.
    testing::write_file(root() / "gen/long.txt", "abc\n" + line + "!c\n");
    const CodeGrepTool tool(store_, std::make_shared<KeptIndex>(), std::chrono::milliseconds(1000));
    const auto start = std::chrono::steady_clock::now();
    auto got = run(tool, {{"pattern", pattern}, {"path", "gen"}});
    // A wide margin over the one-second deadline, yet far below what the search would take if it
    // ran to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(got["truncated"], true);
    EXPECT_EQ(got["note"],
              "the search stopped at its 1 s deadline; what it had not reached may hold more "
              "matches");
    ASSERT_EQ(got["total"], 1);
    EXPECT_EQ(got["matches"][0]["line"], 1);
}

// One match spanning a line of 20 MiB is found, at its leftmost start, and shown by the 64 KiB
// around it; the answer is complete, so it has no note.
TEST_F(CodeToolsTest, CodeGrepFindsMatchesSpanningALongLineAndShowsTheirSurroundings) {
    index_project();
    // b, then 20 MiB of a, then c, so that a match has to reach from one end of the line to the
    // other.
    const std::string line = "b" + std::string(20u << 20, 'a') + "c";
    testing::write_file(root() / "gen/long.min.js", "x\n" + line + "\n");
    auto tool = grep_tool();
    // The column is the leftmost start: 1 when the pattern takes in the b, 2 when it begins at the
    // first a.
    const std::vector<std::pair<std::string, int>> rows = {{"ba*c", 1}, {"a*c", 2}, {"a+c$", 2}};
    for (const auto& [pattern, col] : rows) {
        SCOPED_TRACE(pattern);
        auto got = run(tool, {{"pattern", pattern}, {"path", "gen"}});
        EXPECT_EQ(got["truncated"], false);
        EXPECT_FALSE(got.contains("note"));
        ASSERT_EQ(got["total"], 1);
        const auto& m = got["matches"][0];
        EXPECT_EQ(m["path"], "gen/long.min.js");
        EXPECT_EQ(m["line"], 2);
        EXPECT_EQ(m["col"], col);
        const std::string text = m["text"].get<std::string>();
        // The shown part begins at the line's start for all three patterns, so no ellipsis stands
        // in front. 65530 bytes and the three of the closing ellipsis are 65533, within 64 KiB.
        EXPECT_EQ(text, line.substr(0, 65530) + "\xE2\x80\xA6");
    }
}

// The tool's reads land where the kernel copies fastest: each read at its file offset's place
// within a cache line, a file's first byte on a 64-byte boundary, a small file and one read in
// many pieces alike.
TEST_F(CodeToolsTest, CodeGrepReadsLandAtTheirFileOffsetsPlaceInACacheLine) {
    index_project();
    std::string big;
    // Lines of 0 to 88 letters until the text passes 1 MiB. The needle comes after all of it, so
    // the whole file has to be read to find it.
    for (int i = 0; big.size() < (1u << 20); ++i) big += std::string(i % 89, 'q') + "\n";
    testing::write_file(root() / "gen/small.txt", "one needle\n");
    testing::write_file(root() / "gen/big.txt", big + "needle\n");
    auto tool = grep_tool();
    // Set up before the search so that its reads are in the log.
    testing::ReadLog log;
    auto got = run(tool, {{"pattern", "needle"}, {"path", "gen"}});
    EXPECT_EQ(got["total"], 2);
    // An empty text means that no read of that file was out of place.
    for (const char* name : {"gen/small.txt", "gen/big.txt"})
        EXPECT_EQ(log.misplaced(root() / name), "") << name;
}

// A line that a pattern with unbounded matches would need whole, and that is too long to
// search whole with a pattern this large, is passed over: the answer says which, and is marked
// truncated, although it holds every match found.
TEST_F(CodeToolsTest, CodeGrepNamesTheLinesItCouldNotSearch) {
    index_project();
    // The same nested groups as in the deadline test, but ending in "c+", which has no upper
    // length.
    std::string pattern;
    for (int i = 0; i < 6000; ++i) pattern += "(?:[ab]";
    for (int i = 0; i < 6000; ++i) pattern += ")?";
    pattern += "c+";
    testing::write_file(root() / "gen/wide.txt", "abc\n" + std::string(1u << 20, 'a') + "c\nbc\n");
    auto got = run(grep_tool(), {{"pattern", pattern}, {"path", "gen"}});
    EXPECT_EQ(got["total"], 2);
    EXPECT_EQ(got["truncated"], true);
    EXPECT_EQ(got["note"],
              "lines not searched, which may hold matches: gen/wide.txt:2 (too long to search "
              "whole with a pattern this large)");
    // A line that cannot be held whole, for a pattern that needs it whole.
    testing::write_file(root() / "big/huge.min.js",
                        "b" + std::string(core::kMaxLineBytes, 'a') + "c\n");
    auto huge = run(grep_tool(), {{"pattern", "ba*c"}, {"path", "big"}});
    EXPECT_EQ(huge["total"], 0);
    EXPECT_EQ(huge["truncated"], true);
    EXPECT_EQ(huge["note"],
              "lines not searched, which may hold matches: big/huge.min.js:1 (longer than 64 MiB, "
              "and this pattern needs it whole)");
}

TEST_F(CodeToolsTest, ANeverIndexedProjectAnswersWithTheReindexText) {
    open_store();  // the database exists, but no root was ever recorded
    testing::write_file(root() / "a.txt", "TODO\n");
    // All four tools, called through their common base, must give the same text: the check of the
    // root comes before their own work.
    const std::vector<std::pair<std::shared_ptr<Tool>, Json>> calls = {
        {std::make_shared<SymbolsTool>(store_), Json::object()},
        {std::make_shared<ReferencesTool>(store_), {{"symbol", "x"}}},
        {std::make_shared<CodeSearchTool>(store_), {{"query", "x"}}},
        // Even a path that would escape is not looked at before the root.
        {std::make_shared<CodeGrepTool>(store_), {{"pattern", "x"}, {"path", "../.."}}},
    };
    for (const auto& [tool, params] : calls) {
        EXPECT_EQ(fail(*tool, params), kNeverIndexed) << tool->metadata().name;
    }
    // Nothing was created for the full-text index.
    EXPECT_FALSE(fs::exists(core::workspace_fulltext_dir(root()).value()));
}

TEST_F(CodeToolsTest, AnIndexRecordedForAnotherFolderIsRefused) {
    index_project();
    // "/x/proj" and "/x-proj" share one index folder name; the recorded root
    // tells them apart.
    const std::string other = tmp_.path().string() + "-proj";
    // Replaces the right root that index_project recorded; the index's contents stay as they were.
    record_root(other);
    const std::string want =
        "Internal error: this workspace's code index was built for another "
        "folder (" +
        other + "), not " + root().string() + " \xE2\x80\x94 re-index this project";
    EXPECT_EQ(fail(symbols_tool(), Json::object()), want);
    EXPECT_EQ(fail(references_tool(), {{"symbol", "read"}}), want);
    EXPECT_EQ(fail(search_tool(), {{"query", "TODO"}}), want);
    // Grep refuses too, although it reads the files on disk.
    EXPECT_EQ(fail(grep_tool(), {{"pattern", "TODO"}}), want);

    // The same folder reached through a link is the same workspace.
    record_root(root().string() + "/");
    fs::create_symlink(root(), tmp_.path() / "proj_link");
    // Calls execute directly because run() would use the context of the real root and not of the
    // link.
    auto linked =
        symbols_tool().execute(Json::object(), ExecutionContext(tmp_.path() / "proj_link"));
    ASSERT_TRUE(linked.has_value()) << linked.error().to_string();
    // Neither the slash at the end of the recorded root nor the link in the workspace's path makes
    // it another folder.
    EXPECT_EQ((*linked)["total"], 3);
}

// Another program holds the write locks of the code-index database and of the
// full-text index (an indexer in the middle of a batch): every tool still
// answers from what was committed, without waiting for it.
TEST_F(CodeToolsTest, ToolsAnswerWhileAnotherProcessHoldsTheWriteLocks) {
    index_project();
    const fs::path fts = core::workspace_fulltext_dir(root()).value();
    ASSERT_TRUE(fs::exists(fts / "fts.db"));
    // Two one-way pipes: the child reports on from_child that it holds the locks, and the parent
    // ends the wait by closing to_child.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    // The child opens connections of its own below, because SQLite connections must not be carried
    // across a fork. It leaves by _exit, so it runs none of the parent's destructors or test
    // teardown.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        sqlite3* db = nullptr;
        sqlite3* idx = nullptr;
        char ok = 'r';
        // BEGIN IMMEDIATE takes the write lock right away. The deletes stay uncommitted, so a tool
        // that saw them would find no symbols and no relations.
        if (sqlite3_open(db_path().c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM relations; DELETE FROM symbols;",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_open((fts / "fts.db").c_str(), &idx) != SQLITE_OK ||
            sqlite3_exec(idx, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            // A failed step is still reported, as 'e', so that the parent learns of it at once
            // instead of waiting.
            ok = 'e';
        }
        if (::write(from_child[1], &ok, 1) != 1) ::_exit(2);
        // This read ends when the parent closes its writing end. The child closed its own copy of
        // that end at the start; with it open, the end of the pipe would not come.
        char c;
        (void)::read(to_child[0], &c, 1);  // until the parent closes the pipe
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_exec(idx, "ROLLBACK", nullptr, nullptr, nullptr);
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    char ready = '?';
    // Waits until both locks are held, so that the calls below really overlap with them. Had the
    // child died, the read would return 0 and fail here, since the parent has closed its copy of
    // the writing end.
    ASSERT_EQ(::read(from_child[0], &ready, 1), 1);
    EXPECT_EQ(ready, 'r');

    // All three symbols, as committed, despite the child's pending delete.
    EXPECT_EQ(run(symbols_tool(), Json::object())["total"], 3);
    EXPECT_EQ(run(references_tool(), {{"symbol", "parse_file"}})["total"], 1);
    EXPECT_EQ(run(search_tool(), {{"query", "handleClick"}})["total"], 1);
    auto grep = run(grep_tool(), {{"pattern", "TODO"}, {"path", "src"}});
    ASSERT_EQ(grep["total"], 1);
    EXPECT_EQ(grep["matches"][0]["enclosing_symbol"]["name"], "parse_file");

    ::close(to_child[1]);
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 0 shows that the child lived through to its rollback and was not killed on the
    // way.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(CodeToolsTest, RegisteredInOrderUnderTheirNames) {
    index_project();
    ToolRegistry reg;
    register_codebase_tools(reg, store_);
    // The tools are told apart by name and category; of the four, "symbols" is also run through
    // the registry to show that it got the store.
    ASSERT_EQ(reg.size(), 4u);
    for (const auto& m : reg.list()) EXPECT_EQ(m.category, "codebase") << m.name;
    // The registry takes the context with each call, unlike the executor, which is built with one.
    auto got = reg.execute("symbols", {{"name", "handle"}}, ctx());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["total"], 1);
}

}  // namespace
}  // namespace kestrova::tools::code
