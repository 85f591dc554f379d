// A small project in several languages indexed end to end by the project indexer (walk,
// parse, store, resolve), then asked through the code tools as an agent asks them.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/executor/store_handle.h"
#include "agent_tools/families.h"
#include "core/events/bus.h"
#include "core/indexer/project.h"
#include "core/project_paths.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::code {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One file to write: its path relative to the project root, and its whole content.
struct Source {
    const char* path;
    const char* text;
};

// The tests rely on exact names and line positions in these texts, so an added line can shift an
// expected number. Some names repeat on purpose of the lookups: format is defined in TypeScript,
// in Python and in the filtered folder, and zephyrine stands in three files.
const Source kProject[] = {
    {"core/src/lib.rs",
     "/// Parses one record.\n"
     "pub fn parse_record(line: &str) -> Record {\n"
     "    Record { text: normalize(line) }\n"
     "}\n"
     "pub struct Record {\n"
     "    pub text: String,\n"
     "}\n"
     "fn normalize(s: &str) -> String {\n"
     "    s.trim().to_string()\n"
     "}\n"},
    {"web/src/app.ts",
     "import { format } from './format.ts';\n"
     "export class Dashboard {\n"
     "  render(): string {\n"
     "    return format('zephyrine totals');\n"
     "  }\n"
     "}\n"},
    {"web/src/format.ts",
     "export function format(text: string): string {\n"
     "  return text.toUpperCase();\n"
     "}\n"},
    {"tools/report.py",
     "import json\n"
     "\n"
     "def format(rows):\n"
     "    return json.dumps(rows)\n"
     "\n"
     "class Reporter:\n"
     "    def emit(self, rows):\n"
     "        return format(rows)\n"},
    {"svc/main.go",
     "package main\n"
     "\n"
     "func main() {\n"
     "\tserve()\n"
     "}\n"
     "\n"
     "func serve() {}\n"},
    {"native/io.h", "int read_all(const char *path);\n"},
    {"native/io.c",
     "#include \"io.h\"\n"
     "int read_all(const char *path) {\n"
     "    return open_file(path);\n"
     "}\n"},
    {"site/style.css",
     "@keyframes pulse { from { opacity: 0; } }\n"
     ".banner { animation: pulse 2s; }\n"},
    {"site/index.html", "<html><head><title>Zephyrine</title></head><body></body></html>\n"},
    {"README.txt", "zephyrine notes\n"},
    // Skipped by the walk's default filter.
    {"node_modules/dep/index.js", "export function format() {}\n"},
};

// Builds, indexes and opens the project afresh for each test, so a test may delete files or index
// again without touching the others.
class IndexedProjectTest : public ::testing::Test {
  protected:
    // The order matters: the scratch home is in place before the indexer runs, and the store is
    // opened after the indexer has written it. A failed ASSERT here skips the test body, but
    // TearDown still runs and copes with members never filled.
    void SetUp() override {
        fs::create_directories(tmp_.path() / "home");
        home_.emplace((tmp_.path() / "home").string());
        for (const auto& s : kProject) testing::write_file(root() / s.path, s.text);

        core::NoopBus bus;
        languages::LanguageRegistry registry;
        core::Options options;
        // Three jobs and ten files at 4 a batch make the run go through parallel work and a last
        // batch that is not full.
        options.jobs = 3;
        options.batch = 4;  // several batches for a few files
        auto report = core::index_project(root(), registry, bus, options);
        ASSERT_TRUE(report.has_value()) << report.error().to_string();
        // The table has eleven entries and one is filtered out, so ten are expected. README.txt
        // counts as stored although no language claims it. Another filtered entry would need a
        // larger subtraction here.
        ASSERT_EQ(report->progress.total, std::size(kProject) - 1);
        ASSERT_EQ(report->progress.stored, std::size(kProject) - 1);
        ASSERT_EQ(report->progress.failed, 0u);

        auto opened = core::Store::open(core::workspace_db_path(root()).value());
        ASSERT_TRUE(opened.has_value());
        store_ = core::make_shared_store(std::move(*opened));
        tools_.emplace(workspace_executor(ExecutionContext(root()), store_));
    }
    // Reset from user to used: the executor holds the store, so it goes first, and the home is
    // restored only after both are gone.
    void TearDown() override {
        tools_.reset();
        store_.reset();
        home_.reset();
    }

