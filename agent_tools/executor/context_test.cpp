/*
 * Tests the path gate and the handle walk against a real folder tree with links that stay inside,
 * lead outside, dangle or loop. The gate tests check which text is accepted, what path comes back
 * and the exact refusal wording. The handle tests run the same cases with openat2 allowed and with
 * the component walk forced, expecting equal results from both. The fixture builds a fresh tree
 * for each test, and tests add further links as they need them.
 */
#include "agent_tools/executor/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context_handles.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools {
namespace {

namespace fs = std::filesystem;

class ContextTest : public ::testing::Test {
  protected:
    // The workspace and the outside folder are siblings, so one ".." too many or one link is
    // enough to leave. chain needs two hops to get out, and dangling_out points to an outside name
    // that does not exist, so a refusal cannot depend on the target being there.
    void SetUp() override {
        root = tmp.path() / "ws";
        outside = tmp.path() / "outside";
        testing::write_file(root / "src" / "a.rs", "fn a() {}\n");
        testing::write_file(outside / "secret.txt", "secret\n");
        fs::create_directory_symlink(outside, root / "out_dir");
        fs::create_symlink(outside / "secret.txt", root / "out_file");
        fs::create_symlink(root / "out_file", root / "chain");
        fs::create_symlink(outside / "missing", root / "dangling_out");
        fs::create_directory_symlink(root / "src", root / "src_link");
    }
    testing::TempDir tmp;
    fs::path root, outside;
};

TEST_F(ContextTest, DefaultsOfANewContext) {
    ExecutionContext ctx(root);
    EXPECT_EQ(ctx.max_file_size, 10485760u);
    EXPECT_EQ(ctx.result_cap, 500u);
    EXPECT_FALSE(ctx.follow_links);
    EXPECT_FALSE(ctx.in_conversation);
    EXPECT_FALSE(ctx.secondary_root || ctx.conversation_id || ctx.agent_id || ctx.task_id ||
                 ctx.shared_channel);
    // The bus must be set even when nobody supplies one, so that it can be used without a null
    // check.
    ASSERT_TRUE(ctx.event_bus);
    EXPECT_TRUE(ctx.event_bus->is_noop());
}

TEST_F(ContextTest, LexicalResolution) {
    ExecutionContext ctx(root);
    // An empty out means the gate must refuse. Both "" and "." stand for the root, a new file
    // below missing folders is accepted, and "a/../../x" is refused because folding it climbs one
    // level above the root.
    struct Case {
        std::string in;
        std::optional<fs::path> out;
    } cases[] = {
        {".", root},
        {"", root},
        {"src/../src/a.rs", root / "src/a.rs"},
        {(root / "src/a.rs").string(), root / "src/a.rs"},
        {"src//a.rs", root / "src/a.rs"},
        {"new/dir/file.txt", root / "new/dir/file.txt"},
        {"src_link/a.rs", root / "src_link/a.rs"},
        {"..", std::nullopt},
        {"a/../../x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {(outside / "secret.txt").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = ctx.resolve_path(c.in);
        if (c.out) {
            // The link src_link stays in the expected path: results show the lexical form, not the
            // place it leads to.
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(),
                      "Invalid argument: Path escapes the workspace boundary: " + c.in);
        }
    }
}

TEST_F(ContextTest, LinksAreJudgedByWhereTheyLead) {
    ExecutionContext ctx(root);
    // These are all inside the workspace as text, so it is the comparison of real locations that
    // refuses them. The last one has missing parts below the outside folder and must fail all the
    // same.
    for (const char* escaping : {"out_dir", "out_dir/secret.txt", "out_file", "chain",
                                 "dangling_out", "out_dir/new/file.txt"}) {
        SCOPED_TRACE(escaping);
        auto r = ctx.resolve_path(escaping);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  std::string("Path escapes the workspace boundary: ") + escaping);
    }
    // Acting on the link itself only needs its folder inside.
    auto link = ctx.check_path("out_file", core::LinkUse::ActOnLink);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->real, root / "out_file");
    // ActOnLink spares the final component alone; out_dir is a folder on the way and is still
    // followed outside.
    EXPECT_FALSE(ctx.check_path("out_dir/secret.txt", core::LinkUse::ActOnLink));
    // A link that stays inside is followed to its real place.
    auto inside = ctx.check_path("src_link/a.rs");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->path, root / "src_link/a.rs");
    EXPECT_EQ(inside->real, root / "src/a.rs");
}

