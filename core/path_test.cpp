/*
 * Checks path rules in two layers. Tables of input and expected output cover the text rules, for
 * which the named files need not exist. The Confinement fixture then builds a real workspace in a
 * scratch folder, since a link's target can be seen only on disk. resolve_confined joins both
 * layers: folding as text comes first and the real-location check follows, so "ext" passes the
 * first and fails the second.
 */
#include "core/path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/walk/clean_path.h"
#include "testing/scratch_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(PlainStr, StripsExtendedLengthPrefixes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"(\\?\UNC\srv\share)", R"(\\srv\share)"},
        {R"(\\?\unc\srv\share)", R"(\\srv\share)"},
        {R"(\\?\C:\x)", R"(C:\x)"},
        {R"(C:\x)", R"(C:\x)"},
        {"/plain/path", "/plain/path"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::walk::plain_str(c.in), c.out) << c.in;
}

// Bytes that are not valid UTF-8 must come back unchanged, since a replaced byte would name a
// different file. normalize_db_path gives this up to produce text.
TEST(CleanPath, KeepsUntouchedPathByteForByte) {
    const fs::path odd("/tmp/\xff\xfe-name");
    EXPECT_EQ(platform::walk::clean_path(odd).native(), odd.native());
    EXPECT_EQ(platform::walk::clean_path(fs::path(R"(\\?\C:\x)")).native(), R"(C:\x)");
}

TEST(NormalizeDbPath, OnlySeparatorsAndPrefixChange) {
    EXPECT_EQ(normalize_db_path(R"(C:\proj\src\a.rs)"), "C:/proj/src/a.rs");
    EXPECT_EQ(normalize_db_path("a/./b/../c//"), "a/./b/../c//");
    EXPECT_EQ(normalize_db_path(fs::path("/x/\xff")), "/x/\xEF\xBF\xBD");
}