    // The project lies beside the home folder, not above it, so the walk does not meet what is
    // written there.
    fs::path root() const { return tmp_.path() / "proj"; }

    // Runs a tool by name through the executor. A failure is recorded and a null Json returned, so
    // the test goes on and its later checks fail too; the error is read only when there is one.
    Json call(const std::string& tool, Json params) {
        auto got = tools_->execute(tool, std::move(params));
        EXPECT_TRUE(got.has_value()) << got.error().to_string();
        return got.value_or(Json());
    }

    testing::TempDir tmp_;
    std::optional<testing::ScopedHome> home_;
    StoreHandle store_;
    std::optional<ToolExecutor> tools_;
};

// Collects one string field from each item. Sorting frees the comparison from the tools' result
// order, while duplicates stay and would show as a mismatch. An item without the key throws.
std::vector<std::string> column(const Json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.at(key).get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(IndexedProjectTest, SymbolsOfEveryLanguage) {
    // The two definitions, and the TypeScript import that names one of them.
    auto format = call("symbols", {{"name", "format"}});
    // An exact list, so it also shows that format from node_modules was not indexed.
    EXPECT_EQ(column(format["symbols"], "file"),
              (std::vector<std::string>{"tools/report.py", "web/src/app.ts", "web/src/format.ts"}));

    auto record = call("symbols", {{"name", "parse_record"}});
    // ASSERT rather than EXPECT, because the checks below read element 0.
    ASSERT_EQ(record["total"], 1);
    EXPECT_EQ(record["symbols"][0]["file"], "core/src/lib.rs");
    EXPECT_EQ(record["symbols"][0]["kind"], "function");
    EXPECT_EQ(record["symbols"][0]["line"], 2);
    // The signature ends before the opening brace of the body.
    EXPECT_EQ(record["symbols"][0]["signature"], "pub fn parse_record(line: &str) -> Record");

    struct Case {
        const char* name;
        const char* file;
    };
    // One symbol for each further language. The file filter matters for read_all, which
    // native/io.h declares as well. At least one row is asked for, not exactly one, since name
    // matches substrings.
    for (const Case& c : {Case{"Dashboard", "web/src/app.ts"}, Case{"Reporter", "tools/report.py"},
                          Case{"serve", "svc/main.go"}, Case{"read_all", "native/io.c"},
                          Case{"pulse", "site/style.css"}}) {
        auto got = call("symbols", {{"name", c.name}, {"file", c.file}});
        EXPECT_GE(got["total"].get<int>(), 1) << c.name;
    }
    // Nothing from the filtered dependency folder.
    EXPECT_EQ(call("symbols", {{"file", "node_modules"}})["total"], 0);
}

TEST_F(IndexedProjectTest, ReferencesWithTheirSourceSymbols) {
    auto normalize = call("references", {{"symbol", "normalize"}});
    ASSERT_EQ(normalize["total"], 1);
    EXPECT_EQ(normalize["references"][0]["file"], "core/src/lib.rs");
    EXPECT_EQ(normalize["references"][0]["source"], "parse_record");
    EXPECT_EQ(normalize["references"][0]["line"], 3);

    auto format = call("references", {{"symbol", "format"}});
    std::vector<std::string> sources;
    // Joins file, calling symbol and kind into one string, such as "web/src/app.ts:render:calls",
    // so that a single lookup checks all three.
    for (const auto& r : format["references"]) {
        sources.push_back(r["file"].get<std::string>() + ":" + r["source"].get<std::string>() +
                          ":" + r["kind"].get<std::string>());
    }
    std::sort(sources.begin(), sources.end());
    // The lookup goes by name alone, so callers of the TypeScript and the Python format come back
    // together. Only presence is checked, which leaves room for other rows such as the import.
    EXPECT_TRUE(std::find(sources.begin(), sources.end(), "web/src/app.ts:render:calls") !=
                sources.end())
        << format.dump();
    EXPECT_TRUE(std::find(sources.begin(), sources.end(), "tools/report.py:emit:calls") !=
                sources.end())
        << format.dump();

    auto serve = call("references", {{"symbol", "serve"}});
    ASSERT_EQ(serve["total"], 1);
    EXPECT_EQ(serve["references"][0]["source"], "main");
    // The use in the animation property of .banner is the one reference; the @keyframes rule is
    // the definition.
    EXPECT_EQ(call("references", {{"symbol", "pulse"}})["total"], 1);
}

TEST_F(IndexedProjectTest, CodeSearchFindsContentAndSymbolNames) {
    // The word stands in three files, and README.txt is the one left out. The hit in
    // site/index.html, where it is written "Zephyrine", shows that case does not matter.
    auto words = call("code_search", {{"query", "zephyrine"}});
    EXPECT_EQ(column(words["matches"], "path"),
              (std::vector<std::string>{"site/index.html", "web/src/app.ts"}))
        << "files no language claims are stored but not searchable: " << words.dump();
    auto by_symbol = call("code_search", {{"query", "Reporter"}});
    // At least one match is required before the first is read, which has to be the file defining
    // the class.
    ASSERT_GE(by_symbol["total"].get<int>(), 1);
    EXPECT_EQ(by_symbol["matches"][0]["path"], "tools/report.py");
    EXPECT_EQ(by_symbol["matches"][0]["language"], "python");
}

// The index the tools read is the one the indexer wrote, imports resolved to files.
TEST_F(IndexedProjectTest, ImportsResolvedAndReindexUnchanged) {
    {
        // The block releases the store lock before call() further down takes it again through
        // open_index.
        auto guard = core::lock_store(store_);
        // The inner join drops relations without a resolved target file, such as Python's import
        // json. Names keep the quotes of the source, and the double quote sorts before the single
        // one, so "io.h" comes first.
        auto rows = guard->query_vec<std::string>(
            "SELECT r.target_name || ' -> ' || f.path FROM relations r JOIN files f ON f.id = "
            "r.target_file_id ORDER BY r.target_name",
            {}, [](const core::Statement& s) { return s.get_text(0); });
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(*rows, (std::vector<std::string>{
                             "\"io.h\" -> " + (root() / "native/io.h").string(),
                             "'./format.ts' -> " + (root() / "web/src/format.ts").string()}));
    }
    core::NoopBus bus;
    languages::LanguageRegistry registry;
    auto again = core::index_project(root(), registry, bus, {});
    ASSERT_TRUE(again.has_value());
    // Nothing was edited since SetUp, so the second run must recognise each file as unchanged and
    // store none.
    EXPECT_EQ(again->progress.unchanged, again->progress.total);
    EXPECT_EQ(again->progress.stored, 0u);

    // Both the definition of serve and its only call are in this file, so its removal must clear
    // the symbol and the reference.
    fs::remove(root() / "svc/main.go");
    auto after_removal = core::index_project(root(), registry, bus, {});
    ASSERT_TRUE(after_removal.has_value());
    EXPECT_EQ(after_removal->removed, 1u);
    // Asked through the executor made in SetUp, so this also shows that open tools see what a
    // later indexing run changed.
    EXPECT_EQ(call("symbols", {{"name", "serve"}})["total"], 0);
    EXPECT_EQ(call("references", {{"symbol", "serve"}})["total"], 0);
}

}  // namespace
}  // namespace kestrova::tools::code