TEST_F(ContextTest, NulAndInvalidUtf8AreRefused) {
    ExecutionContext ctx(root);
    // The length is given because a plain literal would end at the NUL: two dots, the NUL and "/x"
    // make 5 bytes.
    std::string nul = std::string("..\0/x", 5);
    auto r = ctx.resolve_path(nul);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Path escapes the workspace boundary: " + nul);
    // The part before the NUL names a real folder, so cutting the text there would wrongly accept
    // it.
    EXPECT_FALSE(ctx.resolve_path(std::string("src\0a.rs", 8)));

    // The byte 0xFF cannot occur in UTF-8. The message shows U+FFFD in its place, which is EF BF
    // BD in bytes.
    auto bad = ctx.resolve_path("src/\xff.rs");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Invalid argument: Path is not valid UTF-8: src/\xEF\xBF\xBD.rs");
}

TEST_F(ContextTest, SecondaryRootIsTriedSecond) {
    ExecutionContext ctx(root);
    ctx.secondary_root = outside;
    // This absolute path is refused below the workspace and then accepted below the secondary
    // root.
    auto r = ctx.resolve_path((outside / "secret.txt").string());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, outside / "secret.txt");
    EXPECT_EQ(*ctx.resolve_path("src/a.rs"), root / "src/a.rs");
}

TEST_F(ContextTest, WorkspaceReachedThroughALink) {
    fs::create_directory_symlink(root, tmp.path() / "ws_link");
    ExecutionContext ctx(tmp.path() / "ws_link");
    auto r = ctx.check_path("src/a.rs");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, tmp.path() / "ws_link/src/a.rs");
    // path keeps the name the workspace was opened with, while real goes through the link.
    EXPECT_EQ(r->real, root / "src/a.rs");
    EXPECT_FALSE(ctx.resolve_path("out_file"));
    // Absolute links inside, named by the real root or by the link to it,
    // are reached through handles too.
    fs::create_symlink(root / "src" / "a.rs", root / "by_real");
    fs::create_symlink(tmp.path() / "ws_link" / "src" / "a.rs", root / "by_link");
    // The switch is process-wide, so it is put back after the loop to keep later tests on the
    // default way.
    for (bool walk_only : {false, true}) {
        set_component_walk_only(walk_only);
        for (const char* name : {"by_real", "by_link"}) {
            SCOPED_TRACE(std::string(name) + (walk_only ? " (component walk)" : ""));
            auto checked = ctx.check_path(name);
            ASSERT_TRUE(checked);
            auto at = anchor(*checked);
            ASSERT_TRUE(at) << "errno " << at.error();
            // The name is that of the target, not of the link, which shows the final link was
            // followed.
            EXPECT_EQ(at->name, "a.rs");
        }
    }
    set_component_walk_only(false);
}

