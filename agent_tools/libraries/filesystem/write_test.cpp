/*
 * Calls create_file, create_files and edit_file by name with JSON parameters, in a temporary
 * workspace, and compares the JSON answer or the exact error text. Each check of an answer is
 * usually paired with a look at the disk, because a refused call must also leave the right bytes,
 * or no file, behind. The error texts are part of what is pinned, so rewording a message breaks
 * tests here. The edit rules sit in one table that drives edit_file through a real file, and the
 * size cap test adds sparse files whose size, disk blocks and time are compared around each
 * refused call.
 */
#include "agent_tools/libraries/filesystem/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/read_log.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;

class WriteToolsTest : public testing::WorkspaceToolsTest {
  protected:
};

// The content is four bytes, x, CR, LF and y, so a size of 4 shows that no line ending was
// translated. The estimated_lines value is a string that is no number, and the call must succeed
// all the same.
TEST_F(WriteToolsTest, CreateFileWritesBytesAsGiven) {
    Json r = ok("create_file",
                {{"path", "a/b/c/new.txt"}, {"content", "x\r\ny"}, {"estimated_lines", "lots"}});
    EXPECT_EQ(r, (Json{{"path", p("a/b/c/new.txt")}, {"size_bytes", 4}, {"created", true}}));
    // Comparing the dumped text as well pins the key order and the spacing, which the comparison
    // of Json values above does not see.
    EXPECT_EQ(r.dump(),
              "{\"created\":true,\"path\":\"" + p("a/b/c/new.txt") + "\",\"size_bytes\":4}");
    EXPECT_EQ(testing::read_all(tmp.path() / "a/b/c/new.txt"), "x\r\ny");
    // The size counts bytes, not characters: é takes two bytes in UTF-8.
    EXPECT_EQ(ok("create_file", {{"path", "e.txt"}, {"content", "é"}})["size_bytes"], 2);
    EXPECT_EQ(ok("create_file", {{"path", "empty.txt"}, {"content", ""}})["size_bytes"], 0);
    EXPECT_TRUE(fs::exists(tmp.path() / "empty.txt"));
    struct stat st {};
    ::stat(p("e.txt").c_str(), &st);
    // The umask can only be read by setting another one, so it is set to 0 and put straight back.
    // It belongs to the whole process. With a umask of 022 the mode expected below is 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(WriteToolsTest, CreateFileRefusesWhatExistsUnlessOverwrite) {
    testing::write_file(tmp.path() / "f.txt", "old");
    fs::create_directory(tmp.path() / "d");
    EXPECT_EQ(
        fail("create_file", {{"path", "f.txt"}, {"content", "new"}}),
        "Already exists: File already exists: " + p("f.txt") + " (use overwrite: true to replace)");
    EXPECT_EQ(testing::read_all(tmp.path() / "f.txt"), "old");
    Json r = ok("create_file", {{"path", "f.txt"}, {"content", "new"}, {"overwrite", true}});
    // The flag is true for a replaced file too, so a caller cannot tell a new file from an
    // overwritten one by it.
    EXPECT_EQ(r["created"], true);
    EXPECT_EQ(testing::read_all(tmp.path() / "f.txt"), "new");
    // Finding the prefix at position 0 is a starts-with test. A folder counts as existing, just as
    // a file does.
    EXPECT_EQ(fail("create_file", {{"path", "d"}, {"content", "x"}}).rfind("Already exists: ", 0),
              0u);
    // Overwrite lifts the refusal of existing paths, but a folder still cannot be replaced by a
    // file, so the system's own error comes through.
    EXPECT_EQ(fail("create_file", {{"path", "d"}, {"content", "x"}, {"overwrite", true}}),
              "IO error: Is a directory (os error 21)");
}

