/*
 * Exercises the web recording sink on real files in a scratch folder, from opening through
 * appending to closing. Each test has its own TestFolder and WebFiles, but ids come from a
 * process-wide counter, so tests use the id that must_open() returns and never expect a fixed one.
 * Results are checked through the returned value or error text, the map of open recordings and the
 * entries left in the media folder.
 */
#include "desktop/recorder/web.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/recorder/test_support.h"

namespace kestrova::desktop::recorder {
namespace {

// Binary mode and the whole buffer, so zero bytes survive the comparison. A file that cannot be
// opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted because directory_iterator promises no order. Hidden names are listed too, so a leftover
// ".recording" file makes a comparison fail.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Opened {
    uint64_t id;
    std::string file;
};

// Uses EXPECT and returns a zeroed Opened on failure, since ASSERT cannot leave a function that
// returns a value. Id 0 is never a real recording, as the counter begins at 1.
Opened must_open(WebFiles& files, const TestFolder& t, std::string_view name,
                 std::string_view kind = "webm") {
    auto got = open(files, t.path().string(), name, kind);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    if (!got) return {};
    // Keys in this order.
    EXPECT_EQ(got->begin().key(), "id");
    return Opened{(*got)["id"].get<uint64_t>(), (*got)["file"].get<std::string>()};
}

TEST(WebSink, NamesFollowTheStemAndFreeNameRules) {
    TestFolder t;
    fs::create_directories(t.media());
    // Two different obstacles for "Taken": the finished file blocks the plain name, and the hidden
    // file alone blocks "Taken-2", although no Taken-2.webm exists. The first free name is
    // therefore Taken-3.webm.
    std::ofstream(t.media() / "Taken.webm") << "old";
    std::ofstream(t.media() / ".Taken-2.webm.recording") << "unfinished";
    WebFiles files;
    // Longer than a stem may be: 200 letters go in and 120 are expected back.
    const std::string letters(200, 'z');
    // ". .. " has nothing left once dots and spaces are stripped and falls back to "Recording",
    // while "...dots" loses only its leading dots. The slash and the backslash each become an
    // underscore, so a name cannot lead into another folder.
    struct Case {
        std::string name;
        std::string file;
    } cases[] = {
        {"Résumé 2", "Résumé 2.webm"}, {letters, std::string(120, 'z') + ".webm"},
        {". .. ", "Recording.webm"},   {"...dots", "dots.webm"},
        {"Taken", "Taken-3.webm"},     {"a/b\\c", "a_b_c.webm"},
    };
    for (const auto& c : cases) {
        const Opened o = must_open(files, t, c.name);
        EXPECT_EQ(o.file, (t.media() / c.file).string()) << c.name;
        // The recordings stay open throughout the loop, so the data's place is still the hidden
        // name: a dot, the final name, then ".recording".
        EXPECT_TRUE(fs::exists(t.media() / ("." + c.file + ".recording"))) << c.name;
    }
}

TEST(WebSink, OpenRefusesKindsAndFolders) {
    TestFolder t;
    WebFiles files;
    // "WEBM" is refused because the kind is compared with its case. The last row is wrong in both
    // kind and folder, so its error text shows which check comes first.
    struct Case {
        std::string root, kind, error;
    } cases[] = {
        {t.path().string(), "WEBM", "a recording is kept as mp4 or webm, not WEBM"},
        {t.path().string(), "mkv", "a recording is kept as mp4 or webm, not mkv"},
        {"relative/project", "webm", "relative/project is not an open project's folder"},
        // The kind is looked at before the folder.
        {"relative/project", "ogg", "a recording is kept as mp4 or webm, not ogg"},
    };
    for (const auto& c : cases) {
        auto got = open(files, c.root, "Clip", c.kind);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error);
    }
    // A refused open must leave no trace: not even the video folder is made, and no entry reaches
    // the map.
    EXPECT_FALSE(fs::exists(t.path() / "video"));
    EXPECT_TRUE(files.files.empty());
}

TEST(WebSink, TwoRecordingsOfOneNameGetTwoFiles) {
    TestFolder t;
    WebFiles files;
    const Opened a = must_open(files, t, "Name");
    // The first recording is still open and has no content, yet its reservation already holds the
    // name, so the second gets "-2".
    const Opened b = must_open(files, t, "Name");
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(fs::path(a.file).filename(), "Name.webm");
    EXPECT_EQ(fs::path(b.file).filename(), "Name-2.webm");
}

TEST(WebSink, AppendWritesRawChunksAndCountsThem) {
    TestFolder t;
    WebFiles files;
    const Opened o = must_open(files, t, "Chunks", "mp4");
    const std::string id = std::to_string(o.id);
    // The length is given because the chunk ends in two zero bytes; built from the pointer alone,
    // the string would stop at the first zero and hold 4 bytes instead of 6.
    std::string chunk1("\x1a\x45\xdf\xa3\0\0", 6);
    auto first = append(files, id, true, chunk1);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, 6u);
    // Sent with a "+" before the id to show that this form reaches the same recording. The
    // returned figure is the running total, 6 + 100000 = 100006, not the size of this chunk.
    auto second = append(files, "+" + id, true, std::string(100000, 'v'));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*second, 100006u);
    auto closed = close(files, o.id, true);
    ASSERT_TRUE(closed.has_value()) << closed.error();
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(closed->dump(), nlohmann::ordered_json({{"file", o.file}, {"bytes", 100006}}).dump());
    EXPECT_EQ(read(o.file), chunk1 + std::string(100000, 'v'));
    // The hidden file must be gone after closing: the finished name is the only entry left.
    EXPECT_EQ(entries(t.media()), std::vector<std::string>{"Chunks.mp4"});
}

