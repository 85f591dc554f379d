// Every file tool against paths that try to leave the workspace: nothing
// outside is read, listed or changed, and each refusal carries the escape text.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "agent_tools/executor/context_handles.h"
#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Both outside files hold this text, so finding its first word in a tool's answer is taken as a
// leak.
constexpr const char* kSecret = "TOPSECRET-outside";
constexpr const char* kEscape = "Path escapes the workspace boundary: ";

struct EscapePath {
    std::string path;
    // Tools that act on a link itself (delete, move and copy sources) may
    // take these: the link lies inside even though its target does not.
    bool link_itself = false;
};

struct ToolCall {
    const char* tool;
    std::function<Json(const std::string&)> params;
    bool acts_on_link = false;  // the path is a delete/move/copy source
};

class EscapeTest : public ::testing::Test {
  protected:
    // A fresh workspace and outside folder for each call.
    void make_fixture(const fs::path& base) {
        ws = base / "ws";
        outside = base / "outside";
        testing::write_file(outside / "secret.txt", std::string(kSecret) + "\n");
        testing::write_file(outside / "dir" / "deep.txt", std::string(kSecret) + "\n");
        testing::write_file(ws / "inside.txt", "inside\n");
        testing::write_file(ws / "sub" / "keep.txt", "keep\n");
        fs::create_directory_symlink(outside, ws / "out_dir");
        fs::create_symlink(outside / "secret.txt", ws / "out_file");
        // The first hop, ws/out_file, is still inside; the path leaves only at the second, so
        // checking one link's target would not be enough.
        fs::create_symlink(ws / "out_file", ws / "chain");
        // Nothing exists at the target, so a tool that created a file through this link would add
        // outside/missing.txt and change the fingerprint.
        fs::create_symlink(outside / "missing.txt", ws / "dangling_out");
        // Resolved from ws/sub: one ".." gives ws, the second gives the folder holding both, and
        // "outside" follows.
        fs::create_directory_symlink("../../outside", ws / "sub" / "rel_out");
    }

    // Needs make_fixture first, since two rows hold the absolute path of this run's outside
    // folder. The rows go from plain climbs and absolute paths, through links used as parent
    // folders and NUL bytes, to links named as the last component; only those last ones set
    // link_itself.
    std::vector<EscapePath> paths() const {
        return {
            {".."},
            {"../outside/secret.txt"},
            {"a/../../outside"},
            {"sub/../../outside/dir"},
            {(outside / "secret.txt").string()},
            {outside.string()},
            {"out_dir/secret.txt"},
            {"out_dir/dir"},
            {"out_dir/new/x.txt"},
            {"sub/rel_out/secret.txt"},
            {std::string("..\0/x", 5)},
            {std::string("inside.txt\0/../../outside/secret.txt", 37)},
            {"out_dir", true},
            {"out_file", true},
            {"chain", true},
            {"dangling_out", true},
            {"sub/rel_out", true},
        };
    }

