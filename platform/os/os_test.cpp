/*
 * Pins down by example how the os helpers treat error numbers, path text and whole-file reads. The
 * path cases work on text alone and need no such files to exist, while the read test makes and
 * removes its own folder under the temporary directory.
 */
#include "platform/os/os.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace os = kestrova_platform::os;

namespace {

TEST(Os, ErrorTextNamesMessageAndNumber) {
    EXPECT_EQ(os::error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os::error_text(EACCES), "Permission denied (os error 13)");
}

// "/" and "" both give an empty list, so the components alone do not tell an absolute path from a
// relative one.
TEST(Os, PathComponentsDropEmptyAndDotOnes) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(os::path_components("/a//b/./c/"), (V{"a", "b", "c"}));
    EXPECT_EQ(os::path_components("a/../b"), (V{"a", "..", "b"}));
    EXPECT_EQ(os::path_components("/"), V{});
    EXPECT_EQ(os::path_components(""), V{});
    EXPECT_EQ(os::path_components("./."), V{});
}

TEST(Os, SamePathComparesComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Case& c : {
             Case{"/a/b", "/a/b", true},
             Case{"/a/b/", "/a/b", true},
             Case{"/a//b", "/a/b", true},
             Case{"/a/./b", "/a/b", true},
             Case{"a/b", "./a/b/.", true},
             Case{"/", "//", true},
             Case{"/a/b", "a/b", false},
             Case{"/a/b", "/a/bc", false},
             Case{"/a/../b", "/b", false},  // nothing is resolved
             Case{"/a", "/a/b", false},
             Case{"", ".", true},
         }) {
        // Compared both ways round, so that a pair like "/a" and "/a/b" is tried with either side
        // running out of components first.
        EXPECT_EQ(os::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(os::same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

}  // namespace

TEST(OsReadAll, WholeFileMissingFileAndFolder) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kestrova-os-read-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string big(200000, 'x');  // spans several reads
    { std::ofstream(dir / "f", std::ios::binary) << big; }
    // The stream above is a temporary, destroyed at the end of its statement, so the file is
    // flushed and closed before this read.
    auto read = kestrova_platform::os::read_all(dir / "f");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, big);
    auto missing = kestrova_platform::os::read_all(dir / "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
    // Linux allows a folder to be opened read-only, so a successful open is not enough: the result
    // must be EISDIR, not text that looks like an empty file.
    auto folder = kestrova_platform::os::read_all(dir);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), EISDIR);
    std::filesystem::remove_all(dir);
}
