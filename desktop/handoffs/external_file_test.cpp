/*
 * Checks the path rule and the file readers, mostly through tables whose rows hold an input and
 * the exact result or error text. The path table needs no files, since check_outside works on text
 * alone. The reading tests build real files, links and a pipe in a scratch folder of their own, so
 * expected messages are put together from that folder's path at run time.
 */
#include "desktop/handoffs/external_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;

TEST(CheckOutside, Table) {
    const std::string relative =
        "is not an absolute path \u2014 a project file opens through the workspace";
    const std::string up = "walks up with '..' \u2014 name the file directly";
    const std::string inside =
        "is inside the project \u2014 it opens through the workspace, not as an external file";
    // One row: the path, the project root and the expected verdict. The messages differ only in
    // the quoted path at their start, so `want` leaves it out and the loop puts it back.
    struct Case {
        std::string path;
        std::optional<std::string> root;
        std::string want;  // empty: accepted; otherwise the text after the quoted path
    };
    const Case cases[] = {
        {"/data/in/a.csv", std::nullopt, ""},
        {"/data/in/a.csv", "/srv/app", ""},
        {"notes.txt", std::nullopt, relative},
        {"./notes.txt", "/srv/app", relative},
        {"", std::nullopt, relative},
        {"~/notes.txt", std::nullopt, relative},
        {"/home/u/../etc/hosts", std::nullopt, up},
        {"/home/u/..", "/elsewhere", up},
        {"/srv/app/src/main.rs", "/srv/app", inside},
        {"/srv/app/src/main.rs", "/srv/app/", inside},
        {"/srv/app/src/main.rs", "/srv/./app//", inside},
        {"/srv//app/./src", "/srv/app", inside},
        {"/srv/app", "/srv/app", inside},
        {"/srv/app2/x", "/srv/app", ""},
        {"/srv/ap", "/srv/app", ""},
        {"/srv/app/x", "srv/app", ""},  // a relative root skips the test
        {"/srv/app/x", "", ""},
        {"/..x/file", std::nullopt, ""},  // a name that starts with dots is not ".."
        {"/a/.../b", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = check_outside(c.path, c.root);
        if (c.want.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is called
            // only when there is an error.
            EXPECT_TRUE(got) << c.path << ": " << got.error();
        } else {
            // Stops the test here, because error() may not be called on a result that holds a
            // value.
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error(), "'" + c.path + "' " + c.want);
        }
    }
}

// The link sits beside the project folder, so its own path does not start with the root's
// components and is accepted. Reading then follows the link and returns the content of the file
// inside.
TEST(CheckOutside, LinkIntoTheProjectIsJudgedByItsText) {
    Scratch dir;
    testing::write_file(dir.path() / "project/secret.txt", "in");
    fs::create_symlink(dir.path() / "project/secret.txt", dir.path() / "outside.txt");
    const std::string root = (dir.path() / "project").string();
    auto read = read_external_file((dir.path() / "outside.txt").string(), root);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["content"], "in");
}

TEST(ReadBytes, Table) {
    Scratch dir;
    // The length is given because the bytes start with NUL; built from the bare literal, the
    // string would be empty.
    testing::write_file(dir.path() / "file.bin", std::string("\x00\xff\x01", 3));
    fs::create_directory(dir.path() / "folder");
    // Nobody writes to this pipe, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    // A link may be made to a target that does not exist. The error then names the link, not its
    // target.
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    fs::create_symlink(dir.path() / "file.bin", dir.path() / "link");
    testing::write_file(dir.path() / "locked", "x");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    // Permission bits do not stop the root user from reading, so the "locked" row expects the
    // content there and an error for other users.
    const bool root_user = ::geteuid() == 0;

    struct Case {
        std::string name;
        std::string want_bytes;
        std::string want_error;  // with {p} for the path
    };
    const auto p = [&](const std::string& n) { return (dir.path() / n).string(); };
    const std::vector<Case> cases = {
        {"file.bin", std::string("\x00\xff\x01", 3), ""},
        {"link", std::string("\x00\xff\x01", 3), ""},
        {"missing", "", p("missing") + ": no such file (No such file or directory (os error 2))"},
        {"dangling", "", p("dangling") + ": no such file (No such file or directory (os error 2))"},
        {"folder", "", "'" + p("folder") + "' is not a file"},
        {"pipe", "", "'" + p("pipe") + "' is not a file"},
        {"file.bin/x", "", p("file.bin/x") + ": Not a directory (os error 20)"},
        {"locked", root_user ? "x" : "",
         root_user ? "" : p("locked") + ": Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto got = read_bytes(p(c.name));
        if (c.want_error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want_bytes);
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.want_error);
        }
    }
    // A character device exists and can be opened, yet is not a regular file.
    EXPECT_EQ(read_bytes("/dev/null").error(), "'/dev/null' is not a file");
    // The length of 2 keeps the NUL in the name. Cut at the NUL, the name would be that of the
    // existing file.bin and the read would succeed; the error must also repeat the name whole.
    const std::string with_nul = p("file.bin") + std::string("\0x", 2);
    EXPECT_EQ(read_bytes(with_nul).error(), with_nul + ": Invalid argument (os error 22)");
}

// The replies are compared as dumped text, so the order of the keys counts as well as their
// values. The first size is 6 for five letters, because the accented one takes two bytes in UTF-8.
TEST(ReadExternalFile, RepliesInTheRecordsOrder) {
    Scratch dir;
    testing::write_file(dir.path() / "text.txt", "h\u00e9llo");
    testing::write_file(dir.path() / "binary.bin", std::string("ab\xff", 3));
    testing::write_file(dir.path() / "empty", "");
    const auto p = [&](const std::string& n) { return (dir.path() / n).string(); };
    EXPECT_EQ(read_external_file(p("text.txt"), std::nullopt)->dump(),
              "{\"content\":\"h\u00e9llo\",\"path\":\"" + p("text.txt") +
                  "\",\"binary\":false,\"size\":6}");
    EXPECT_EQ(read_external_file(p("binary.bin"), std::nullopt)->dump(),
              "{\"content\":\"\",\"path\":\"" + p("binary.bin") + "\",\"binary\":true,\"size\":3}");
    EXPECT_EQ(read_external_file(p("empty"), std::nullopt)->dump(),
              "{\"content\":\"\",\"path\":\"" + p("empty") + "\",\"binary\":false,\"size\":0}");
    // The same bytes that gave an empty `content` above come back whole from the raw reader.
    EXPECT_EQ(*read_external_bytes(p("binary.bin"), std::nullopt), std::string("ab\xff", 3));
    // Nothing is read before the path passes: a file inside the project is refused even when
    // it does not exist.
    auto inside = read_external_bytes(p("missing"), dir.path().string());
    // Had the file been looked for first, the error would say "no such file" instead.
    ASSERT_FALSE(inside);
    EXPECT_NE(inside.error().find("is inside the project"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::desktop
