// list_dir and search_files on real trees.
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The tree mixes plain files with hidden names and a node_modules folder, so each listing also
// shows what the walk leaves out. Without a pattern, a search from the root finds five files:
// README.md, app.log, notes.yml, src/main.rs and src/lib/mod.rs. The limit tests below rely on
// that count.
class WalkToolsTest : public testing::WorkspaceToolsTest {
  protected:
    // The lengths of the contents matter as well as the names: list_dir is expected to report 5
    // for "hello", 3 for "log" and 4 for "a: 1".
    void SetUp() override {
        testing::write_file(tmp.path() / "README.md", "hello");  // 5 bytes
        testing::write_file(tmp.path() / "src/lib/mod.rs", "mod x;");
        testing::write_file(tmp.path() / "src/main.rs", "fn main() {}");
        testing::write_file(tmp.path() / ".env", "SECRET=1");
        testing::write_file(tmp.path() / ".github/ci.yml", "on: push");
        testing::write_file(tmp.path() / "node_modules/pkg/index.js", "x");
        testing::write_file(tmp.path() / "app.log", "log");
        testing::write_file(tmp.path() / "notes.yml", "a: 1");
    }
    // A set drops order and duplicates, so these comparisons pin only which paths appear. A test
    // that cares about order has to collect a vector instead.
    static std::set<std::string> paths(const Json& list) {
        std::set<std::string> out;
        for (const auto& e : list) out.insert(e["path"]);
        return out;
    }
};

TEST_F(WalkToolsTest, ListRootOneLevelSortedDirsFirst) {
    // Null is accepted like an empty object because ListDirTool passes true for null_is_empty to
    // its base.
    for (Json params : {Json(nullptr), Json::object()}) {
        Json r = ok("list_dir", params);
        EXPECT_EQ(r["dir"], "");
        EXPECT_EQ(r["truncated"], false);
        // Within the files the order is by byte value, which puts the capital R of README.md
        // before app.log. A directory has no size key here, whereas search_files gives it a null
        // size.
        EXPECT_EQ(r["entries"], (Json{{{"is_dir", true}, {"path", "src"}},
                                      {{"is_dir", false}, {"path", "README.md"}, {"size", 5}},
                                      {{"is_dir", false}, {"path", "app.log"}, {"size", 3}},
                                      {{"is_dir", false}, {"path", "notes.yml"}, {"size", 4}}}));
    }
    // list_dir treats depth 0 as one level; search_files with depth 0 finds nothing.
    EXPECT_EQ(ok("list_dir", {{"max_depth", 0}}), ok("list_dir", {{"max_depth", 1}}));
}

TEST_F(WalkToolsTest, ListDeeperAndRelativeDir) {
    Json r = ok("list_dir", {{"max_depth", 2}});
    std::vector<std::string> order;
    for (const auto& e : r["entries"]) order.push_back(e["path"]);
    // Directories of every level come before the first file, so src/main.rs ends up last instead
    // of following src/lib.
    EXPECT_EQ(order, (std::vector<std::string>{"src", "src/lib", "README.md", "app.log",
                                               "notes.yml", "src/main.rs"}));
    // Paths are relative to the listed directory, hence lib/mod.rs and not src/lib/mod.rs.
    Json sub = ok("list_dir", {{"path", "src"}, {"max_depth", 5}});
    EXPECT_EQ(sub["dir"], "src");
    EXPECT_EQ(paths(sub["entries"]), (std::set<std::string>{"lib", "lib/mod.rs", "main.rs"}));
}

TEST_F(WalkToolsTest, ListLimits) {
    // With a limit of 0 the flag tells whether anything was held back: true for the root, which
    // has entries, and false for the empty folder below.
    Json none = ok("list_dir", {{"max_results", 0}});
    EXPECT_TRUE(none["entries"].empty());
    EXPECT_EQ(none["truncated"], true);
    // Besides being listed itself, this folder raises the root's visible entries from four to
    // five, which the exact and cut limits below depend on.
    fs::create_directory(tmp.path() / "empty");
    Json empty = ok("list_dir", {{"path", "empty"}, {"max_results", 0}});
    EXPECT_EQ(empty["truncated"], false);
    // The root now holds five entries that pass the filters.
    Json exact = ok("list_dir", {{"max_results", 5}});
    EXPECT_EQ(exact["entries"].size(), 5u);
    EXPECT_EQ(exact["truncated"], false);
    Json cut = ok("list_dir", {{"max_results", 4}});
    EXPECT_EQ(cut["entries"].size(), 4u);
    EXPECT_EQ(cut["truncated"], true);

    // 520 files are more than the 500 that can be returned, so a request for 1000 has to come back
    // cut.
    for (int i = 0; i < 520; ++i) testing::write_file(tmp.path() / "many" / std::to_string(i), "");
    Json capped = ok("list_dir", {{"path", "many"}, {"max_results", 1000}});
    EXPECT_EQ(capped["entries"].size(), 500u);
    EXPECT_EQ(capped["truncated"], true);
}