    static std::vector<ToolCall> calls() {
        // The search text occurs in the outside file, so an edit that got through would find its
        // match and change the fingerprint rather than fail for another reason.
        auto edits = Json{{{"type", "replace"}, {"search", "TOPSECRET"}, {"replace", "PWNED"}}};
        return {
            {"read_file",
             [](const std::string& p) {
                 return Json{{"path", p}};
             }},
            {"read_files",
             [](const std::string& p) {
                 return Json{{"paths", {"inside.txt", p}}};
             }},
            {"list_dir",
             [](const std::string& p) {
                 // Deep enough to reach outside/dir/deep.txt even when starting from "..", where
                 // it lies three levels down.
                 return Json{{"path", p}, {"max_depth", 5}};
             }},
            {"search_files",
             [](const std::string& p) {
                 return Json{{"path", p}};
             }},
            {"create_file",
             [](const std::string& p) {
                 // overwrite is on so that an existing file at the path cannot be the reason for
                 // the refusal.
                 return Json{{"path", p}, {"content", "PWNED"}, {"overwrite", true}};
             }},
            {"create_files",
             [](const std::string& p) {
                 return Json{{"files", {{{"path", p}, {"content", "PWNED"}}}}, {"overwrite", true}};
             }},
            {"edit_file",
             [edits](const std::string& p) {
                 return Json{{"path", p}, {"edits", edits}};
             }},
            {"create_dirs",
             [](const std::string& p) {
                 return Json{{"paths", {p, p + "/newdir"}}};
             }},
            {"delete",
             [](const std::string& p) {
                 return Json{{"paths", {p}}, {"force", true}};
             },
             true},
            {"delete",
             [](const std::string& p) {
                 // Here the link is a parent of what is deleted, not the thing deleted, so
                 // acts_on_link stays false: deleting out_dir may pass, deleting
                 // out_dir/secret.txt must not.
                 return Json{{"paths", {p + "/secret.txt"}}, {"force", true}};
             }},
            {"move_path",
             [](const std::string& p) {
                 return Json{{"sources", {p}}, {"destination", "moved_here"}};
             },
             true},
            {"move_path",
             [](const std::string& p) {
                 return Json{{"sources", {"inside.txt"}}, {"destination", p}, {"overwrite", true}};
             }},
            {"move_path",
             [](const std::string& p) {
                 return Json{{"sources", {"sub"}}, {"destination", p}, {"overwrite", true}};
             }},
            {"copy_path",
             [](const std::string& p) {
                 return Json{{"sources", {p}}, {"destination", "copied_here"}};
             },
             true},
            {"copy_path",
             [](const std::string& p) {
                 return Json{{"sources", {"inside.txt"}}, {"destination", p}, {"overwrite", true}};
             }},
            {"copy_path",
             [](const std::string& p) {
                 return Json{{"sources", {"sub"}}, {"destination", p}, {"overwrite", true}};
             }},
        };
    }

    void every_call_against_every_row();

    fs::path ws, outside;
};

TEST_F(EscapeTest, NothingOutsideIsReadListedOrChanged) {
    // Both ways of reaching a path: openat2, and one component at a time.
    for (bool walk_only : {false, true}) {
        // The setting outlasts the call, so it is put back after the loop for the tests that
        // follow. The checks in between are EXPECTs, which do not return early, so that line is
        // reached.
        set_component_walk_only(walk_only);
        SCOPED_TRACE(walk_only ? "component walk" : "openat2");
        every_call_against_every_row();
    }
    set_component_walk_only(false);
}

// Runs 16 calls against 17 paths, 272 pairs for each way of resolving. Each pair gets its own
// temporary folder, because a permitted delete or move changes the workspace and would spoil the
// next pair.
void EscapeTest::every_call_against_every_row() {
    for (const auto& call : calls()) {
        // No upper bound here: the rows depend on the fixture, so their number is known only after
        // it is built. The round with i at 17 builds one more fixture and stops.
        for (size_t i = 0;; ++i) {
            testing::TempDir tmp;
            make_fixture(tmp.path());
            const auto rows = paths();
            if (i >= rows.size()) break;
            const EscapePath& escape = rows[i];
            SCOPED_TRACE(std::string(call.tool) + " " + Json(escape.path).dump() + " " +
                         call.params(escape.path).dump());
            const std::string before = testing::tree_fingerprint(outside);
            ToolExecutor exec = workspace_executor(ExecutionContext(ws), nullptr);
            auto r = exec.execute(call.tool, call.params(escape.path));

            EXPECT_EQ(testing::tree_fingerprint(outside), before) << "outside changed";
            // A refused path can come back inside a successful result, as delete does it, or as an
            // error, so both are turned into one text to search.
            const std::string text = r ? r->dump() : r.error().to_string();
            EXPECT_EQ(text.find("TOPSECRET"), std::string::npos)
                << "outside content leaked: " << text;
            EXPECT_EQ(text.find("deep.txt"), std::string::npos)
                << "outside listing leaked: " << text;
            // Holds for 15 of the 272 pairs, three source calls times five links. For them the
            // refusal text is not required, but the checks above on changes and leaks still apply.
            const bool may_pass = call.acts_on_link && escape.link_itself;
            if (!may_pass) {
                EXPECT_NE(text.find(kEscape), std::string::npos) << text;
            }
        }
    }
}

