/*
 * Runs the file reading tools against small files written into a temporary workspace and checks
 * the JSON they answer with, key by key and often byte by byte. A typical test writes a file,
 * sends parameters by tool name through the fixture's executor, and compares content, counts and
 * flags, or the exact error text. The steps that need no workspace, such as the binary check, the
 * language lookup and the time format, are called directly. Tests about line rules or whole files
 * pass max_bytes 0, because the default byte cap could otherwise cut the text and hide what the
 * line rule did.
 */
#include "agent_tools/libraries/filesystem/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "platform/aligned_buffer.h"
#include "platform/json.h"
#include "testing/read_log.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;

// Each line ends in "\n", the last one too, so a file of this text has exactly n lines and its
// shown content lacks the final newline.
std::string numbered(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

class ReadToolTest : public testing::WorkspaceToolsTest {
  protected:
    // For calls expected to succeed; tests of refusals go through fail or the executor itself.
    Json read(Json params) { return ok("read_file", std::move(params)); }
};

TEST_F(ReadToolTest, ResultObjectHasEveryKeyInOrder) {
    testing::write_file(tmp.path() / "a.rs", "fn main() {}\n");
    ::chmod((tmp.path() / "a.rs").c_str(), 0444);
    Json r = read({{"path", "a.rs"}});
    // Keys come out alphabetically in the text the model reads.
    std::string text = r.dump();
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // This compares the whole key list, so a new key in the result fails here until it is added.
    // Optional history has no key at all when absent, rather than a null.
    EXPECT_EQ(keys, (std::vector<std::string>{"content", "is_binary", "language", "metadata",
                                              "path", "returned_bytes", "returned_lines",
                                              "size_bytes", "total_lines", "truncated"}));
    EXPECT_EQ(r["content"], "fn main() {}");
    EXPECT_EQ(r["path"], (tmp.path() / "a.rs").string());
    EXPECT_EQ(r["language"], "rust");
    EXPECT_EQ(r["total_lines"], 1);
    EXPECT_EQ(r["returned_lines"], 1);
    // returned_bytes measures the content string and size_bytes the file: the file's 13 bytes
    // include the final newline, which the joined lines drop.
    EXPECT_EQ(r["returned_bytes"], 12);
    EXPECT_EQ(r["size_bytes"], 13);
    EXPECT_EQ(r["truncated"], false);
    EXPECT_EQ(r["is_binary"], false);
    EXPECT_EQ(r["metadata"]["readonly"], true);
    ASSERT_TRUE(r["metadata"]["modified"].is_string());
    std::string modified = r["metadata"]["modified"];
    // "YYYY-MM-DDTHH:MM:SSZ" is 20 characters long. The time itself varies from run to run, so
    // just its shape is checked.
    EXPECT_EQ(modified.size(), 20u);
    EXPECT_EQ(modified.back(), 'Z');
    EXPECT_FALSE(r.contains("history"));  // a temporary folder is in no repository
}

TEST_F(ReadToolTest, LineEndingsAndEmptyFiles) {
    testing::write_file(tmp.path() / "crlf.txt", "a\r\nb\r\n");
    testing::write_file(tmp.path() / "nofinal.txt", "a\nb");
    testing::write_file(tmp.path() / "final.txt", "a\nb\n");
    testing::write_file(tmp.path() / "empty.txt", "");
    // 0xFF and 0xFE can never occur in valid UTF-8. Each becomes its own replacement character, EF
    // BF BD, so the two bad bytes show as six bytes.
    testing::write_file(tmp.path() / "bad.txt", "ok \xff\xfe end\n");
    Json crlf = read({{"path", "crlf.txt"}});
    EXPECT_EQ(crlf["content"], "a\nb");
    EXPECT_EQ(crlf["total_lines"], 2);
    // The content cannot tell whether a file ends in a newline: "a\nb" and "a\nb\n" both show as
    // "a\nb" and count two lines.
    EXPECT_EQ(read({{"path", "nofinal.txt"}})["content"], read({{"path", "final.txt"}})["content"]);
    EXPECT_EQ(read({{"path", "nofinal.txt"}})["total_lines"], 2);
    Json empty = read({{"path", "empty.txt"}});
    // An empty file has zero lines, not one empty line, and is still text.
    EXPECT_EQ(empty["content"], "");
    EXPECT_EQ(empty["total_lines"], 0);
    EXPECT_EQ(empty["returned_bytes"], 0);
    EXPECT_EQ(empty["truncated"], false);
    EXPECT_EQ(empty["is_binary"], false);
    EXPECT_EQ(read({{"path", "bad.txt"}})["content"], "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

// One row of the line rule table: `extra` holds the parameters under test, to which the loop adds
// the path and the byte cap. `lines` is both the length of the file written and the total_lines
// expected back, whatever part is shown.
struct SliceCase {
    const char* name;
    int lines;
    Json extra;
    std::string content;
    int returned;
    bool truncated;
};

TEST_F(ReadToolTest, LineRules) {
    // Builds the expected text from..to, both ends included, with "\n" between lines and none
    // after the last, as the tool joins them.
    auto lines = [](int from, int to) {
        std::string s;
        for (int i = from; i <= to; ++i)
            s += (i > from ? "\n" : "") + ("line " + std::to_string(i));
        return s;
    };
    // truncated means lines were dropped by the cut or remain after a slice: 10..100 of 100 is not
    // truncated although nine lines precede it. A slice that selects nothing is empty and not
    // truncated. end_line without start_line has no effect. head_tail 3 of 10 lines omits 10 - 2 *
    // 3 = 4, while head_tail 5 covers the file and overrides max_lines 2. The marker is not
    // counted in returned_lines, so head_tail 0 returns 0 lines with nonempty content. The
    // UINT64_MAX rows require huge values to act as "everything".
    const SliceCase cases[] = {
        {"slice", 100, {{"start_line", 10}, {"end_line", 12}}, lines(10, 12), 3, true},
        {"slice to end", 100, {{"start_line", 10}}, lines(10, 100), 91, false},
        {"start 0 is 1", 5, {{"start_line", 0}, {"end_line", 2}}, lines(1, 2), 2, true},
        {"past the end", 5, {{"start_line", 9}}, "", 0, false},
        {"end below start", 5, {{"start_line", 4}, {"end_line", 2}}, "", 0, false},
        {"end without start", 5, {{"end_line", 2}}, lines(1, 5), 5, false},
        {"huge end", 5, {{"start_line", 2}, {"end_line", UINT64_MAX}}, lines(2, 5), 4, false},
        {"head tail",
         10,
         {{"head_tail", 3}},
         lines(1, 3) + "\n\n... (4 lines omitted) ...\n\n" + lines(8, 10),
         6,
         true},
        {"head tail covers", 10, {{"head_tail", 5}, {"max_lines", 2}}, lines(1, 10), 10, false},
        {"head tail 0", 4, {{"head_tail", 0}}, "\n\n... (4 lines omitted) ...\n\n", 0, true},
        {"head tail huge", 4, {{"head_tail", UINT64_MAX}}, lines(1, 4), 4, false},
        {"max lines 0", 4, {{"max_lines", 0}}, "", 0, true},
        {"default cut", 2500, Json::object(), lines(1, 2000), 2000, true},
        {"nulls are absent",
         3,
         {{"start_line", nullptr}, {"head_tail", nullptr}},
         lines(1, 3),
         3,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(tmp.path() / "f.txt", numbered(c.lines));
        // The table is const, so the row's parameters are copied before the common ones are added.
        Json params = c.extra;
        params["path"] = "f.txt";
        // Turns the byte cap off, so the line rule alone decides content and truncated.
        params["max_bytes"] = 0;
        Json r = read(params);
        EXPECT_EQ(r["content"], c.content);
        EXPECT_EQ(r["returned_lines"], c.returned);
        EXPECT_EQ(r["truncated"], c.truncated);
        EXPECT_EQ(r["total_lines"], c.lines);
    }
}

TEST_F(ReadToolTest, ByteCapCutsAtCharacterBoundaries) {
    testing::write_file(tmp.path() / "one.txt", std::string(100, 'x'));
    // The cap bounds the text kept from the file, not the whole answer: 10 bytes stay and the
    // marker is added on top.
    Json r = read({{"path", "one.txt"}, {"max_bytes", 10}});
    EXPECT_EQ(r["content"],
              "xxxxxxxxxx\n\n... [truncated: 10 of 100 bytes shown (1 lines in file). Read a slice "
              "with start_line/end_line or head_tail, or raise max_bytes.]");
    EXPECT_EQ(r["truncated"], true);
    // returned_bytes includes the marker, so it is larger than max_bytes here.
    EXPECT_EQ(r["returned_bytes"], r["content"].get<std::string>().size());
    EXPECT_EQ(r["returned_lines"], 1);

    // The literal is in two pieces because a hex escape takes every hex digit that follows:
    // "\xA9cd" would be read as one escape, not as a byte and two letters.
    testing::write_file(tmp.path() / "utf.txt",
                        "ab\xC3\xA9"
                        "cd");  // "abécd": é is 2 bytes at 2..3
    // A cap of 3 would keep the first half of the two-byte character, so the cut moves back to
    // byte 2. The third byte of the content is then the marker's own newline, and the marker
    // reports 2 bytes, the amount really kept, not the 3 asked for.
    Json u = read({{"path", "utf.txt"}, {"max_bytes", 3}});
    EXPECT_EQ(u["content"].get<std::string>().substr(0, 3), "ab\n");
    EXPECT_NE(u["content"].get<std::string>().find("truncated: 2 of 6 bytes"), std::string::npos);

    Json off = read({{"path", "one.txt"}, {"max_bytes", 0}});
    EXPECT_EQ(off["content"], std::string(100, 'x'));
    EXPECT_EQ(off["truncated"], false);
    // The default cap is 98304 bytes.
    testing::write_file(tmp.path() / "big.txt", std::string(100000, 'y'));
    // The file is a single line, so the max_lines cut leaves it whole and the byte cap does the
    // cutting.
    Json big = read({{"path", "big.txt"}});
    EXPECT_EQ(big["truncated"], true);
    EXPECT_NE(big["content"].get<std::string>().find("truncated: 98304 of 100000 bytes"),
              std::string::npos);
}

// The line rules work on the whole text without splitting it into a list; every rule must give
// what joining split_lines' lines would give, for every way a line can end.
TEST_F(ReadToolTest, LineRulesAgreeWithSplitLines) {
    // A "\r" not followed by "\n" ends no line and stays in the content: "b\rc" is one line, and
    // "\r\r\n" is one line holding "\r". Blank lines count, so "\n\n" is two empty lines.
    const std::string texts[] = {
        "",
        "\n",
        "\n\n",
        "a",
        "a\n",
        "a\r\n",
        "a\r",
        "\r\n",
        "\r\r\n",
        "a\nb",
        "a\r\nb\r\n",
        "a\r\n\r\nb\rc\n\n",
        "x\ny\r\nz\r",
        "one\ntwo\r\nthree\nfour\r\nfive\nsix\r\nseven\n",
        std::string(37, 'q') + "\n" + std::string(9, 'w') + "\r\n\n" + std::string(17, 'e'),
    };
    // The plain way to get the expected text: split, then join lines from..to, zero-based with
    // `to` excluded. Bounds past the end are tolerated and give fewer lines or none.
    auto reference = [](std::string_view text, uint64_t from, uint64_t to) {
        auto lines = split_lines(text);
        std::string out;
        for (uint64_t i = from; i < to && i < lines.size(); ++i) {
            if (i > from) out += '\n';
            out.append(lines[i]);
        }
        return out;
    };
    int file = 0;
    for (const auto& text : texts) {
        const std::string name = "l" + std::to_string(file++) + ".txt";
        testing::write_file(tmp.path() / name, text);
        const uint64_t n = split_lines(text).size();
        Json whole = read({{"path", name}, {"max_bytes", 0}});
        EXPECT_EQ(whole["total_lines"], n) << ::testing::PrintToString(text);
        EXPECT_EQ(whole["content"], reference(text, 0, n)) << ::testing::PrintToString(text);
        // Both bounds run to n + 1, one past the last line, so slices that start or end beyond the
        // file are covered too. For an empty text this still makes one call, 1..1.
        for (uint64_t from = 1; from <= n + 1; ++from) {
            for (uint64_t to = from; to <= n + 1; ++to) {
                Json slice = read(
                    {{"path", name}, {"start_line", from}, {"end_line", to}, {"max_bytes", 0}});
                EXPECT_EQ(slice["content"], reference(text, from - 1, std::min(to, n)))
                    << ::testing::PrintToString(text) << " " << from << ".." << to;
            }
        }
        // Stops while lines are still left out between head and tail, so the marker is always
        // expected. With 7 lines, k goes up to 3 and the marker then says 1 line.
        for (uint64_t k = 1; 2 * k < n; ++k) {
            Json ht = read({{"path", name}, {"head_tail", k}, {"max_bytes", 0}});
            EXPECT_EQ(ht["content"], reference(text, 0, k) + "\n\n... (" +
                                         std::to_string(n - 2 * k) + " lines omitted) ...\n\n" +
                                         reference(text, n - k, n))
                << ::testing::PrintToString(text) << " " << k;
        }
        // Limits below n always cut; the uncut case is the whole read above. Limit 0 expects empty
        // content.
        for (uint64_t limit = 0; limit < n; ++limit) {
            Json cut = read({{"path", name}, {"max_lines", limit}, {"max_bytes", 0}});
            EXPECT_EQ(cut["content"], reference(text, 0, limit)) << ::testing::PrintToString(text);
        }
    }
}

// Larger than a read's chunk, with a three-byte character across each chunk's end and a bad byte
// far from the start: the line count and the text are those of the whole file.
TEST_F(ReadToolTest, WholeFilesAcrossReadChunks) {
    constexpr std::size_t kChunk = std::size_t{128} << 10;
    std::string text;
    // Each round fills up to one byte before the next chunk end, then adds the three-byte
    // character and a newline, leaving the size 3 past a multiple of kChunk. The remainder is thus
    // 0 or 3 and the subtraction cannot wrap. After three rounds the size is 3 * kChunk + 3, still
    // short of the bound, so a fourth round runs and the text has four lines.
    while (text.size() < 3 * kChunk + 100) {
        text += std::string(kChunk - (text.size() % kChunk) - 1, 'a');
        text += "\xE2\x82\xAC\n";  // "€" from the chunk's last byte on
    }
    testing::write_file(tmp.path() / "euro.txt", text);
    std::string bad = text;
    // This offset lies in a run of 'a', since the character and newline around the chunk end reach
    // only to 2 * kChunk + 2. No line end is overwritten, so the line count must stay the same.
    bad[2 * kChunk + 10] = '\xff';
    testing::write_file(tmp.path() / "bad.txt", bad);
    const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    Json euro = read({{"path", "euro.txt"}, {"max_lines", 1'000'000}, {"max_bytes", 0}});
    EXPECT_EQ(euro["total_lines"], lines);
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of half a megabyte
    // each.
    EXPECT_TRUE(euro["content"] == text.substr(0, text.size() - 1));
    Json replaced = read({{"path", "bad.txt"}, {"max_lines", 1'000'000}, {"max_bytes", 0}});
    EXPECT_EQ(replaced["total_lines"], lines);
    std::string shown = bad.substr(0, bad.size() - 1);
    // One bad byte grows to three. The offset still fits because the text before it is unchanged;
    // just the final newline was taken off the end.
    shown.replace(2 * kChunk + 10, 1, "\xEF\xBF\xBD");
    EXPECT_TRUE(replaced["content"] == shown);
}

// The file's bytes land where the kernel copies fastest: each read at its file offset's place
// within a cache line, a file's first byte on a 64-byte boundary.
TEST_F(ReadToolTest, ReadsLandAtTheirFileOffsetsPlaceInACacheLine) {
    for (const std::size_t size : {std::size_t{12}, std::size_t{9000}, std::size_t{3} << 20}) {
        const std::string name = std::to_string(size) + ".txt";
        testing::write_file(tmp.path() / name, std::string(size, 'z'));
        // The log must exist before the read it is to record. Its checks give an empty string when
        // nothing is wrong, otherwise text that the failure shows.
        testing::ReadLog log;
        Json r = read({{"path", name}, {"max_bytes", 0}});
        EXPECT_EQ(r["size_bytes"], size);
        EXPECT_EQ(log.misplaced(tmp.path() / name), "") << size;
        // A large file is read into the very string the result carries as its content: no
        // copy of its bytes is made after the kernel's.
        if (platform::kLargeNewBlocksAligned && size >= platform::kAlignedNewFrom) {
            // A reference, not get<std::string>(), which would copy the content and give an
            // address the reads never wrote to.
            const auto& content = r["content"].get_ref<const std::string&>();
            EXPECT_EQ(content.size(), size);
            EXPECT_EQ(log.not_in(tmp.path() / name, content.data()), "") << size;
        }
    }
}

TEST_F(ReadToolTest, BinaryTest) {
    // The share of control bytes must be above 10%: 2 in 10 is binary, 1 in 10 is not. Tab,
    // newline and carriage return do not count. A single NUL decides at once, but just within the
    // first 8192 bytes, so one at index 8000 counts and one at index 8192 does not. Lengths are
    // passed explicitly because a string built from a bare literal would end at its first NUL.
    struct Case {
        std::string bytes;
        bool binary;
    } cases[] = {
        {std::string("abcdefgh\x01\x02", 10), true},  // 0.2
        {std::string("abcdefghi\x01", 10), false},    // 0.1
        {std::string("abcdefghi\x0b", 10), false},    // vertical tab counts, still 0.1
        {std::string("\t\n\r\t\n\r\t\n\r\t", 10), false},
        {std::string(8000, 'a') + std::string("\0", 1), true},
        {std::string(8192, 'a') + std::string("\0", 1), false},  // past the sample
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_binary(c.bytes), c.binary) << c.bytes.size();

    testing::write_file(tmp.path() / "b.json", std::string("{\0}", 3));
    // A binary file is a successful answer with empty content and zero lines. Its size is still
    // reported, and its language still comes from the name.
    Json r = read({{"path", "b.json"}});
    EXPECT_EQ(r["is_binary"], true);
    EXPECT_EQ(r["content"], "");
    EXPECT_EQ(r["total_lines"], 0);
    EXPECT_EQ(r["size_bytes"], 3);
    EXPECT_EQ(r["language"], "json");
}

// Matching is case-sensitive, so "a.RS" has no language though "a.rs" is rust. The last extension
// counts, as in "x.tar.log". A leading dot alone makes no extension, and neither does a trailing
// one.
TEST_F(ReadToolTest, LanguageByExtension) {
    struct Case {
        const char* name;
        Json lang;
    } cases[] = {{"a.tsx", "typescript"}, {"a.RS", nullptr},          {"a.MD", nullptr},
                 {".bashrc", nullptr},    {"x.tar.log", "plaintext"}, {"Makefile", nullptr},
                 {"a.", nullptr},         {"a.hpp", "cpp"},           {"a.kts", "kotlin"}};
    for (const auto& c : cases) {
        Json got = language_for(c.name) ? Json(*language_for(c.name)) : Json(nullptr);
        EXPECT_EQ(got, c.lang) << c.name;
    }
}

TEST_F(ReadToolTest, SizeLimitIsExact) {
    ExecutionContext ctx(tmp.path());
    // Set before the context is moved into the executor, which needs its own small limit here. The
    // limit is inclusive: 16 bytes pass and 17 are refused.
    ctx.max_file_size = 16;
    ToolExecutor small = workspace_executor(std::move(ctx), nullptr);
    testing::write_file(tmp.path() / "ok.txt", std::string(16, 'a'));
    testing::write_file(tmp.path() / "big.txt", std::string(17, 'a'));
    EXPECT_TRUE(small.execute("read_file", {{"path", "ok.txt"}}));
    auto r = small.execute("read_file", {{"path", "big.txt"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid argument: File too large: 17 bytes (max 16)");
}

TEST_F(ReadToolTest, ReadingStopsOneByteBeyondTheLimit) {
    // A file whose reported size (0) is below the limit while its content is
    // not: the read itself must stop the file, not the size check.
    ReadParams params;
    // Linux makes this file's text on demand and reports its size as 0, though a running process
    // has far more than 16 bytes of mappings.
    params.path = "/proc/self/maps";
    const int fd = ::open(params.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = read_file(params, fd, 16, params.path);
    ::close(fd);
    ASSERT_FALSE(r);
    // The size named in the message depends on the process, so the text before and after the
    // number is checked and the number is not.
    EXPECT_EQ(r.error().to_string().rfind("Invalid argument: File too large: ", 0), 0u)
        << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(" bytes (max 16)"), std::string::npos);
}

TEST_F(ReadToolTest, SpecialFilesAreNotFiles) {
    // Nothing ever opens the pipe for writing, so an ordinary blocking open for reading would hang
    // the test. The refusal has to come without waiting for a writer.
    ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(fail("read_file", {{"path", "pipe"}}),
              "Invalid argument: Not a file: " + (tmp.path() / "pipe").string());
}

TEST_F(ReadToolTest, Failures) {
    fs::create_directory(tmp.path() / "dir");
    testing::write_file(tmp.path() / "a.txt", "a");
    const std::string p = tmp.path().string();
    // Errors about a file name its full path under the workspace, while the boundary error below
    // repeats the path just as it was given.
    EXPECT_EQ(fail("read_file", {{"path", "dir"}}), "Invalid argument: Not a file: " + p + "/dir");
    EXPECT_EQ(fail("read_file", {{"path", "nope.txt"}}),
              "Not found: File not found: " + p + "/nope.txt");
    EXPECT_EQ(fail("read_file", {{"path", 5}}),
              "Invalid argument: Invalid parameters: invalid type: integer `5`, expected a string");
    EXPECT_EQ(fail("read_file", {{"path", "a.txt"}, {"max_lines", "10"}}),
              "Invalid argument: Invalid parameters: invalid type: string \"10\", expected u64");
    EXPECT_EQ(fail("read_file", Json::object()),
              "Invalid argument: Invalid parameters: missing field `path`");
    EXPECT_EQ(fail("read_file", {{"path", "../x"}}),
              "Invalid argument: Path escapes the workspace boundary: ../x");
    // Unknown keys are ignored.
    EXPECT_TRUE(exec.execute("read_file", {{"path", "a.txt"}, {"colour", "blue"}}));
}

TEST_F(ReadToolTest, ReadFilesKeepsOrderAndFailsWhole) {
    testing::write_file(tmp.path() / "a.txt", numbered(5));
    testing::write_file(tmp.path() / "b.txt", "b\n");
    // Results follow the order of `paths`, not of names. max_lines applies to each file by itself,
    // not to the sum: b.txt's line does not use up part of a.txt's two.
    auto r = exec.execute("read_files", {{"paths", {"b.txt", "a.txt"}}, {"max_lines", 2}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0]["content"], "b");
    EXPECT_EQ((*r)[1]["content"], "line 1\nline 2");
    EXPECT_EQ((*r)[1]["truncated"], true);
    // Unadvertised options apply to every file too.
    auto sliced = exec.execute("read_files", {{"paths", {"a.txt"}}, {"start_line", 5}});
    ASSERT_TRUE(sliced);
    EXPECT_EQ((*sliced)[0]["content"], "line 5");

    auto empty = exec.execute("read_files", {{"paths", Json::array()}});
    ASSERT_TRUE(empty);
    // No paths is a valid request with an empty answer, not an error.
    EXPECT_EQ(*empty, Json::array());

    auto one_missing = exec.execute("read_files", {{"paths", {"a.txt", "missing.txt", "b.txt"}}});
    // The missing file stands between two readable ones, yet no partial list comes back: the call
    // gives the error that read_file would give for that path.
    ASSERT_FALSE(one_missing);
    EXPECT_EQ(one_missing.error().to_string(),
              "Not found: File not found: " + (tmp.path() / "missing.txt").string());
}

// The answer written as it is made holds the very bytes of the answer dumped whole, for text,
// invalid UTF-8, binary files, cut answers and the large file the command-line driver reads.
TEST_F(ReadToolTest, WrittenJsonIsTheDumpedTextByteForByte) {
    // Just over 3 MiB of rows whose tab, quotes, backslash and newline each need a JSON escape, so
    // the writer has to escape throughout a long string.
    std::string big;
    for (int i = 0; big.size() < (3u << 20); ++i)
        big += "row " + std::to_string(i) + "\t\"q\" \\\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.rs", "fn main() {}\r\n// caf\xC3\xA9 \xE2\x82\xAC\n"},
        {"bad.txt", "ok \xFF\xFE broken \xC3 end\n"},
        {"bin.dat", std::string("\x00\x01\x02 binary", 10)},
        {"ctl.txt", std::string("bell \x07 esc \x1B nul-free\n")},
        {"big.txt", big},
    };
    for (const auto& [name, bytes] : files) {
        testing::write_file(tmp.path() / name, bytes);
        // Each file is read with the default limits and then with the limits lifted, so big.txt is
        // compared both cut to 2000 lines and whole.
        for (const Json& params :
             {Json{{"path", name}},
              Json{{"path", name}, {"max_lines", 1'000'000'000}, {"max_bytes", 0}}}) {
            const Json r = read(params);
            std::FILE* f = std::tmpfile();
            ASSERT_NE(f, nullptr);
            ASSERT_TRUE(write_json(r, f));
            // The position after writing is the number of bytes written, so it must be taken
            // before the rewind. The rewind is also what allows switching from writing to reading
            // on the same stream.
            std::string written(static_cast<std::size_t>(std::ftell(f)), '\0');
            std::rewind(f);
            ASSERT_EQ(std::fread(written.data(), 1, written.size(), f), written.size());
            std::fclose(f);
            // Compared inside EXPECT_TRUE to keep megabytes of JSON out of a failure message; the
            // file name and parameters identify the case.
            EXPECT_TRUE(written == platform::json::dump(r)) << name << " " << params;
        }
    }
}

TEST(FormatSystemTimeTest, RendersUtc) {
    using namespace std::chrono;
    EXPECT_EQ(format_system_time(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    // Times before 1970 are clamped to the epoch, not shown as 1969.
    EXPECT_EQ(format_system_time(system_clock::time_point{seconds{-5}}), "1970-01-01T00:00:00Z");
    // A leap day in a century year: 2000 is divisible by 400, so it has a 29 February although
    // 1900 had none.
    EXPECT_EQ(format_system_time(system_clock::time_point{seconds{951782400}}),
              "2000-02-29T00:00:00Z");
    // Fractions of a second are dropped, not rounded: 999 ms past noon still reads 12:00:00.
    EXPECT_EQ(format_system_time(system_clock::time_point{seconds{1780315200} + milliseconds{999}}),
              "2026-06-01T12:00:00Z");
}

}  // namespace
}  // namespace kestrova::tools::files