TEST_F(WalkToolsTest, ListFailuresAndLinks) {
    const std::string root = tmp.path().string();
    EXPECT_EQ(fail("list_dir", {{"path", "README.md"}}),
              "Invalid argument: Not a directory: " + root + "/README.md");
    EXPECT_EQ(fail("list_dir", {{"path", "nope"}}), "Not found: Path not found: " + root + "/nope");
    EXPECT_EQ(fail("list_dir", {{"path", ".."}}),
              "Invalid argument: Path escapes the workspace boundary: ..");
    // A negative or fractional depth is refused, neither wrapped to a huge unsigned number nor
    // rounded.
    EXPECT_EQ(fail("list_dir", {{"max_depth", -1}}),
              "Invalid argument: Invalid parameters: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(
        fail("list_dir", {{"max_depth", 1.5}}),
        "Invalid argument: Invalid parameters: invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(fail("list_dir", {{"path", 3}}),
              "Invalid argument: Invalid parameters: invalid type: integer `3`, expected a string");

    fs::create_directory_symlink(tmp.path() / "src", tmp.path() / "src_link");
    // Depth 3 is just enough to reach src_link/lib/mod.rs, so a walk that followed the link would
    // show up here.
    Json r = ok("list_dir", {{"max_depth", 3}});
    bool seen = false;
    for (const auto& e : r["entries"]) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_NE(e["path"].get<std::string>().rfind("src_link/", 0), 0u)
            << "walked through a link";
        if (e["path"] == "src_link") {
            seen = true;
            EXPECT_EQ(e["is_dir"], false);
            // A symbolic link's own size is the length of the target path it stores, not the size
            // of what it points to.
            EXPECT_EQ(e["size"], (tmp.path() / "src").string().size());
        }
    }
    // Without this the loop would also pass if the link were missing from the listing.
    EXPECT_TRUE(seen);
}

TEST_F(WalkToolsTest, SearchPatternsAndTypes) {
    // A glob without a slash matches the name at any depth, so both the nested and the shallower
    // file are found.
    Json rs = ok("search_files", {{"path", "."}, {"pattern", "*.rs"}});
    EXPECT_EQ(paths(rs["matches"]), (std::set<std::string>{"src/lib/mod.rs", "src/main.rs"}));
    EXPECT_EQ(rs["truncated"], false);
    for (const auto& m : rs["matches"]) {
        EXPECT_EQ(m["is_dir"], false);
        EXPECT_TRUE(m["size"].is_number());
    }
    // Relative to the searched directory.
    EXPECT_EQ(paths(ok("search_files", {{"path", "src"}, {"pattern", "mod.rs"}})["matches"]),
              (std::set<std::string>{"lib/mod.rs"}));
    // Hidden folders are not entered; a named hidden file at the top is listed.
    EXPECT_TRUE(ok("search_files", {{"path", "."}, {"pattern", "*.yml"}})["matches"].size() == 1);
    EXPECT_EQ(paths(ok("search_files", {{"path", "."}, {"pattern", ".env"}})["matches"]),
              (std::set<std::string>{".env"}));
    // Braces, exclusion, types.
    EXPECT_EQ(paths(ok("search_files", {{"path", "."}, {"pattern", "*.{md,log}"}})["matches"]),
              (std::set<std::string>{"README.md", "app.log"}));
    // A lone exclusion keeps everything else, but it does not bring the hidden files or
    // node_modules back.
    EXPECT_EQ(paths(ok("search_files", {{"path", "."}, {"pattern", "!*.log"}})["matches"]),
              (std::set<std::string>{"README.md", "notes.yml", "src/lib/mod.rs", "src/main.rs"}));
    // Directories are listed though their names do not match *.rs, since a file pattern does not
    // filter out the folders that may hold matches.
    Json both = ok("search_files", {{"path", "."}, {"pattern", "*.rs"}, {"file_type", "both"}});
    EXPECT_EQ(paths(both["matches"]),
              (std::set<std::string>{"src", "src/lib", "src/lib/mod.rs", "src/main.rs"}));
    for (const auto& m : both["matches"]) {
        if (m["is_dir"] == true) {
            EXPECT_TRUE(m["size"].is_null());
        }
    }
    EXPECT_EQ(paths(ok("search_files", {{"path", "."}, {"file_type", "dirs"}})["matches"]),
              (std::set<std::string>{"src", "src/lib"}));
    // Naming node_modules does not make the walk list it, and no file matches, so only the
    // ordinary directories remain.
    EXPECT_EQ(
        paths(ok("search_files",
                 {{"path", "."}, {"pattern", "node_modules"}, {"file_type", "both"}})["matches"]),
        (std::set<std::string>{"src", "src/lib"}));
    // Inside a skipped folder the start is not judged.
    EXPECT_EQ(paths(ok("search_files", {{"path", "node_modules"}})["matches"]),
              (std::set<std::string>{"pkg/index.js"}));
    EXPECT_EQ(ok("search_files", {{"path", "."}, {"pattern", ""}}),
              ok("search_files", {{"path", "."}}));
    // A pattern that starts with # counts as a comment and filters nothing. Comparing whole
    // answers checks total_scanned and the flag too.
    EXPECT_EQ(ok("search_files", {{"path", "."}, {"pattern", "# comment"}}),
              ok("search_files", {{"path", "."}}));
    // A directory name selects directories, not the files inside them.
    EXPECT_EQ(paths(ok("search_files",
                       {{"path", "."}, {"pattern", "src"}, {"file_type", "both"}})["matches"]),
              (std::set<std::string>{"src", "src/lib"}));
}