// The rows the issue names, each checked for its exact refusal and effect.
TEST_F(EscapeTest, NamedRows) {
    testing::TempDir tmp;
    make_fixture(tmp.path());
    const std::string before = testing::tree_fingerprint(outside);
    ToolExecutor exec = workspace_executor(ExecutionContext(ws), nullptr);

    // A link to an outside folder as destination.
    auto to_link =
        exec.execute("copy_path", {{"sources", {"inside.txt"}}, {"destination", "out_dir"}});
    ASSERT_FALSE(to_link);
    EXPECT_EQ(to_link.error().to_string(), std::string("Invalid argument: ") + kEscape + "out_dir");
    // A link to an outside file overwritten.
    auto over =
        exec.execute("create_file", {{"path", "out_file"}, {"content", "x"}, {"overwrite", true}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), std::string("Invalid argument: ") + kEscape + "out_file");
    // Delete with force through a link: only the link goes.
    auto del = exec.execute("delete", {{"paths", {"out_dir"}}, {"force", true}});
    ASSERT_TRUE(del);
    EXPECT_EQ((*del)["deleted"], Json{(ws / "out_dir").string()});
    // symlink_status looks at the link's own entry. Following it would also report nothing if the
    // outside folder had been deleted and the link left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "out_dir")));
    // "..\0/x" with force.
    const std::string nul("..\0/x", 5);
    auto nul_del = exec.execute("delete", {{"paths", {nul}}, {"force", true}});
    ASSERT_TRUE(nul_del);
    // Adding nul as a std::string keeps all five bytes; the error has to repeat the path whole,
    // not stop at "..".
    EXPECT_EQ((*nul_del)["failed"][0]["error"], std::string("Invalid argument: ") + kEscape + nul);
    EXPECT_EQ(testing::tree_fingerprint(outside), before);
    // Had the path been cut at the NUL, the forced delete would have been aimed at "..", the
    // folder that holds the workspace.
    EXPECT_TRUE(fs::exists(ws / "inside.txt"));
}

// A workspace file that is a hard link of an outside file: writes through the
// workspace name replace that name's file (same mode) instead of writing into
// the shared one, so the outside name keeps its content.
TEST_F(EscapeTest, HardLinkOfAnOutsideFileIsReplacedNotWrittenThrough) {
    testing::TempDir tmp;
    make_fixture(tmp.path());
    for (const char* name : {"edit.txt", "create.txt", "batch.txt"}) {
        ASSERT_EQ(::link((outside / "secret.txt").c_str(), (ws / name).c_str()), 0);
    }
    // The mode belongs to the inode, so this sets it for the three workspace names too; it comes
    // before the fingerprint so that it is part of the baseline.
    ASSERT_EQ(::chmod((outside / "secret.txt").c_str(), 0640), 0);
    const std::string before = testing::tree_fingerprint(outside);
    ToolExecutor exec = workspace_executor(ExecutionContext(ws), nullptr);

    auto edit = exec.execute(
        "edit_file",
        {{"path", "edit.txt"},
         {"edits", {{{"type", "replace"}, {"search", "TOPSECRET"}, {"replace", "EDITED"}}}}});
    ASSERT_TRUE(edit) << edit.error().to_string();
    EXPECT_EQ((*edit)["edits_applied"], 1);
    auto create = exec.execute(
        "create_file", {{"path", "create.txt"}, {"content", "CREATED"}, {"overwrite", true}});
    ASSERT_TRUE(create) << create.error().to_string();
    auto batch = exec.execute(
        "create_files",
        {{"files", {{{"path", "batch.txt"}, {"content", "BATCH"}}}}, {"overwrite", true}});
    ASSERT_TRUE(batch) << batch.error().to_string();

    EXPECT_EQ(testing::tree_fingerprint(outside), before);
    EXPECT_EQ(testing::read_all(outside / "secret.txt"), std::string(kSecret) + "\n");
    // "TOPSECRET-outside" with its first word replaced: the edit read the shared content but wrote
    // a new file.
    EXPECT_EQ(testing::read_all(ws / "edit.txt"), "EDITED-outside\n");
    EXPECT_EQ(testing::read_all(ws / "create.txt"), "CREATED");
    EXPECT_EQ(testing::read_all(ws / "batch.txt"), "BATCH");
    for (const char* name : {"edit.txt", "create.txt", "batch.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat((ws / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        // One name means the tool gave this name a new inode; writing into the shared one would
        // leave the count above one.
        EXPECT_EQ(st.st_nlink, 1u) << name;
    }
}

}  // namespace
}  // namespace kestrova::tools::files