TEST_F(WriteToolsTest, CreateDirsFalseMakesNothing) {
    EXPECT_EQ(
        fail("create_file", {{"path", "x/y/z.txt"}, {"content", "x"}, {"create_dirs", false}}),
        "IO error: No such file or directory (os error 2)");
    // Looking at the topmost missing folder is enough: had any parent of z.txt been made, x would
    // exist.
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}

TEST_F(WriteToolsTest, CreateFileParameterFailures) {
    struct Case {
        Json params;
        std::string text;
    } cases[] = {
        {{{"content", "x"}}, "missing field `path`"},
        {{{"path", 1}, {"content", "x"}}, "invalid type: integer `1`, expected a string"},
        {{{"path", "a"}, {"content", "x"}, {"overwrite", "yes"}},
         "invalid type: string \"yes\", expected a boolean"},
        {{{"path", "a"}, {"content", nullptr}}, "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fail("create_file", c.params), "Invalid argument: Invalid parameters: " + c.text);
    }
    // Two of the cases carry a usable path and fail on another field, so an empty workspace shows
    // that the parameters are checked before a file is made.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(WriteToolsTest, CreateFilesBatch) {
    // An empty batch is a success with an empty list, not an error.
    EXPECT_EQ(ok("create_files", {{"files", Json::array()}}), Json::array());
    EXPECT_EQ(fail("create_files", {{"files",
                                     {{{"path", "1"}, {"content", ""}},
                                      {{"path", "2"}, {"content", ""}},
                                      {{"path", "3"}, {"content", ""}}}}}),
              "Invalid argument: create_files accepts at most 2 files per call (got 3). Split the "
              "work into multiple sequential create_files calls.");
    // The limit is checked for the batch as a whole: the first two files, which would have fitted,
    // are not written either.
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    Json two = ok("create_files", {{"files",
                                    {{{"path", "a.txt"}, {"content", "A"}, {"extra", 1}},
                                     {{"path", "b.txt"}, {"content", "BB"}}}}});
    ASSERT_EQ(two.size(), 2u);
    // Answers come in the order of the request, and the unknown field extra in the first entry
    // does no harm.
    EXPECT_EQ(two[1], (Json{{"path", p("b.txt")}, {"size_bytes", 2}, {"created", true}}));

    // The second exists: the first is written, the call fails with the second's error.
    EXPECT_EQ(
        fail("create_files",
             {{"files",
               {{{"path", "c.txt"}, {"content", "C"}}, {{"path", "b.txt"}, {"content", "X"}}}}}),
        "Already exists: File already exists: " + p("b.txt") + " (use overwrite: true to replace)");
    // A batch is not undone when a later file fails, so a caller must expect the earlier ones on
    // disk.
    EXPECT_EQ(testing::read_all(tmp.path() / "c.txt"), "C");
    EXPECT_EQ(testing::read_all(tmp.path() / "b.txt"), "BB");
}

struct EditCase {
    const char* name;
    std::string before;
    Json edits;
    std::string after;
    // Counts edits that took effect, not places changed: replacing three occurrences with one edit
    // gives 1.
    int applied;
};

TEST_F(WriteToolsTest, EditRules) {
    // Five lines, numbered from 0, with a final newline. Insert and delete rebuild the text from
    // its lines, so an applied one drops that newline and turns CRLF into LF. Replace works on the
    // raw text and keeps both.
    const std::string five = "l0\nl1\nl2\nl3\nl4\n";
    // An insert may name any line from 0 up to the line count: 5 appends to the five lines, 6 does
    // not apply. UINT64_MAX catches bounds arithmetic that would wrap. A delete leaves out its end
    // line, so 1 to 3 removes l1 and l2; an empty range or an end past the text does not apply. An
    // edit that does not apply leaves the text byte for byte, final newline included. Replace goes
    // left to right without overlap, so "aaa" with "aa" to "b" gives "ba".
    const EditCase cases[] = {
        {"replace all occurrences",
         "a-a-a",
         {{{"type", "replace"}, {"search", "a"}, {"replace", "bb"}}},
         "bb-bb-bb",
         1},
        {"no overlap", "aaa", {{{"type", "replace"}, {"search", "aa"}, {"replace", "b"}}}, "ba", 1},
        {"search missing",
         "abc",
         {{{"type", "replace"}, {"search", "z"}, {"replace", "y"}}},
         "abc",
         0},
        {"insert top",
         five,
         {{{"type", "insert"}, {"line", 0}, {"content", "new"}}},
         "new\nl0\nl1\nl2\nl3\nl4",
         1},
        {"insert end",
         five,
         {{{"type", "insert"}, {"line", 5}, {"content", "new"}}},
         "l0\nl1\nl2\nl3\nl4\nnew",
         1},
        {"insert past", five, {{{"type", "insert"}, {"line", 6}, {"content", "new"}}}, five, 0},
        {"insert huge",
         five,
         {{{"type", "insert"}, {"line", UINT64_MAX}, {"content", "new"}}},
         five,
         0},
        {"insert into empty",
         "",
         {{{"type", "insert"}, {"line", 0}, {"content", "only"}}},
         "only",
         1},
        {"insert with newline",
         "a\nb",
         {{{"type", "insert"}, {"line", 1}, {"content", "x\n"}}},
         "a\nx\n\nb",
         1},
        {"delete middle",
         five,
         {{{"type", "delete"}, {"start_line", 1}, {"end_line", 3}}},
         "l0\nl3\nl4",
         1},
        {"delete past end",
         five,
         {{{"type", "delete"}, {"start_line", 1}, {"end_line", 6}}},
         five,
         0},
        {"delete empty range",
         five,
         {{{"type", "delete"}, {"start_line", 2}, {"end_line", 2}}},
         five,
         0},
        {"delete all", five, {{{"type", "delete"}, {"start_line", 0}, {"end_line", 5}}}, "", 1},
        {"crlf after insert",
         "a\r\nb\r\n",
         {{{"type", "insert"}, {"line", 1}, {"content", "x"}}},
         "a\nx\nb",
         1},
        {"crlf kept by replace",
         "a\r\nb\r\n",
         {{{"type", "replace"}, {"search", "b"}, {"replace", "c"}}},
         "a\r\nc\r\n",
         1},
        {"later edits see earlier ones",
         "x\ny",
         {{{"type", "insert"}, {"line", 0}, {"content", "t"}},
          {{"type", "delete"}, {"start_line", 0}, {"end_line", 1}}},
         "x\ny",
         2},
        {"no edits", "same\n", Json::array(), "same\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(tmp.path() / "f.txt", c.before);
        Json r = ok("edit_file", {{"path", "f.txt"}, {"edits", c.edits}});
        // An edit that does not apply is still a successful call, seen only in the count. The
        // preview is null when the call is no dry run.
        EXPECT_EQ(r, (Json{{"path", p("f.txt")},
                           {"edits_applied", c.applied},
                           {"dry_run", false},
                           {"preview", nullptr}}));
        EXPECT_EQ(testing::read_all(tmp.path() / "f.txt"), c.after);
    }
}

TEST_F(WriteToolsTest, EditDryRunLeavesTheFile) {
    testing::write_file(tmp.path() / "f.txt", "a\nb\n");
    // The time is compared as well as the bytes, since writing the same content back would pass
    // the content check alone.
    auto before = fs::last_write_time(tmp.path() / "f.txt");
    Json r =
        ok("edit_file", {{"path", "f.txt"},
                         {"dry_run", true},
                         {"edits", {{{"type", "replace"}, {"search", "b"}, {"replace", "c"}}}}});
    EXPECT_EQ(r["preview"], "a\nc\n");
    EXPECT_EQ(r["edits_applied"], 1);
    EXPECT_EQ(r["dry_run"], true);
    EXPECT_EQ(testing::read_all(tmp.path() / "f.txt"), "a\nb\n");
    EXPECT_EQ(fs::last_write_time(tmp.path() / "f.txt"), before);
}

// The file an edit reads lands where the kernel copies fastest: each read at its file offset's
// place within a cache line, a file's first byte on a 64-byte boundary.
TEST_F(WriteToolsTest, EditReadsLandAtTheirFileOffsetsPlaceInACacheLine) {
    for (const std::size_t size : {std::size_t{10}, std::size_t{70'000}, std::size_t{1} << 20}) {
        const std::string name = std::to_string(size) + ".txt";
        // The one match stands in the last four bytes, so an applied edit shows that the file was
        // read to its end. For size 10 this is six q's and "end\n".
        const std::string text = std::string(size - 4, 'q') + "end\n";
        testing::write_file(tmp.path() / name, text);
        testing::ReadLog log;
        Json r = ok("edit_file",
                    {{"path", name},
                     {"dry_run", true},
                     {"edits", {{{"type", "replace"}, {"search", "end"}, {"replace", "END"}}}}});
        EXPECT_EQ(r["edits_applied"], 1);
        EXPECT_EQ(log.misplaced(tmp.path() / name), "") << size;
    }
}

// What an edit that must not touch a file compares: its size, the disk it holds and its time.
struct FileState {
    off_t size = 0;
    // Shows a sparse file written back dense, which would keep its size but hold more disk.
    blkcnt_t blocks = 0;
    timespec mtime{};
    bool operator==(const FileState& o) const {
        return size == o.size && blocks == o.blocks && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileState state_of(const fs::path& path) {
    struct stat st {};
    // An ASSERT needs a function returning void, so a failed stat is only recorded here and the
    // zeroed state is returned.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_size, st.st_blocks, st.st_mtim};
}

void grow_to(const fs::path& path, off_t size) {
    // Opened without O_TRUNC, so text already in the file stays and ftruncate only adds a hole
    // after it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
}

// edit_file takes a file whole only up to read_file's cap. A file past it is refused from its
// size alone: a sparse one of many GiB costs no disk, and read whole it would be held in memory
// and written back dense.
TEST_F(WriteToolsTest, EditRefusesAFileAboveTheCapBeforeReadingIt) {
    const uint64_t cap = tools::ExecutionContext(tmp.path()).max_file_size;
    const Json to_upper = {{{"type", "replace"}, {"search", "first"}, {"replace", "FIRST"}}};

    // Text of exactly the cap is still edited, every byte of it kept.
    std::string text(cap, 'a');
    // Makes lines of 63 letters and a newline. The two replacements below swap equal lengths, six
    // and five bytes, so the text stays at exactly the cap.
    for (std::size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
    text.replace(0, 6, "first\n");
    text.replace(text.size() - 5, 5, "last\n");
    testing::write_file(tmp.path() / "at_cap.txt", text);
    Json r = ok("edit_file", {{"path", "at_cap.txt"}, {"edits", to_upper}});
    EXPECT_EQ(r["edits_applied"], 1);
    text.replace(0, 5, "FIRST");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of the cap's size.
    EXPECT_TRUE(testing::read_all(tmp.path() / "at_cap.txt") == text);

    // One byte more (a hole at its end) is refused; so is a 12 GiB sparse file with a line of
    // text at its start, and neither is read, written back or touched.
    grow_to(tmp.path() / "at_cap.txt", static_cast<off_t>(cap) + 1);
    testing::write_file(tmp.path() / "huge.txt", "first line\n");
    // The shift is done in off_t because 12 GiB does not fit a 32-bit int.
    grow_to(tmp.path() / "huge.txt", off_t{12} << 30);
    struct Case {
        const char* name;
        uint64_t size;
    } cases[] = {{"at_cap.txt", cap + 1}, {"huge.txt", uint64_t{12} << 30}};
    for (const auto& c : cases) {
        // A dry run has to read the file too, so it must meet the same refusal.
        for (const bool dry_run : {false, true}) {
            const FileState before = state_of(tmp.path() / c.name);
            ASSERT_EQ(
                fail("edit_file", {{"path", c.name}, {"dry_run", dry_run}, {"edits", to_upper}}),
                fmt::format("Invalid argument: File too large: {} bytes (max {})", c.size, cap))
                << c.name;
            EXPECT_TRUE(state_of(tmp.path() / c.name) == before) << c.name;
        }
    }
    EXPECT_EQ(testing::read_all(tmp.path() / "at_cap.txt").substr(0, 6), "FIRST\n");
    // Nothing was written beside them either.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    // These are at_cap.txt and huge.txt; a temporary file left behind would make three.
    EXPECT_EQ(entries, 2u);
}

TEST_F(WriteToolsTest, EditRefusalsLeaveTheFileUntouched) {
    testing::write_file(tmp.path() / "f.txt", "abc");
    // The byte 0xff occurs nowhere in valid UTF-8.
    testing::write_file(tmp.path() / "bin.dat", "ok\xff\n");
    fs::create_directory(tmp.path() / "dir");
    // The first edit is valid and would turn "abc" into "zbc". The unknown type after it must fail
    // the call before that edit reaches the file.
    const std::string bad_type =
        fail("edit_file",
             {{"path", "f.txt"},
              {"edits",
               {{{"type", "replace"}, {"search", "a"}, {"replace", "z"}}, {{"type", "rename"}}}}});
    EXPECT_EQ(bad_type,
              "Invalid argument: Invalid parameters: unknown variant `rename`, expected one of "
              "`replace`, `insert`, `delete`");
    // A negative line is refused, not wrapped to a huge unsigned one, which would merely count as
    // an edit that did not apply.
    EXPECT_EQ(fail("edit_file", {{"path", "f.txt"},
                                 {"edits", {{{"type", "insert"}, {"line", -1}, {"content", ""}}}}}),
              "Invalid argument: Invalid parameters: invalid value: integer `-1`, expected u64");
    // A floating point number is refused even when its value is whole.
    EXPECT_EQ(
        fail("edit_file", {{"path", "f.txt"},
                           {"edits", {{{"type", "insert"}, {"line", 1.0}, {"content", ""}}}}}),
        "Invalid argument: Invalid parameters: invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(fail("edit_file", {{"path", "f.txt"}, {"edits", {{{"search", "a"}}}}}),
              "Invalid argument: Invalid parameters: missing field `type`");
    // An empty search is an error for the whole call, unlike a search text that is not found,
    // which gives a count of 0.
    EXPECT_EQ(
        fail("edit_file", {{"path", "f.txt"},
                           {"edits", {{{"type", "replace"}, {"search", ""}, {"replace", "z"}}}}}),
        "Invalid argument: replace edit needs a non-empty search");
    // Refused before the path is even looked at.
    EXPECT_EQ(
        fail("edit_file", {{"path", "missing.txt"},
                           {"edits", {{{"type", "replace"}, {"search", ""}, {"replace", "z"}}}}}),
        "Invalid argument: replace edit needs a non-empty search");
    EXPECT_EQ(testing::read_all(tmp.path() / "f.txt"), "abc");

    // With no edits in the list, this and the next two failures can only come from the file
    // itself, so it is opened and checked even when there is nothing to change.
    EXPECT_EQ(fail("edit_file", {{"path", "missing.txt"}, {"edits", Json::array()}}),
              "Not found: File not found: " + p("missing.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "missing.txt"));
    EXPECT_EQ(fail("edit_file", {{"path", "bin.dat"}, {"edits", Json::array()}}),
              "IO error: stream did not contain valid UTF-8");
    EXPECT_EQ(testing::read_all(tmp.path() / "bin.dat"), "ok\xff\n");
    EXPECT_EQ(fail("edit_file", {{"path", "dir"}, {"edits", Json::array()}}),
              "IO error: Is a directory (os error 21)");
}

}  // namespace
}  // namespace kestrova::tools::files