TEST(WebSink, AppendChecksTheHeaderThenTheBodyThenTheId) {
    TestFolder t;
    WebFiles files;
    const Opened o = must_open(files, t, "Header");
    const std::string header_text = "recorder_file_append needs the x-recording header";
    const std::string raw_text = "recorder_file_append takes a raw body (a Uint8Array), not JSON";
    // 18446744073709551616 is one more than a uint64_t holds and fails as a header, while
    // 18446744073709551615 still parses and gets as far as the look-up. Rows with a bad header and
    // raw set to false show that the header's error wins over the body's.
    struct Case {
        std::optional<std::string> header;
        bool raw;
        std::string error;
    } cases[] = {
        {std::nullopt, true, header_text},
        {"", true, header_text},
        {"-1", true, header_text},
        {"12a", true, header_text},
        {" 1", true, header_text},
        {"+", true, header_text},
        {"18446744073709551616", true, header_text},
        {"1\x7f", true, header_text},
        {"caf\xc3\xa9", false, header_text},
        // The header is looked at before the body.
        {"abc", false, header_text},
        {std::to_string(o.id), false, raw_text},
        {"18446744073709551615", true, "that recording is not open"},
        {std::to_string(o.id + 1000), true, "that recording is not open"},
    };
    for (const auto& c : cases) {
        // The view points into c.header, which lives longer than the call.
        auto got =
            append(files, c.header ? std::optional<std::string_view>(*c.header) : std::nullopt,
                   c.raw, "data");
        ASSERT_FALSE(got.has_value()) << c.header.value_or("<none>");
        EXPECT_EQ(got.error(), c.error) << c.header.value_or("<none>");
    }
    // Leading zeros are plain decimal digits: "007" is 7.
    EXPECT_EQ(parse_recording_header("007"), 7u);
    EXPECT_EQ(parse_recording_header("+42"), 42u);
    // Nothing was written by the refused appends.
    EXPECT_EQ(files.files.at(o.id).bytes, 0u);
}

// Covers both ways to end with no file: content that is not kept, and keeping with no content.
// Both come back as errors, and the text tells them apart.
TEST(WebSink, ClosingWithoutKeepingOrWithoutContentLeavesNothing) {
    TestFolder t;
    WebFiles files;
    const Opened thrown = must_open(files, t, "Thrown");
    ASSERT_TRUE(append(files, std::to_string(thrown.id), true, "bytes").has_value());
    auto a = close(files, thrown.id, false);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "thrown away");
    const Opened empty = must_open(files, t, "Empty");
    auto b = close(files, empty.id, true);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), "nothing was recorded");
    EXPECT_TRUE(entries(t.media()).empty());
    // Closed recordings are gone for appends and closes alike.
    auto again = close(files, thrown.id, true);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "that recording is not open");
    auto late = append(files, std::to_string(thrown.id), true, "more");
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "that recording is not open");
}

TEST(WebSink, KeepingNeverReplacesAFileThatAppearedUnderTheName) {
    TestFolder t;
    WebFiles files;
    const Opened o = must_open(files, t, "Race");
    ASSERT_TRUE(append(files, std::to_string(o.id), true, "recorded").has_value());
    // Takes the final name after open() has chosen it, so the clash shows only when the recording
    // is closed.
    std::ofstream(o.file) << "someone else's";
    auto closed = close(files, o.id, true);
    ASSERT_TRUE(closed.has_value()) << closed.error();
    EXPECT_EQ((*closed)["file"], (t.media() / "Race-2.webm").string());
    // The other file must keep its contents; the recording goes to the next free name, and the
    // reply has to tell that name instead of the one open() gave.
    EXPECT_EQ(read(o.file), "someone else's");
    EXPECT_EQ(read(t.media() / "Race-2.webm"), "recorded");
}

TEST(WebSink, ExitKeepsRecordingsWithContent) {
    TestFolder t;
    WebFiles files;
    const Opened full = must_open(files, t, "Full");
    const Opened empty = must_open(files, t, "Empty", "mp4");
    ASSERT_TRUE(append(files, std::to_string(full.id), true, "frames").has_value());
    // Neither recording was closed by its owner: one has content and is kept under its name, the
    // other is empty and its hidden file is removed.
    close_all_on_exit(&files);
    EXPECT_TRUE(files.files.empty());
    EXPECT_EQ(entries(t.media()), std::vector<std::string>{"Full.webm"});
    EXPECT_EQ(read(full.file), "frames");
    // A second call finds an empty map and the next gets no map at all; both must return without
    // doing anything.
    close_all_on_exit(&files);
    close_all_on_exit(nullptr);
}

}  // namespace
}  // namespace kestrova::desktop::recorder