// The handle walk, with openat2 and one component at a time: where each path
// leads (the folder that holds the entry, and its name), or why it stops.
TEST_F(ContextTest, HandlesReachEntriesBeneathTheRootOnly) {
    // up leads from src to the root and is allowed; esc goes one level higher, to the folder that
    // holds the workspace. loop1 and loop2 point to each other, and dangling_in names a folder
    // inside that a walk with Make::Folders has to create.
    fs::create_directory_symlink("src", root / "rel_link");
    fs::create_directory_symlink("..", root / "src" / "up");
    fs::create_directory_symlink("../..", root / "src" / "esc");
    fs::create_directory_symlink(root / "made", root / "dangling_in");
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    fs::create_symlink(root / "src" / "a.rs", root / "abs_file");

    struct Case {
        std::string rel;
        core::LinkUse use;
        Make make;
        std::string dir;  // the holding folder below the root ("" for the root), or
        std::string name;
        int err = 0;  // the errno the walk stops with
    };
    const core::LinkUse F = core::LinkUse::Follow, A = core::LinkUse::ActOnLink;
    const Make N = Make::Nothing;
    // Some pairs differ just in use: src/up followed is the root itself, named ".", while as a
    // link it is the entry up in src. src/esc/ws/src/a.rs comes back inside by name, yet must stop
    // with EXDEV, because the walk may not leave the root even for a moment.
    const std::vector<Case> cases = {
        {"", F, N, "", "."},
        {"src/a.rs", F, N, "src", "a.rs"},
        {"src/new.rs", F, N, "src", "new.rs"},
        {"src_link/a.rs", F, N, "src", "a.rs"},
        {"rel_link/a.rs", F, N, "src", "a.rs"},
        {"src/up/src/a.rs", F, N, "src", "a.rs"},
        {"src/up", F, N, "", "."},
        {"src/up", A, N, "src", "up"},
        {"src_link", F, N, "", "src"},
        {"abs_file", F, N, "src", "a.rs"},
        {"out_dir", A, N, "", "out_dir"},
        {"out_file", A, N, "", "out_file"},
        {"dangling_in/new.txt", F, Make::Folders, "made", "new.txt"},
        {"out_dir", F, N, "", "", EXDEV},
        {"out_dir/secret.txt", F, N, "", "", EXDEV},
        {"out_dir/secret.txt", A, N, "", "", EXDEV},
        {"out_file", F, N, "", "", EXDEV},
        {"chain", F, N, "", "", EXDEV},
        {"dangling_out", F, N, "", "", EXDEV},
        {"src/esc/x", F, N, "", "", EXDEV},
        {"src/esc/ws/src/a.rs", F, N, "", "", EXDEV},
        {"missing/x", F, N, "", "", ENOENT},
        {"src/a.rs/x", F, N, "", "", ENOTDIR},
        {"loop1", F, N, "", "", ELOOP},
        {"loop1/x", F, N, "", "", ELOOP},
    };
    // One root handle serves every case, as resolve_beneath borrows it and does not close it.
    platform::proc::UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);
    for (bool walk_only : {false, true}) {
        set_component_walk_only(walk_only);
        for (const auto& c : cases) {
            SCOPED_TRACE((walk_only ? "component walk: " : "openat2: ") + c.rel);
            // No root name is passed, so absolute links are matched against the real root alone.
            auto r = resolve_beneath(root_fd.get(), root, c.rel, c.use, c.make);
            if (c.err != 0) {
                ASSERT_FALSE(r) << "reached " << r->name;
                EXPECT_EQ(r.error(), c.err);
                continue;
            }
            ASSERT_TRUE(r) << "errno " << r.error();
            EXPECT_EQ(r->name, c.name);
            struct stat got {
            }, want{};
            ASSERT_EQ(::fstat(r->dir.get(), &got), 0);
            ASSERT_EQ(::stat((root / c.dir).c_str(), &want), 0);
            // The folder is compared by inode, since the handle carries no path text and may have
            // been reached through links.
            EXPECT_EQ(got.st_ino, want.st_ino);
        }
        // Removed so that the second round has to make the folder again. It is empty, as the walk
        // names new.txt without creating it.
        fs::remove(root / "made");
    }
    set_component_walk_only(false);
}

// Tools reach a checked path from the root that matched it, the secondary
// root included, and refuse with the gate's text when it has become a way out.
TEST_F(ContextTest, AnchorStartsAtTheMatchingRootAndRefusesLikeTheGate) {
    ExecutionContext ctx(root);
    ctx.secondary_root = outside;
    auto second = ctx.check_path((outside / "secret.txt").string());
    ASSERT_TRUE(second);
    auto at = anchor(*second);
    ASSERT_TRUE(at);
    // The anchor starts at the outside folder, the root that matched, and not at the workspace.
    EXPECT_EQ(at->name, "secret.txt");

    auto checked = ctx.check_path("sub/file.txt");
    ASSERT_TRUE(checked);
    // At the check sub was missing, so the path passed. Now it is a link leading out, and the walk
    // has to notice this by itself, since the earlier result says nothing about it.
    fs::create_directory_symlink(outside, root / "sub");  // after the check
    auto swapped = anchor(*checked);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), EXDEV);
    // The text is the path as the caller gave it, so a late refusal reads the same as one from
    // check_path.
    EXPECT_EQ(escape_error(*checked).to_string(),
              "Invalid argument: Path escapes the workspace boundary: sub/file.txt");
}

}  // namespace
}  // namespace kestrova::tools
