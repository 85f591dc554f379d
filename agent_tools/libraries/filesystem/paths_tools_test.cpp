// delete, create_dirs, move_path and copy_path on real folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/libraries/filesystem/copy_path.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class PathToolsTest : public testing::WorkspaceToolsTest {
  protected:
    // Builds one row of a tool's failed list, so that tests compare both the path and the exact
    // error text.
    static Json failed(const std::string& path, const std::string& error) {
        return Json{{"path", path}, {"error", error}};
    }
};

// One call mixes good and bad paths: each is judged on its own, and both result lists keep the
// order of the input.
TEST_F(PathToolsTest, DeletePathByPath) {
    testing::write_file(tmp.path() / "f.txt", "x");
    testing::write_file(tmp.path() / "full/inner.txt", "x");
    fs::create_directory(tmp.path() / "empty");
    // The link's target does not exist. Delete reports such a link as missing and leaves it in
    // place.
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    Json r = ok("delete", {{"paths", {"f.txt", "full", "empty", "dangling", "../x", "."}}});
    EXPECT_EQ(r["deleted"], (Json{p("f.txt"), p("empty")}));
    // Paths that are refused outright, "../x" and ".", come back exactly as given. Error 39 is
    // Linux's ENOTEMPTY, the answer for a folder with content when force is not set.
    EXPECT_EQ(r["failed"],
              (Json{failed(p("full"), "Directory not empty (os error 39)"),
                    failed(p("dangling"), "Path does not exist"),
                    failed("../x", "Invalid argument: Path escapes the workspace boundary: ../x"),
                    failed(".", "Invalid argument: Path is the workspace root")}));
    EXPECT_EQ(r["dry_run"], false);
    // is_symlink looks at the link itself; exists would follow it and return false although the
    // link is still there.
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "dangling"));
    EXPECT_TRUE(fs::exists(tmp.path() / "full/inner.txt"));
    EXPECT_TRUE(fs::exists(tmp.path()));

    // "a/.." names the root even though no folder a exists, and force does not lift that refusal.
    Json forced = ok("delete", {{"paths", {"full", "a/.."}}, {"force", true}});
    EXPECT_EQ(forced["deleted"], (Json{p("full")}));
    EXPECT_EQ(forced["failed"],
              (Json{failed("a/..", "Invalid argument: Path is the workspace root")}));
    EXPECT_FALSE(fs::exists(tmp.path() / "full"));
}

TEST_F(PathToolsTest, DeleteDryRunListsWithoutRemoving) {
    testing::write_file(tmp.path() / "full/inner.txt", "x");
    // A dry run still checks that each path exists, so "nope" fails here as it would in a real
    // run.
    Json r = ok("delete", {{"paths", {"full", "nope"}}, {"dry_run", true}});
    EXPECT_EQ(r, (Json{{"deleted", {p("full")}},
                       {"failed", {failed(p("nope"), "Path does not exist")}},
                       {"dry_run", true}}));
    EXPECT_TRUE(fs::exists(tmp.path() / "full/inner.txt"));
    // An empty list is a valid call that does nothing, while a missing key is a parameter error.
    EXPECT_EQ(ok("delete", {{"paths", Json::array()}}),
              (Json{{"deleted", Json::array()}, {"failed", Json::array()}, {"dry_run", false}}));
    EXPECT_EQ(fail("delete", Json::object()),
              "Invalid argument: Invalid parameters: missing field `paths`");
}

TEST_F(PathToolsTest, DeleteLinkToDirectoryRemovesOnlyTheLink) {
    testing::write_file(tmp.path() / "real/keep.txt", "k");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
    Json soft = ok("delete", {{"paths", {"link"}}});
    // Error 20 is ENOTDIR, which rmdir gives for a link even when it points to a folder. The link
    // survives this call, and the forced call below removes it.
    EXPECT_EQ(soft["failed"][0]["error"], "Not a directory (os error 20)");
    Json forced = ok("delete", {{"paths", {"link"}}, {"force", true}});
    EXPECT_EQ(forced["deleted"], (Json{p("link")}));
    // symlink_status does not follow the link, so this proves that the link itself is gone and not
    // merely its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "link")));
    EXPECT_EQ(testing::read_all(tmp.path() / "real/keep.txt"), "k");
}