TEST_F(WalkToolsTest, SearchLimitsAndCounts) {
    // Only the start directory lies at depth 0, and it is not counted, so the total is 0 as well.
    Json zero_depth = ok("search_files", {{"path", "."}, {"max_depth", 0}});
    EXPECT_EQ(zero_depth,
              (Json{{"matches", Json::array()}, {"total_scanned", 0}, {"truncated", false}}));
    Json none = ok("search_files", {{"path", "."}, {"max_results", 0}});
    EXPECT_TRUE(none["matches"].empty());
    EXPECT_EQ(none["truncated"], true);
    // Only a lower bound holds, because directories met before the first file are counted too.
    EXPECT_GE(none["total_scanned"], 1);
    // Exactly as many files as the limit: all listed, not truncated.
    Json all = ok("search_files", {{"path", "."}});
    // The limit for the next call is taken from this answer, so it equals the number of files
    // exactly.
    const size_t files = all["matches"].size();
    EXPECT_EQ(files, 5u);
    Json exact = ok("search_files", {{"path", "."}, {"max_results", files}});
    EXPECT_EQ(exact["matches"].size(), files);
    EXPECT_EQ(exact["truncated"], false);
    // Reaching the limit does not stop the walk by itself; it runs on to the end looking for one
    // more file, so both totals agree.
    EXPECT_EQ(exact["total_scanned"], all["total_scanned"]);

    for (int i = 0; i < 520; ++i) testing::write_file(tmp.path() / "many" / std::to_string(i), "");
    Json capped = ok("search_files", {{"path", "many"}, {"max_results", 1000}});
    EXPECT_EQ(capped["matches"].size(), 500u);
    EXPECT_EQ(capped["truncated"], true);
}

TEST_F(WalkToolsTest, SearchFailures) {
    const std::string root = tmp.path().string();
    EXPECT_EQ(fail("search_files", {{"path", "README.md"}}),
              "Invalid argument: Not a directory: " + root + "/README.md");
    EXPECT_EQ(fail("search_files", {{"path", "nope"}}),
              "Not found: Path not found: " + root + "/nope");
    // Unlike list_dir, a search has no default root.
    EXPECT_EQ(fail("search_files", Json::object()),
              "Invalid argument: Invalid parameters: missing field `path`");
    // The type words are case-sensitive.
    EXPECT_EQ(fail("search_files", {{"path", "."}, {"file_type", "Files"}}),
              "Invalid argument: Invalid parameters: unknown variant `Files`, expected one of "
              "`files`, `dirs`, `both`");
    // An explicit null is a type error; the default "files" applies only when the key is absent.
    EXPECT_EQ(fail("search_files", {{"path", "."}, {"file_type", nullptr}}),
              "Invalid argument: Invalid parameters: invalid type: null, expected a string");
    // The character class is never closed. Only the prefix is compared, as the rest of the message
    // comes from the glob parser.
    const std::string bad = fail("search_files", {{"path", "."}, {"pattern", "[abc"}});
    EXPECT_EQ(bad.rfind("Internal error: directory walker: ", 0), 0u) << bad;
    // Links are listed as files with their own size and never entered.
    fs::create_directory_symlink(tmp.path() / "src", tmp.path() / "src_link");
    Json r = ok("search_files", {{"path", "."}, {"pattern", "src_link*"}});
    EXPECT_EQ(r["matches"], (Json{{{"path", "src_link"},
                                   {"is_dir", false},
                                   {"size", (tmp.path() / "src").string().size()}}}));
}

}  // namespace
}  // namespace kestrova::tools::files
