#include "agent_tools/executor/context.h"

#include <gtest/gtest.h>

#include "agent_tools/test_support.h"

namespace kestrova_agent_tools::executor::context {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class ContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = tmp.path() / "ws";
        outside = tmp.path() / "outside";
        write_file(root / "src" / "a.rs", "fn a() {}\n");
        write_file(outside / "secret.txt", "secret\n");
        fs::create_directory_symlink(outside, root / "out_dir");
        fs::create_symlink(outside / "secret.txt", root / "out_file");
        fs::create_symlink(root / "out_file", root / "chain");
        fs::create_symlink(outside / "missing", root / "dangling_out");
        fs::create_directory_symlink(root / "src", root / "src_link");
    }
    TempDir tmp;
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
    ASSERT_TRUE(ctx.event_bus);
    EXPECT_TRUE(ctx.event_bus->is_noop());
}

TEST_F(ContextTest, LexicalResolution) {
    ExecutionContext ctx(root);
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
    for (const char* escaping : {"out_dir", "out_dir/secret.txt", "out_file", "chain",
                                 "dangling_out", "out_dir/new/file.txt"}) {
        SCOPED_TRACE(escaping);
        auto r = ctx.resolve_path(escaping);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  std::string("Path escapes the workspace boundary: ") + escaping);
    }
    // Acting on the link itself only needs its folder inside.
    auto link = ctx.check_path("out_file", LinkUse::ActOnLink);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->real, root / "out_file");
    EXPECT_FALSE(ctx.check_path("out_dir/secret.txt", LinkUse::ActOnLink));
    // A link that stays inside is followed to its real place.
    auto inside = ctx.check_path("src_link/a.rs");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->path, root / "src_link/a.rs");
    EXPECT_EQ(inside->real, root / "src/a.rs");
}

TEST_F(ContextTest, NulAndInvalidUtf8AreRefused) {
    ExecutionContext ctx(root);
    std::string nul = std::string("..\0/x", 5);
    auto r = ctx.resolve_path(nul);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Path escapes the workspace boundary: " + nul);
    EXPECT_FALSE(ctx.resolve_path(std::string("src\0a.rs", 8)));

    auto bad = ctx.resolve_path("src/\xff.rs");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Invalid argument: Path is not valid UTF-8: src/\xEF\xBF\xBD.rs");
}

TEST_F(ContextTest, SecondaryRootIsTriedSecond) {
    ExecutionContext ctx(root);
    ctx.secondary_root = outside;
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
    EXPECT_EQ(r->real, root / "src/a.rs");
    EXPECT_FALSE(ctx.resolve_path("out_file"));
}

}  // namespace
}  // namespace kestrova_agent_tools::executor::context