TEST_F(PathToolsTest, CreateDirs) {
    testing::write_file(tmp.path() / "file", "x");
    fs::create_directory(tmp.path() / "have");
    // Covers a new nested path, an existing folder, a file in the way, an escape and a plain new
    // folder. Only the requested a/b/c is listed as created, not the parents a and a/b made on the
    // way.
    Json r = ok("create_dirs", {{"paths", {"a/b/c", "have", "file", "../out", "solo"}}});
    EXPECT_EQ(r,
              (Json{{"created", {p("a/b/c"), p("solo")}},
                    {"existed", {p("have")}},
                    {"failed",
                     {failed(p("file"), "Path exists but is not a directory"),
                      failed("../out",
                             "Invalid argument: Path escapes the workspace boundary: ../out")}}}));
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a/b/c"));
    // Without create_parents the missing x is an error, and x is not left behind.
    Json strict = ok("create_dirs", {{"paths", {"x/y"}}, {"create_parents", false}});
    EXPECT_EQ(strict["failed"], (Json{failed(p("x/y"), "No such file or directory (os error 2)")}));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST_F(PathToolsTest, MoveSingleAndMany) {
    testing::write_file(tmp.path() / "a.txt", "A");
    testing::write_file(tmp.path() / "b.txt", "B");
    testing::write_file(tmp.path() / "dir/keep", "k");
    // These four calls fail as a whole, before anything is moved, so a.txt and b.txt are still
    // there for the steps below.
    EXPECT_EQ(fail("move_path", {{"sources", Json::array()}, {"destination", "x"}}),
              "Invalid argument: sources must not be empty");
    EXPECT_EQ(
        fail("move_path", {{"sources", {"a.txt", "b.txt"}}, {"destination", "nodir"}}),
        "Invalid argument: destination must be an existing directory when moving multiple sources");
    // Here the destination exists but is a file, which is refused for several sources just like a
    // missing one.
    EXPECT_EQ(
        fail("move_path", {{"sources", {"a.txt", "b.txt"}}, {"destination", "a.txt"}}),
        "Invalid argument: destination must be an existing directory when moving multiple sources");
    EXPECT_EQ(fail("move_path", {{"sources", {"a.txt"}}, {"destination", "../x"}}),
              "Invalid argument: Path escapes the workspace boundary: ../x");

    // Neither new nor new/place exists; the move creates both.
    Json renamed = ok("move_path", {{"sources", {"a.txt"}}, {"destination", "new/place/a2.txt"}});
    EXPECT_EQ(renamed, (Json{{"moved", {{{"from", p("a.txt")}, {"to", p("new/place/a2.txt")}}}},
                             {"failed", Json::array()}}));
    EXPECT_EQ(testing::read_all(tmp.path() / "new/place/a2.txt"), "A");

    // Two of the four sources can move. ghost does not exist, and dir/keep already lies in dir, so
    // its target would be itself; neither stops the others.
    Json into = ok("move_path", {{"sources", {"b.txt", "new/place/a2.txt", "ghost", "dir/keep"}},
                                 {"destination", "dir"}});
    EXPECT_EQ(into["moved"].size(), 2u);
    EXPECT_EQ(into["failed"], (Json{failed(p("ghost"), "Source does not exist"),
                                    failed(p("dir/keep"), "source and target are the same path")}));
    EXPECT_EQ(testing::read_all(tmp.path() / "dir/b.txt"), "B");
    EXPECT_EQ(ok("move_path", {{"sources", {"."}}, {"destination", "dir"}})["failed"],
              (Json{failed(".", "Invalid argument: Path is the workspace root")}));
}

TEST_F(PathToolsTest, MoveOverwriteAndItsLimits) {
    testing::write_file(tmp.path() / "src.txt", "new");
    testing::write_file(tmp.path() / "dst.txt", "old");
    // Overwrite is off unless asked for, and the refusal leaves both files as they were for the
    // next call.
    EXPECT_EQ(ok("move_path", {{"sources", {"src.txt"}}, {"destination", "dst.txt"}})["failed"],
              (Json{failed(p("src.txt"), "Target already exists: " + p("dst.txt") +
                                             " (use overwrite: true to replace)")}));
    ok("move_path", {{"sources", {"src.txt"}}, {"destination", "dst.txt"}, {"overwrite", true}});
    EXPECT_EQ(testing::read_all(tmp.path() / "dst.txt"), "new");
    EXPECT_FALSE(fs::exists(tmp.path() / "src.txt"));

    // A directory replaces a whole directory.
    testing::write_file(tmp.path() / "d1/x", "1");
    testing::write_file(tmp.path() / "d2/y", "2");
    // d2 exists, so d1 lands at d2/d1. Nothing has that name yet, so the move needs no overwrite.
    ok("move_path", {{"sources", {"d1"}}, {"destination", "d2"}, {"overwrite", false}});
    EXPECT_TRUE(fs::exists(tmp.path() / "d2/d1/x"));  // into the existing directory
    // An existing directory of the same name is replaced whole.
    testing::write_file(tmp.path() / "d3/z", "3");
    testing::write_file(tmp.path() / "d2/d3/stale", "s");
    // The target is d2/d3, which exists and holds stale, so this one does need overwrite.
    ok("move_path", {{"sources", {"d3"}}, {"destination", "d2"}, {"overwrite", true}});
    EXPECT_EQ(testing::read_all(tmp.path() / "d2/d3/z"), "3");
    // The old folder is replaced and not merged, so its content must be gone.
    EXPECT_FALSE(fs::exists(tmp.path() / "d2/d3/stale"));
    EXPECT_FALSE(fs::exists(tmp.path() / "d3"));
    // A file may replace a directory and the other way round.
    testing::write_file(tmp.path() / "f4", "file");
    // d2/d3 is an existing directory, so the file goes inside it as d2/d3/f4.
    ok("move_path", {{"sources", {"f4"}}, {"destination", "d2/d3"}, {"overwrite", true}});
    EXPECT_EQ(testing::read_all(tmp.path() / "d2/d3/f4"), "file");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path() / "d2"))
        left.insert(e.path().filename());
    // d1 and d3 were moved in and y was there from the start. A temporary or set-aside entry left
    // by a replacement would show up as a further name.
    EXPECT_EQ(left, (std::set<std::string>{"d1", "d3", "y"}));

    // A target that contains the source is never removed for it.
    testing::write_file(tmp.path() / "p/p/inner.txt", "i");
    // The destination is the root, an existing directory, so the target becomes p, the folder that
    // holds the source.
    Json contained =
        ok("move_path", {{"sources", {"p/p"}}, {"destination", "."}, {"overwrite", true}});
    EXPECT_EQ(contained["failed"],
              (Json{failed(p("p/p"), "cannot overwrite a target that contains the source")}));
    EXPECT_EQ(testing::read_all(tmp.path() / "p/p/inner.txt"), "i");

    // Into itself: the rename refuses.
    testing::write_file(tmp.path() / "m/sub/f", "f");
    // m/sub/m2 does not exist, so the overwrite checks are not reached and the system's rename
    // refuses with EINVAL, error 22.
    Json self = ok("move_path", {{"sources", {"m"}}, {"destination", "m/sub/m2"}});
    EXPECT_EQ(self["failed"],
              (Json{failed(p("m"), "rename failed: Invalid argument (os error 22)")}));
    EXPECT_TRUE(fs::exists(tmp.path() / "m/sub/f"));
}

