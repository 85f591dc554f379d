#include "platform/os/os.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace os = kestrova_platform::os;

namespace {

TEST(Os, ErrorTextNamesMessageAndNumber) {
    EXPECT_EQ(os::error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os::error_text(EACCES), "Permission denied (os error 13)");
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
        EXPECT_EQ(os::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(os::same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
    }
}

}  // namespace
