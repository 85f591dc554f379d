/*
 * Checks the default filters at two levels against real files in a temporary folder. Most tests
 * build an Entry by hand and ask keeps_entry or the Unity checks directly; the last one runs
 * complete walks with the filters applied and checks what they yield. The fixture gives each test
 * its own empty root, and its helper functions take paths relative to it.
 */
#include "platform/walk/ignore_defaults.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::platform::walk {
namespace {

namespace fs = std::filesystem;

class WalkFilters : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/kestrova-filters-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }
    void touch(const fs::path& rel) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << "x";
    }
    // Fills an Entry much as the walk does with links not followed: symlink_status reports the
    // link itself, so a link to a folder gets type Symlink. A path that does not exist comes out
    // as File, so create it first.
    Entry entry(const fs::path& rel) {
        Entry e;
        e.path = root_ / rel;
        e.depth = 1;
        std::error_code ec;
        const auto st = fs::symlink_status(e.path, ec);
        e.is_link = fs::is_symlink(st);
        e.type = e.is_link              ? FileType::Symlink
                 : fs::is_directory(st) ? FileType::Dir
                                        : FileType::File;
        return e;
    }
    void make_unity(const fs::path& rel) { touch(rel / "ProjectSettings" / "ProjectVersion.txt"); }

    fs::path root_;
};

TEST_F(WalkFilters, AlwaysSkippedNamesWhateverTheType) {
    for (const char* name :
         {".hg",         "out",         ".git",         ".svn",         "dist",
          "venv",        ".idea",       "build",        ".next",        ".nuxt",
          ".venv",       ".turbo",      ".cache",       "target",       "vendor",
          ".vscode",     ".claude",     "coverage",     ".kestrova",    "__pycache__",
          ".mypy_cache", ".ruff_cache", "node_modules", ".pytest_cache"}) {
        fs::create_directories(root_ / "dirs" / name);
        touch(fs::path("files") / name);
        EXPECT_FALSE(keeps_entry(entry(fs::path("dirs") / name))) << name;
        EXPECT_FALSE(keeps_entry(entry(fs::path("files") / name))) << name;
    }
    // Matching is exact, so other case or extra letters are kept. Build does fit the Unity list,
    // but root_ is no Unity project.
    for (const char* name : {"Node_Modules", "Build", "src", "outer", "targets", "Dist"}) {
        fs::create_directories(root_ / name);
        EXPECT_TRUE(keeps_entry(entry(name))) << name;
    }
}

TEST_F(WalkFilters, UnityGeneratedFoldersOnlyInsideAUnityProject) {
    make_unity("game");
    for (const char* name : {"Library", "Temp", "OBJ", "logs", "Builds", "UserSettings",
                             "MemoryCaptures", "Recordings"}) {
        fs::create_directories(root_ / "game" / name);
        fs::create_directories(root_ / "plain" / name);
        EXPECT_FALSE(keeps_entry(entry(fs::path("game") / name))) << name;
        EXPECT_TRUE(keeps_entry(entry(fs::path("plain") / name))) << name;
    }
    // Below the project only where the holder itself is a project.
    fs::create_directories(root_ / "game" / "Assets" / "Library");
    // Assets lies inside game but has no marker of its own yet, and only the direct parent is
    // asked.
    EXPECT_TRUE(keeps_entry(entry("game/Assets/Library")));
    make_unity("game/Assets");
    EXPECT_FALSE(keeps_entry(entry("game/Assets/Library")));
    // A file named like a generated folder is not a folder.
    touch("game/Temp2/../logsfile");
    touch("game/Obj-file");
    EXPECT_TRUE(keeps_entry(entry("game/Obj-file")));
    // A link named Library pointing to a folder is not judged as one.
    fs::create_directory_symlink(root_ / "plain", root_ / "game" / "library");
    // The name fits and game is a project, so being a link is what keeps this entry.
    EXPECT_TRUE(keeps_entry(entry("game/library")));
}

TEST_F(WalkFilters, UnityMarkerMustBeARegularFile) {
    fs::create_directories(root_ / "p" / "ProjectSettings" / "ProjectVersion.txt");
    EXPECT_FALSE(is_unity_project(root_ / "p"));
    make_unity("real");
    fs::create_directories(root_ / "q" / "ProjectSettings");
    fs::create_symlink(root_ / "real" / "ProjectSettings" / "ProjectVersion.txt",
                       root_ / "q" / "ProjectSettings" / "ProjectVersion.txt");
    EXPECT_TRUE(is_unity_project(root_ / "q"));
    // Temp is never created: the answer comes from its name and its parent's marker alone.
    EXPECT_TRUE(is_generated_dir(root_ / "q" / "Temp"));
    EXPECT_FALSE(is_generated_dir(root_ / "q" / "Assets"));
    // The byte 0xff never occurs in UTF-8, so the name is turned down before any comparison.
    EXPECT_FALSE(is_generated_dir(root_ / "q" / "T\xffmp"));
    EXPECT_FALSE(is_generated_dir("/"));
}

TEST_F(WalkFilters, DefaultFiltersOnARealWalk) {
    // An empty folder is enough: the walk looks only for the name .git, and the .gitignore then
    // counts as part of a repository.
    fs::create_directories(root_ / ".git");
    std::ofstream(root_ / ".gitignore") << "*.tmp\n";
    touch("src/main.rs");
    touch("src/scratch.tmp");
    touch("node_modules/pkg/index.js");
    touch(".env");
    touch("dist");
    make_unity("unity");
    touch("unity/Library/cache.bin");
    touch("unity/Assets/a.cs");
    WalkBuilder b(root_);
    // Names a missing file so that the excludes of whoever runs the test cannot change the result.
    b.global_excludes_file(root_ / "none");
    apply_default_filters(b);
    std::set<std::string> seen;
    Walk w = b.build();
    while (auto item = w.next()) {
        ASSERT_TRUE(item->has_value());
        seen.insert(fs::path((*item)->path).lexically_relative(root_).native());
    }
    EXPECT_EQ(seen, (std::set<std::string>{".", "src", "src/main.rs", "unity", "unity/Assets",
                                           "unity/Assets/a.cs", "unity/ProjectSettings",
                                           "unity/ProjectSettings/ProjectVersion.txt"}));
    // A walk started inside an always-skipped folder lists it.
    WalkBuilder inside(root_ / "node_modules");
    // The start is yielded without passing the filter, so its own name does not matter here.
    apply_default_filters(inside);
    Walk w2 = inside.build();
    std::size_t n = 0;
    while (auto item = w2.next()) n += item->has_value() ? 1 : 0;
    EXPECT_EQ(n, 3u);  // the start, pkg, pkg/index.js
}

}  // namespace
}  // namespace kestrova::platform::walk