TEST_F(PathToolsTest, CopyFilesTreesAndLinks) {
    testing::write_file(tmp.path() / "tree/a.txt", "A");
    testing::write_file(tmp.path() / "tree/sub/b.sh", "#!/bin/sh\n");
    ::chmod((tmp.path() / "tree/sub/b.sh").c_str(), 0751);
    // The link text is relative, so the same text in the copy leads to the copy's own sub/b.sh.
    fs::create_symlink("sub/b.sh", tmp.path() / "tree/link");
    Json r = ok("copy_path", {{"sources", {"tree"}}, {"destination", "copy"}});
    EXPECT_EQ(r, (Json{{"copied", {{{"from", p("tree")}, {"to", p("copy")}}}},
                       {"failed", Json::array()}}));
    EXPECT_EQ(testing::tree_fingerprint(tmp.path() / "tree"),
              testing::tree_fingerprint(tmp.path() / "copy"));
    // The link is copied as a link with its text unchanged, not followed.
    EXPECT_EQ(fs::read_symlink(tmp.path() / "copy/link"), "sub/b.sh");

    EXPECT_EQ(ok("copy_path", {{"sources", {"tree"}}, {"destination", "tree/inside"}})["failed"],
              (Json{failed(p("tree"), "cannot copy a directory into itself")}));
    // Copying accepts the root as a source, unlike move and delete. It fails here because any
    // destination in the workspace lies inside the root.
    EXPECT_EQ(ok("copy_path", {{"sources", {"."}}, {"destination", "again"}})["failed"],
              (Json{failed(tmp.path().string(), "cannot copy a directory into itself")}));
    // The refusal must come before anything is created at the destination.
    EXPECT_FALSE(fs::exists(tmp.path() / "tree/inside"));

    // Through a link inside the workspace the source is the same directory.
    fs::create_directory_symlink(tmp.path() / "tree", tmp.path() / "tree_link");
    // By its text tree_link/x lies outside tree; only after the link is resolved does the
    // destination turn out to be inside the source.
    EXPECT_EQ(ok("copy_path", {{"sources", {"tree"}}, {"destination", "tree_link/x"}})["failed"],
              (Json{failed(p("tree"), "cannot copy a directory into itself")}));
    EXPECT_FALSE(fs::exists(tmp.path() / "tree/x"));

    EXPECT_EQ(
        ok("copy_path", {{"sources", {"tree/a.txt"}}, {"destination", "copy/a.txt"}})["failed"],
        (Json{failed(p("tree/a.txt"), "Target already exists: " + p("copy/a.txt") +
                                          " (use overwrite: true to replace)")}));
    // New content makes the overwrite visible, since the copy still holds "A".
    testing::write_file(tmp.path() / "tree/a.txt", "A2");
    ok("copy_path",
       {{"sources", {"tree/a.txt"}}, {"destination", "copy/a.txt"}, {"overwrite", true}});
    EXPECT_EQ(testing::read_all(tmp.path() / "copy/a.txt"), "A2");
    // Neither a nor b exists, yet the error is about the destination, so that is checked before
    // the sources.
    EXPECT_EQ(fail("copy_path", {{"sources", {"a", "b"}}, {"destination", "nodir"}}),
              "Invalid argument: destination must be an existing directory when copying multiple "
              "sources");
}

