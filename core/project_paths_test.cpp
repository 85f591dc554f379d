/*
 * Checks the data folder layout and the names of project folders. The name cases are plain text
 * and need no set-up. The ProjectPaths fixture points HOME at a scratch folder, so lookups and
 * folder creation run there and not in the real home. The last test does without the fixture,
 * because it needs HOME empty and then unset to reach the account entry.
 */
#include "core/project_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

class ProjectPaths : public ::testing::Test {
  protected:
    void SetUp() override { scoped_.emplace(home_.native()); }
    void TearDown() override { scoped_.reset(); }
    testing::ScratchDir scratch_{"kestrova-home"};
    fs::path home_ = scratch_.path();
    // Held from SetUp to TearDown, so it is released before scratch_ is destroyed.
    std::optional<testing::ScopedHome> scoped_;
};

TEST(SanitizeProjectPath, Table) {
    struct Case {
        std::string root, want;
    };
    // Neighbouring replacements merge: in "/bad/\xff/x" the slash, the invalid byte and the next
    // slash leave one '-'. The dots of ".." are kept as text and not folded, and digits of other
    // scripts count as digits.
    const Case cases[] = {
        {"/home/ana/My Project", "home-ana-My-Project"},
        {"/home/ana/proj/", "home-ana-proj"},
        {R"(C:\Users\ana\proj)", "C-Users-ana-proj"},
        {"/srv/über/проект", "srv-über-проект"},
        {"/a//b", "a-b"},
        {"/a-b", "a-b"},
        {"/a b", "a-b"},
        {"/a--b", "a-b"},
        {"/x/../y", "x-..-y"},
        {"/", ""},
        {"/p/v_1.2/٣", "p-v_1.2-٣"},
        {"/bad/\xff/x", "bad-x"},
        {"/emoji/😀/x", "emoji-x"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_project_path(c.root), c.want) << c.root;
}

TEST_F(ProjectPaths, LayoutUnderTheHomeFolder) {
    const fs::path k = home_ / ".kestrova";
    EXPECT_EQ(kestrova_home().value(), k);
    EXPECT_EQ(workspace_dir("/home/ana/proj").value(), k / "WORKSPACE" / "home-ana-proj");
    EXPECT_EQ(workspace_db_path("/home/ana/proj").value(),
              k / "WORKSPACE" / "home-ana-proj" / "index" / "kestrova.db");
    EXPECT_EQ(workspace_fulltext_dir("/p").value(),
              k / "WORKSPACE" / "p" / "index" / kFulltextDirName);
    // The root "/" has the empty name: the project folder is WORKSPACE itself.
    EXPECT_EQ(workspace_dir("/").value(), k / "WORKSPACE");
    // None of these create anything.
    EXPECT_FALSE(fs::exists(k));
}

TEST_F(ProjectPaths, EnsureCreatesIndexFolderAndIsIdempotent) {
    auto dir = ensure_workspace_index_dir("/home/ana/proj");
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(fs::is_directory(*dir));
    // The marker file shows that the second call leaves existing content alone. The temporary
    // stream closes at the end of the statement.
    std::ofstream(*dir / "keep") << "x";
    auto again = ensure_workspace_index_dir("/home/ana/proj");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *dir);
    EXPECT_TRUE(fs::exists(*dir / "keep"));

    auto global = global_state_db_path();
    ASSERT_TRUE(global.has_value());
    EXPECT_EQ(*global, home_ / ".kestrova" / "USER" / "global_state.db");
    EXPECT_TRUE(fs::is_directory(home_ / ".kestrova" / "USER"));
    EXPECT_FALSE(fs::exists(*global));
}

// create_directories cannot pass through a regular file, so both functions that create folders
// must report it. The exact error number is left open.
TEST_F(ProjectPaths, CreationFailureIsIo) {
    // A file where the per-user folder should be.
    std::ofstream(home_ / ".kestrova") << "in the way";
    auto dir = ensure_workspace_index_dir("/p");
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().kind(), KestrovaError::Kind::Io);
    EXPECT_TRUE(dir.error().to_string().starts_with("I/O error: ")) << dir.error().to_string();
    auto global = global_state_db_path();
    ASSERT_FALSE(global.has_value());
    EXPECT_EQ(global.error().kind(), KestrovaError::Kind::Io);
}

TEST(ProjectPathsHome, EmptyHomeFallsBackToAccountEntry) {
    // This record lives in static storage. home_dir calls getpwuid_r with its own buffer and so
    // does not overwrite it before the comparisons.
    passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    testing::ScopedHome empty(std::string{});
    EXPECT_EQ(kestrova_home().value(), fs::path(pw->pw_dir) / ".kestrova");
    testing::ScopedHome unset(std::nullopt);
    EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
}

}  // namespace
}  // namespace kestrova::core
