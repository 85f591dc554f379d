/*
 * Runs the walk over real scratch trees and checks which files and folders come out and which
 * extension each file gets. Most checks go through the files helper, which reduces a result to
 * sorted, relative strings that can be compared whole. Folders and walk errors are checked on
 * their own.
 */
#include "core/walker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/indexer/test_support.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

class WalkerTest : public IndexerTest {
  protected:
    languages::LanguageRegistry registry;

    // "relative path:extension" of every file, sorted (the walk's order is the file system's).
    std::vector<std::string> files(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& f : walk_directory(dir, registry)) {
            out.push_back(f.path.lexically_relative(dir).string() + ":" + f.extension);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(WalkerTest, ListsRegularFilesWithClaimedExtensions) {
    testing::write_file(root / "a.ts", "");
    testing::write_file(root / "b.unknownext", "");
    testing::write_file(root / ".hidden", "");
    testing::write_file(root / "noext", "");
    testing::write_file(root / "deep/er/c.py", "");
    // build and dist are plain files here, so the default filter has to drop files by these names
    // too, and the vendor and .git cases sit one level down.
    for (const char* skipped : {"build", "dist", "node_modules/x.js", "target/y.rs",
                                "src/vendor/z.go", "src/.git/config"}) {
        testing::write_file(root / skipped, "");
    }
    // The link's target is listed itself, so following the link would show up as an extra entry.
    fs::create_symlink(root / "a.ts", root / "link.ts");
    EXPECT_EQ(files(root),
              (std::vector<std::string>{"a.ts:ts", "b.unknownext:", "deep/er/c.py:py", "noext:"}));
    auto result = walk(root, registry);
    std::vector<std::string> dirs;
    for (const auto& d : result.dirs) dirs.push_back(d.lexically_relative(root).string());
    std::sort(dirs.begin(), dirs.end());
    // src appears although everything in it was skipped, because the walk did enter it. The start
    // folder has depth 0 and is left out.
    EXPECT_EQ(dirs, (std::vector<std::string>{"deep", "deep/er", "src"}));
}

TEST_F(WalkerTest, GitIgnoreAndUnityFolders) {
    ASSERT_EQ(std::system(("git init -q " + root.string()).c_str()), 0);
    testing::write_file(root / ".gitignore", "generated/\n");
    testing::write_file(root / "generated/g.ts", "");
    testing::write_file(root / "game/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 1\n");
    testing::write_file(root / "game/Library/cache.cs", "");
    testing::write_file(root / "game/Temp/t.cs", "");
    testing::write_file(root / "game/Assets/player.cs", "");
    testing::write_file(root / "other/Library/kept.cs", "");
    // Library and Temp vanish under game, which holds a ProjectVersion.txt, while other/Library
    // has no such neighbour and is kept.
    EXPECT_EQ(files(root), (std::vector<std::string>{"game/Assets/player.cs:cs",
                                                     "game/ProjectSettings/ProjectVersion.txt:",
                                                     "other/Library/kept.cs:cs"}));
}

TEST_F(WalkerTest, FileAndMissingPath) {
    testing::write_file(root / "one.go", "");
    // walk leaves out only folders at depth 0, so a file given as the start is returned itself.
    auto single = walk_directory(root / "one.go", registry);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].path, root / "one.go");
    EXPECT_EQ(single[0].extension, "go");

    take_logs();
    // The missing start comes out of the walker as an error entry, which is logged and skipped,
    // leaving an empty result and one record.
    EXPECT_TRUE(walk_directory(root / "missing", registry).empty());
    auto logs = take_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].target, std::string(kWalkerLogTarget));
    EXPECT_TRUE(logs[0].message.starts_with("Walk error: ")) << logs[0].message;
}

}  // namespace
}  // namespace kestrova::core