// The ranges of an open file that the file system says hold data, as [start, end) pairs.
std::vector<std::pair<off_t, off_t>> data_ranges(int fd) {
    std::vector<std::pair<off_t, off_t>> out;
    // SEEK_DATA finds the next data at or after pos, and SEEK_HOLE finds where that data ends; the
    // end of a file counts as a hole. With 4 KiB blocks, a file of 512 MiB whose last 4 bytes were
    // written typically gives the one pair [512 MiB - 4096, 512 MiB).
    for (off_t pos = 0;;) {
        const off_t data = ::lseek(fd, pos, SEEK_DATA);
        // SEEK_DATA fails with ENXIO when only a hole or the end of the file remains, which is the
        // normal way out of the loop.
        if (data < 0) break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // Without progress pos would stay put and the loop would not end.
        if (hole <= data) break;
        out.emplace_back(data, hole);
        pos = hole;
    }
    return out;
}

// A read past the end gives a shorter string and a failed read an empty one, so a copy that is too
// short shows up as a mismatch. pread leaves the file offset alone.
std::string bytes_at(int fd, off_t at, off_t len) {
    std::string out(static_cast<std::size_t>(len), '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), at);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// A sparse file is copied as the file system holds it: its holes stay holes (a 1 GiB file with
// a few bytes in it does not become 1 GiB of disk), its bytes and exact size are the source's,
// a hole at its end included.
TEST_F(PathToolsTest, CopyKeepsTheHolesOfASparseFile) {
    // The shift is done in off_t, so that products such as 1024 * kMiB do not overflow an int.
    constexpr off_t kMiB = off_t{1} << 20;
    struct Region {
        off_t at;
        std::string bytes;
    };
    // The cases cover data at the start, in the middle and at an odd offset with a hole after it,
    // data that ends exactly at the file's end (512 MiB - 4 plus 4 bytes), a file that is one
    // hole, and an empty file.
    struct Case {
        const char* name;
        off_t size;
        std::vector<Region> regions;
    } cases[] = {
        {"sparse.img",
         1024 * kMiB,
         {{0, "head\n"}, {300 * kMiB, std::string(64 << 10, 'x')}, {700 * kMiB + 1, "middle"}}},
        {"ends_in_data.img", 512 * kMiB, {{512 * kMiB - 4, "end\n"}}},
        {"all_hole.img", 64 * kMiB, {}},
        {"empty.img", 0, {}},
    };
    for (const auto& c : cases) {
        const fs::path source = tmp.path() / c.name;
        {
            const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
            ASSERT_GE(fd, 0);
            for (const auto& r : c.regions) {
                // Writing beyond the current end leaves a hole between the old end and the new
                // bytes.
                ASSERT_EQ(::pwrite(fd, r.bytes.data(), r.bytes.size(), r.at),
                          static_cast<ssize_t>(r.bytes.size()));
            }
            // Extends the file to its full size, which creates the hole at the end. For
            // ends_in_data.img the size is already right, so nothing changes.
            ASSERT_EQ(::ftruncate(fd, c.size), 0);
            ::close(fd);
        }
        struct stat src {};
        ASSERT_EQ(::stat(source.c_str(), &src), 0);
        // st_blocks counts units of 512 bytes. The sources hold little more than 64 KiB of real
        // data at most, so more than 4 MiB on disk means that the holes were filled in.
        if (src.st_blocks * 512 > 4 * kMiB) GTEST_SKIP() << "this file system keeps no holes";

        const std::string copy = std::string("copy_") + c.name;
        Json r = ok("copy_path", {{"sources", {c.name}}, {"destination", copy}});
        ASSERT_EQ(r["failed"], Json::array()) << c.name;
        struct stat dst {};
        ASSERT_EQ(::stat((tmp.path() / copy).c_str(), &dst), 0);
        EXPECT_EQ(dst.st_size, c.size) << c.name;
        // st_mode holds the file type and the permission bits, so both must carry over.
        EXPECT_EQ(dst.st_mode, src.st_mode) << c.name;
        // Data blocks only: no more disk than the source holds, with room for a file system
        // that allocates a little differently. A dense copy ends the test here, before its
        // bytes are compared.
        ASSERT_LE(dst.st_blocks, 2 * src.st_blocks + 64) << c.name;

        // Outside both files' data ranges both read as zeros; inside either, the bytes agree.
        const int a = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int b = ::open((tmp.path() / copy).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // Both files' ranges are compared. With the source's alone, stray bytes that the copy has
        // inside a source hole would go unseen.
        auto ranges = data_ranges(a);
        const auto theirs = data_ranges(b);
        ranges.insert(ranges.end(), theirs.begin(), theirs.end());
        off_t compared = 0;
        for (const auto& [from, to] : ranges) {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole blocks of raw
            // bytes; the range in the message says where to look.
            EXPECT_TRUE(bytes_at(a, from, to - from) == bytes_at(b, from, to - from))
                << c.name << " [" << from << ", " << to << ")";
            compared += to - from;
        }
        // Checks the copy against the literal bytes as well, so the result does not rest only on
        // the ranges that the file system reports.
        for (const auto& region : c.regions) {
            EXPECT_EQ(bytes_at(b, region.at, static_cast<off_t>(region.bytes.size())), region.bytes)
                << c.name;
        }
        // Shows that the comparison stayed on data. Had the file system reported the 1 GiB file as
        // all data, far more than 8 MiB would have been read.
        EXPECT_LE(compared, 8 * kMiB) << c.name;
        ::close(a);
        ::close(b);
    }
}

TEST_F(PathToolsTest, CopyOverwriteReplacesADirectoryWhole) {
    testing::write_file(tmp.path() / "new/one", "1");
    testing::write_file(tmp.path() / "holder/new/stale", "s");
    // holder is an existing directory, so the target is holder/new, which already holds stale.
    Json r =
        ok("copy_path", {{"sources", {"new"}}, {"destination", "holder"}, {"overwrite", true}});
    EXPECT_EQ(r["copied"], (Json{{{"from", p("new")}, {"to", p("holder/new")}}}));
    EXPECT_EQ(testing::read_all(tmp.path() / "holder/new/one"), "1");
    EXPECT_FALSE(fs::exists(tmp.path() / "holder/new/stale"));
    // Unlike a move, the source has to remain.
    EXPECT_EQ(testing::read_all(tmp.path() / "new/one"), "1");
    // No temporary or moved-aside entries are left behind.
    for (const auto& e : fs::directory_iterator(tmp.path() / "holder")) {
        // Fails for any entry in holder other than the copied folder.
        EXPECT_EQ(e.path().filename(), "new");
    }
}

}  // namespace
}  // namespace kestrova::tools::files