TEST(RelativePath, Table) {
    struct Case {
        std::string path, root, want;
    };
    // "/w/application" starts with the text "/w/app", but the next character is 'l' and not '/',
    // so it counts as outside. For "/w//a" the text after "/w/" is "/a", and that slash is dropped
    // too.
    const Case cases[] = {
        {"/w/app/src/main.rs", "/w/app", "src/main.rs"},
        {"/w/app", "/w/app", ""},
        {"/w/application/x.rs", "/w/app", "w/application/x.rs"},
        {"/x/y", "/w/app", "x/y"},
        {R"(C:\proj\src\a.rs)", R"(C:\proj)", "src/a.rs"},
        {R"(\\?\C:\proj\a.rs)", R"(C:\proj)", "a.rs"},
        {"/w//a", "/w", "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relative_path(c.path, c.root), c.want) << c.path << " in " << c.root;
}

TEST(TryRelativePath, Table) {
    struct Case {
        std::string path, root;
        std::optional<std::string> want;
    };
    // An empty string means the root itself and differs from none. The root "/w/" fails on "/w/a"
    // because the text looked for would be "/w//", and "/w//a" keeps its second slash, unlike in
    // relative_path.
    const Case cases[] = {
        {"/w/a", "/w", "a"},         {"/w", "/w", ""},
        {"/wa", "/w", std::nullopt}, {"/w/a", "/w/", std::nullopt},
        {"/w//a", "/w", "/a"},       {R"(C:\proj\src\a.rs)", R"(C:\proj)", "src/a.rs"},
    };
    for (const auto& c : cases) EXPECT_EQ(try_relative_path(c.path, c.root), c.want) << c.path;
}

TEST(ResolveWithinRoot, Table) {
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    // Depth decides: in "a/../.." the first ".." returns to the root and the second leaves it,
    // which gives none, while "src/../lib/x.rs" never rises above the root.
    const Case cases[] = {
        {"src/../lib/x.rs", "/w/lib/x.rs"},
        {"../x", std::nullopt},
        {"a/../..", std::nullopt},
        {"a/../../x", std::nullopt},
        {"/w/a/./b", "/w/a/b"},
        {"/etc/passwd", std::nullopt},
        {"/wx/a", std::nullopt},
        {"/w", "/w"},
        {"", "/w"},
        {".", "/w"},
        {"a//b", "/w/a/b"},
        {R"(a\b)", "/w/a/b"},
    };
    for (const auto& c : cases) {
        auto got = resolve_within_root("/w", c.path);
        if (!c.want) {
            EXPECT_FALSE(got.has_value()) << c.path;
        } else {
            ASSERT_TRUE(got.has_value()) << c.path;
            EXPECT_EQ(got->native(), *c.want) << c.path;
        }
    }
    // The root is joined as the caller gave it.
    EXPECT_EQ(resolve_within_root("/w/", "a")->native(), "/w/a");
}

TEST(LooksLikeFilePath, Table) {
    struct Case {
        const char* text;
        bool want;
    };
    // A dot counts when it has text on both sides, so the package name "lodash.merge" passes as a
    // file while ".env" and "file." do not. A slash does not help text that holds a space or is a
    // URL.
    const Case cases[] = {
        {"./utils", true},
        {"react", false},
        {"lodash.merge", true},
        {".env", false},
        {"file.", false},
        {"/", true},
        {"#include", false},
        {"a b/c", false},
        {"", false},
        {"//cdn/x.js", false},
        {"https://x.org/a.js", false},
        {"http://x/a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_file_path(c.text), c.want) << c.text;
}

TEST(NormalizeRelativePath, Table) {
    EXPECT_EQ(normalize_relative_path("a/./b/../c"), "a/c");
    // resolve_within_root refuses "../x"; here the step up is dropped, so the result says nothing
    // about containment.
    EXPECT_EQ(normalize_relative_path("../a"), "a");
    EXPECT_EQ(normalize_relative_path("/a//b"), "a/b");
    EXPECT_EQ(normalize_relative_path(""), "");
}

// A workspace with links that point inside and outside of it.
class Confinement : public ::testing::Test {
  protected:
    // Folders come first because opening a stream does not create them. Links may be made before
    // their targets exist, which the dangling link and the loop rely on.
    void SetUp() override {
        root_ = base_ / "w";
        outside_ = base_ / "outside";
        fs::create_directories(root_ / "src");
        fs::create_directories(outside_ / "deep");
        std::ofstream(outside_ / "secret.txt") << "s";
        std::ofstream(root_ / "src" / "a.rs") << "a";
        fs::create_directory_symlink(outside_, root_ / "ext");            // folder outside
        fs::create_symlink(outside_ / "secret.txt", root_ / "leak.txt");  // file outside
        fs::create_symlink(root_ / "ext", root_ / "chain");               // link -> link -> outside
        fs::create_symlink(root_ / "src" / "a.rs", root_ / "inner.rs");   // file inside
        // A relative target is read from the folder that holds the link, so this one is root_/src,
        // and "../outside" below leads to outside_.
        fs::create_directory_symlink("src", root_ / "srclink");           // relative, inside
        fs::create_symlink("../outside/nothing-yet", root_ / "dangling");  // dangling, outside
        fs::create_symlink("loop2", root_ / "loop1");
        fs::create_symlink("loop1", root_ / "loop2");
    }

    // Must stay before base_: members are initialised in declaration order, and base_ takes its
    // path from here.
    testing::ScratchDir scratch_{"kestrova-confine"};
    fs::path base_ = scratch_.path(), root_, outside_;
};

TEST_F(Confinement, EscapeTable) {
    struct Case {
        std::string path;
        bool allowed;
    };
    // The s suffix keeps the text from the NUL byte on. Without it "src\0" would shrink to "src",
    // an allowed path, and the refusal would go untested.
    const Case cases[] = {
        {"..", false},
        {"a/../../x", false},
        {"/etc/passwd", false},
        {"ext", false},
        {"ext/secret.txt", false},
        {"ext/new/file.txt", false},  // through a folder that does not exist yet, under a link
        {"leak.txt", false},
        {"chain/secret.txt", false},
        {"dangling", false},
        {"loop1", false},
        {"..\0/x"s, false},
        {"src\0"s, false},
        {"src/a.rs", true},
        {"inner.rs", true},
        {"srclink/a.rs", true},
        {"srclink/new/dir/x.rs", true},
        {"new/file.rs", true},
        {".", true},
        {"ext/..", true},  // folded as text before anything is resolved
    };
    for (const auto& c : cases) {
        auto got = resolve_confined(root_, c.path);
        EXPECT_EQ(got.has_value(), c.allowed) << "path: " << c.path;
    }
}

TEST_F(Confinement, AbsolutePathInsideIsKept) {
    auto got = resolve_confined(root_, (root_ / "src" / "a.rs").native());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, root_ / "src" / "a.rs");
}

// For "ext" the folder checked is root_ itself, so the outside target does not matter. For
// "ext/secret.txt" it is root_/ext, which really lies outside.
TEST_F(Confinement, ActingOnTheLinkChecksOnlyItsFolder) {
    EXPECT_TRUE(resolve_confined(root_, "ext", LinkUse::ActOnLink).has_value());
    EXPECT_TRUE(resolve_confined(root_, "leak.txt", LinkUse::ActOnLink).has_value());
    EXPECT_TRUE(resolve_confined(root_, "dangling", LinkUse::ActOnLink).has_value());
    // A link found on the way to the object is still followed.
    EXPECT_FALSE(resolve_confined(root_, "ext/secret.txt", LinkUse::ActOnLink).has_value());
}

// Both sides have to be resolved: were the root left as rootlink, the real path under w would not
// lie under it and "src/a.rs" would be refused.
TEST_F(Confinement, RootReachedThroughALinkIsItsRealFolder) {
    fs::create_directory_symlink(root_, base_ / "rootlink");
    EXPECT_TRUE(resolve_confined(base_ / "rootlink", "src/a.rs").has_value());
    EXPECT_FALSE(resolve_confined(base_ / "rootlink", "ext/secret.txt").has_value());
    // Sibling folder whose name extends the root's is not inside it.
    fs::create_directories(base_ / "w2");
    fs::create_directory_symlink(base_ / "w2", root_ / "sib");
    EXPECT_FALSE(resolve_confined(root_, "sib").has_value());
}

TEST_F(Confinement, RealLocationResolvesLinksWithoutRequiringExistence) {
    auto real_outside = fs::canonical(outside_);
    EXPECT_EQ(real_location(root_ / "ext" / "x" / "y"), real_outside / "x" / "y");
    EXPECT_EQ(real_location(root_ / "dangling"), real_outside / "nothing-yet");
    EXPECT_FALSE(real_location(root_ / "loop1").has_value());
}

TEST(IsWithin, ComparesComponents) {
    EXPECT_TRUE(is_within("/w", "/w"));
    // A trailing slash gives a std::filesystem::path an empty last component, which must not count
    // as a mismatch.
    EXPECT_TRUE(is_within("/w/", "/w/a"));
    EXPECT_TRUE(is_within("/w", "/w/a/b"));
    EXPECT_FALSE(is_within("/w", "/wa"));
    EXPECT_FALSE(is_within("/w/a", "/w"));
}

}  // namespace
}  // namespace kestrova::core
