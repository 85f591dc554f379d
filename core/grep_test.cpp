#include "core/grep.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/store/extracted.h"
#include "core/store/store.h"
#include "platform/text.h"
#include "testing/memory_cap.h"
#include "testing/read_log.h"
#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

// How a cut of a long line's text is marked.
const std::string kCut = "\xE2\x80\xA6";

class GrepTest : public ::testing::Test {
  protected:
    void write(const fs::path& rel, const std::string& bytes) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << bytes;
    }

    std::vector<GrepMatch> grep(const std::string& pattern, GrepOptions opts = {},
                                const fs::path& sub = {}) {
        auto r = grep_dir(sub.empty() ? root_ : root_ / sub, pattern, opts);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r ? std::move(*r) : std::vector<GrepMatch>{};
    }

    std::string p(const std::string& rel) const { return (root_ / rel).native(); }

    testing::ScratchDir scratch_{"kestrova-grep"};
    fs::path root_ = scratch_.path();
};

TEST_F(GrepTest, PatternErrors) {
    auto empty = grep_dir(root_, "", {});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string(), "empty pattern");
    auto bad = grep_dir(root_, "(", {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), KestrovaError::Kind::Other);
    EXPECT_EQ(bad.error().to_string(), "Invalid regex pattern: missing ): (");
}

TEST_F(GrepTest, HugePatternsFailToCompileInsteadOfRunningAway) {
    // Repetition far beyond the compile budget is refused by the engine.
    auto r = grep_dir(root_, "((((a{100}){100}){100}){100})", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("Invalid regex pattern: "))
        << r.error().to_string();
}

// Patterns up to 64 KiB are searched; one byte more is refused before it is compiled.
TEST_F(GrepTest, PatternsAreCappedAt64KiB) {
    write("a.txt", "abc\n");
    const std::string at_cap(kMaxPatternBytes, 'q');
    ASSERT_EQ(at_cap.size(), 65536u);
    auto ok = grep_dir(root_, at_cap, {});
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_TRUE(ok->empty());
    auto refused = grep_dir(root_, at_cap + "q", {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), KestrovaError::Kind::Other);
    EXPECT_EQ(refused.error().to_string(),
              "Pattern too long: 65537 bytes; the most is 64 KiB (65536 bytes)");
}

// 6,000 nested optional groups (54 KB) and then a "c": the engine's automaton outgrows its
// memory and it steps every instruction over every byte, half a minute and more for one line of
// 300 KB. The search still ends at its deadline, with the hit found before that line.
std::string nested_pattern() {
    std::string p;
    for (int i = 0; i < 6000; ++i) p += "(?:[ab]";
    for (int i = 0; i < 6000; ++i) p += ")?";
    return p + "c";
}

// Its only "c" at its end, so that a scan for the required "c" lets the engine at it.
std::string long_ab_line() {
    std::string line(300'000, 'a');
    for (std::size_t i = 0; i < line.size(); i += 7) line[i] = 'b';
    return line + "!c\n";
}

TEST_F(GrepTest, ADeadlineEndsTheSearchWithWhatWasFound) {
    const std::string pattern = nested_pattern();
    ASSERT_EQ(pattern.size(), 54001u);
    write("a.txt", "abc\n" + long_ab_line() + "bc\n");
    const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    GrepOptions o;
    o.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    auto r = grep_at(fd, root_, pattern, o);
    const auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->timed_out);
    ASSERT_EQ(r->hits.size(), 1u);
    EXPECT_EQ(r->hits[0].line, 1u);
    EXPECT_LT(took, std::chrono::seconds(10));

    // A deadline already passed searches nothing; none at all finds every hit.
    o.deadline = std::chrono::steady_clock::now();
    auto none = grep_at(-1, root_, "bc", o);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->timed_out);
    EXPECT_TRUE(none->hits.empty());
    o.deadline.reset();
    auto all = grep_at(-1, root_, "bc", o);
    ASSERT_TRUE(all.has_value());
    EXPECT_FALSE(all->timed_out);
    EXPECT_EQ(all->hits.size(), 2u);
}

TEST_F(GrepTest, ColumnsAndLineText) {
    write("a.txt", "zero\nfoo bar foo\r\nend");
    auto foo = grep("foo");
    ASSERT_EQ(foo.size(), 1u);
    EXPECT_EQ(foo[0].path, p("a.txt"));
    EXPECT_EQ(foo[0].line, 2u);
    EXPECT_EQ(foo[0].col, 1u);
    EXPECT_EQ(foo[0].text, "foo bar foo");
    auto bar = grep("bar");
    ASSERT_EQ(bar.size(), 1u);
    EXPECT_EQ(bar[0].col, 5u);
    // The carriage return is part of the line while matching.
    EXPECT_TRUE(grep("foo$").empty());
    EXPECT_EQ(grep("foo\\r$").size(), 1u);
    // The last line without a line feed is searched too.
    auto last = grep("^end$");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].line, 3u);
}

TEST_F(GrepTest, DefaultFiltersDecideWhatIsSearched) {
    fs::create_directories(root_ / ".git");
    write(".gitignore", "ignored.txt\n");
    write("src/hit.txt", "needle\n");
    write("node_modules/pkg/hit.txt", "needle\n");
    write("target/hit.txt", "needle\n");
    write(".hidden.txt", "needle\n");
    write("ignored.txt", "needle\n");
    write("outside/real.txt", "needle\n");
    fs::create_symlink(root_ / "outside" / "real.txt", root_ / "src" / "link.txt");
    auto hits = grep("needle", {}, {});
    std::vector<std::string> paths;
    for (const auto& h : hits) paths.push_back(h.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{p("outside/real.txt"), p("src/hit.txt")}));
    // A walk that starts at a file searches it.
    EXPECT_EQ(grep("needle", {}, "src/hit.txt").size(), 1u);
}

// One file searched by its name: a FIFO there is refused at once rather than waited on for a
// writer, a device rather than read without end, a link rather than followed; a regular file is
// searched.
TEST_F(GrepTest, SearchFileSearchesOnlyARegularFileAndNeverWaits) {
    struct Lines final : LineReceiver {
        void begin_file(std::string) override {}
        bool matched_at(std::uint64_t line, std::string_view, std::uint64_t) override {
            hits.push_back(line);
            return true;
        }
        bool context(ContextKind, std::uint64_t, std::string) override { return true; }
        void skipped(std::uint64_t, SkippedLine::Reason) override {}
        bool full() const override { return false; }
        std::vector<std::uint64_t> hits;
    };
    const re2::RE2 pattern("needle");
    write("real.txt", "hay\nneedle\n");
    const fs::path fifo = root_ / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "zero.txt");
    fs::create_symlink(root_ / "real.txt", root_ / "link.txt");

    Lines real;
    ASSERT_TRUE(search_file(root_ / "real.txt", pattern, 0, 0, real).has_value());
    EXPECT_EQ(real.hits, std::vector<std::uint64_t>{2});

    // Run on a thread of its own: an open that waits on the FIFO is let go after a few seconds
    // by opening its other end, and the wait reported.
    auto searched = std::async(std::launch::async, [&] {
        Lines none;
        return search_file(fifo, pattern, 0, 0, none);
    });
    bool waited = false;
    while (searched.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            waited = true;
            ::close(fd);
        }
    }
    const auto on_fifo = searched.get();
    EXPECT_FALSE(waited) << "search_file waited on the FIFO";
    ASSERT_FALSE(on_fifo.has_value());
    EXPECT_EQ(on_fifo.error().to_string(),
              "I/O error: " + fifo.string() + " is not a regular file");
    EXPECT_FALSE(search_file("/dev/zero", pattern, 0, 0, real).has_value());
    for (const char* link : {"zero.txt", "link.txt"}) {
        SCOPED_TRACE(link);
        EXPECT_FALSE(search_file(root_ / link, pattern, 0, 0, real).has_value());
    }
    EXPECT_EQ(real.hits, std::vector<std::uint64_t>{2});
}

TEST_F(GrepTest, ContextLinesAreNeverShared) {
    write("c.txt", "m1\nx2\nm3\nx4\nx5\nm6\nx7\n");
    GrepOptions o;
    o.before_context = o.after_context = 1;
    auto hits = grep("^m", o);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_TRUE(hits[0].before.empty());
    EXPECT_EQ(hits[0].after, (std::vector<ContextLine>{{2, "x2"}}));
    EXPECT_TRUE(hits[1].before.empty());  // x2 already went to the first hit
    EXPECT_EQ(hits[1].after, (std::vector<ContextLine>{{4, "x4"}}));
    EXPECT_EQ(hits[2].before, (std::vector<ContextLine>{{5, "x5"}}));
    EXPECT_EQ(hits[2].after, (std::vector<ContextLine>{{7, "x7"}}));

    o.before_context = 2;
    o.after_context = 0;
    hits = grep("^m6", o);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].before, (std::vector<ContextLine>{{4, "x4"}, {5, "x5"}}));
}

TEST_F(GrepTest, MaximumStopsTheFileAndTheWalk) {
    write("one/a.txt", "hit\nhit\nhit\n");
    write("two/b.txt", "hit\n");
    GrepOptions o;
    o.max_matches = 2;
    o.after_context = 5;
    auto hits = grep("hit", o);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].path, hits[1].path);
    // The search stopped at the second hit: it got no after-context.
    EXPECT_TRUE(hits[1].after.empty());
}

TEST_F(GrepTest, CaseSettings) {
    write("k.txt", "Error here\nerror there\nÉTÉ été\n");
    EXPECT_EQ(grep("error").size(), 1u);
    GrepOptions ci;
    ci.case_insensitive = true;
    EXPECT_EQ(grep("error", ci).size(), 2u);
    EXPECT_EQ(grep("été", ci).size(), 1u);
    GrepOptions smart;
    smart.smart_case = true;
    EXPECT_EQ(grep("error", smart).size(), 2u);
    EXPECT_EQ(grep("Error", smart).size(), 1u);
    EXPECT_EQ(grep("\\Serror", smart).size(), 0u);  // \S is no upper-case letter of its own
    EXPECT_EQ(grep("été", smart).size(), 1u);
}

TEST_F(GrepTest, OddBytes) {
    write("bin.dat", std::string("abc\0needle\0\n\xff\xfeneedle\n", 22));
    auto hits = grep("needle");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].text, std::string("abc\0needle\0", 11));
    EXPECT_EQ(hits[1].text, "\xEF\xBF\xBD\xEF\xBF\xBDneedle");
    EXPECT_EQ(hits[1].col, 3u);
    // No match spans a line break.
    write("lines.txt", "a\nb\n");
    EXPECT_TRUE(grep("a\\sb").empty());
    EXPECT_TRUE(grep("a\\nb").empty());
    EXPECT_EQ(grep("^b").at(0).line, 2u);
}

TEST_F(GrepTest, LineNumbersAcrossReadChunks) {
    std::string big;
    for (int i = 1; i <= 100000; ++i) big += (i == 77777 ? "target line\n" : "filler text line\n");
    write("big.txt", big);
    GrepOptions o;
    o.before_context = o.after_context = 1;
    auto hits = grep("^target", o);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].line, 77777u);
    EXPECT_EQ(hits[0].before, (std::vector<ContextLine>{{77776, "filler text line"}}));
    EXPECT_EQ(hits[0].after, (std::vector<ContextLine>{{77778, "filler text line"}}));
}

// Every read lands where its file offset lies within a cache line (a file's first byte on a
// 64-byte boundary), where the kernel copies fastest: the first read of each file, the reads
// after a partial line was kept back, and those of a line longer than the bound.
TEST_F(GrepTest, ReadsLandAtTheirFileOffsetsPlaceInACacheLine) {
    std::string odd;  // lines of 1 to 97 bytes, so reads end inside lines at many places
    for (int i = 0; odd.size() < (3u << 20); ++i)
        odd +=
            std::string(static_cast<std::size_t>(i % 97), 'a') + (i % 1000 == 5 ? "hit\n" : "\n");
    write("odd.txt", odd);
    write("small.txt", "one\nhit two\nthree");
    std::string long_line(5u << 20, 'y');
    long_line += "hit\nafter\n";
    write("long.txt", long_line);
    GrepOptions o;
    o.max_line_bytes = 1u << 20;  // the long line goes the long way
    testing::ReadLog log;
    const auto hits = grep("hit", o);
    EXPECT_EQ(hits.size(),
              1u + 1u + static_cast<std::size_t>(std::count(odd.begin(), odd.end(), 't')));
    for (const char* name : {"odd.txt", "small.txt", "long.txt"}) {
        EXPECT_EQ(log.misplaced(root_ / name), "") << name;
        std::int64_t bytes = 0;
        for (const auto& r : log.of(root_ / name)) bytes += std::max<std::int64_t>(r.result, 0);
        EXPECT_EQ(bytes, static_cast<std::int64_t>(fs::file_size(root_ / name))) << name;
    }
    // A file read to the size it had when it was opened ends there, with no further read that
    // would only find its end.
    for (const char* name : {"odd.txt", "small.txt"}) {
        const auto reads = log.of(root_ / name);
        ASSERT_FALSE(reads.empty()) << name;
        EXPECT_GT(reads.back().result, 0) << name;
    }
    EXPECT_EQ(log.of(root_ / "small.txt").size(), 1u);
}

// A receiver is handed, as the search goes, what the collected hits hold: the shown text as the
// line's own bytes where it is them, and as built where it is not (a carriage return, bytes that
// are not UTF-8, a line longer than the shown text's bound, a NUL byte). One that says it is full
// ends the search.
TEST_F(GrepTest, AReceiverIsHandedWhatTheCollectedHitsHold) {
    write("a.txt", "plain hit\r\nbad \xFF hit\nno\n\nahit\r\r\n");
    write("sub/b.txt",
          std::string(100000, 'x') + " hit " + std::string(100000, 'y') + "\nhit\0nul\nlast hit");
    write("sub/c.txt", "hit \xE2\x82\xAC euro\n");
    struct Recorder final : LineReceiver {
        void begin_file(std::string p) override { path = std::move(p); }
        bool matched_at(std::uint64_t line, std::string_view text, std::uint64_t col) override {
            GrepMatch m;
            m.path = path;
            m.line = line;
            m.col = col;
            m.text = text;
            got.push_back(std::move(m));
            return !full();
        }
        bool context(ContextKind, std::uint64_t, std::string) override { return true; }
        void skipped(std::uint64_t, SkippedLine::Reason) override {}
        bool full() const override { return got.size() >= most; }
        std::string path;
        std::vector<GrepMatch> got;
        std::size_t most = SIZE_MAX;
    };
    const int start = ::open(root_.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(start, 0);
    for (const char* pattern : {"hit", "hit$", "[a-z]hit", "\\bhit\\b", "h.t\\s", "\\xFF"}) {
        const auto collected = grep(pattern);
        Recorder r;
        const auto done = grep_at(start, root_, pattern, {}, r);
        ASSERT_TRUE(done.has_value()) << pattern;
        EXPECT_FALSE(*done) << pattern;
        EXPECT_EQ(r.got, collected) << pattern;
    }
    Recorder first;
    first.most = 1;
    const auto collected = grep("hit");
    ASSERT_GT(collected.size(), 2u);
    ASSERT_TRUE(grep_at(start, root_, "hit", {}, first).has_value());
    EXPECT_EQ(first.got, std::vector<GrepMatch>{collected.front()});
    Recorder refused;
    EXPECT_FALSE(grep_at(start, root_, "(", {}, refused).has_value());
    ::close(start);
}

TEST_F(GrepTest, FiftyMegabyteSingleLine) {
    std::string line(50u << 20, 'x');
    line.replace(line.size() - 10, 6, "needle");
    write("min.js", line);
    auto hits = grep("needle");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].line, 1u);
    EXPECT_EQ(hits[0].col, (50u << 20) - 10 + 1);
    // Its text is the line's end, as much of it as the cap allows, the cut marked.
    EXPECT_EQ(hits[0].text, kCut + line.substr(line.size() - (kMaxMatchTextBytes - 6)));
}

// A line of `size` bytes of the three-byte "€" (so a cut in the wrong place would split a
// character), padded with "x" to its size, with "needle" over it at each offset in `at` (each a
// multiple of 3).
std::string euro_line(std::size_t size, const std::vector<std::size_t>& at) {
    std::string line;
    line.reserve(size);
    while (line.size() + 3 <= size) line += "\xE2\x82\xAC";
    line.resize(size, 'x');
    for (std::size_t off : at) line.replace(off, 6, "needle");
    return line;
}

TEST_F(GrepTest, LinesLongerThanTheBoundAreSearchedInWindows) {
    constexpr std::size_t kBound = 1u << 20;
    GrepOptions o;
    o.max_line_bytes = kBound;
    const std::vector<std::string> lines = {
        "short needle line",
        euro_line(5 * kBound, {0}),
        euro_line(5 * kBound, {kBound - 4}),  // "needle" across the bound
        euro_line(5 * kBound, {3 * kBound + 3}),
        euro_line(5 * kBound, {}),
        euro_line(12 * kBound, {12 * kBound - 6}),  // "needle" ends the file, no line feed
    };
    {
        fs::create_directories(root_ / "euro");
        std::ofstream out(root_ / "euro" / "long.min.js", std::ios::binary);
        for (std::size_t i = 0; i < lines.size(); ++i)
            out << lines[i] << (i + 1 < lines.size() ? "\n" : "");
    }
    // A long line's text is the part around its match; as a context line, its head.
    auto around = [&](std::size_t i, std::uint64_t col) {
        return match_text(lines[i], 0, lines[i].size(), col - 1);
    };
    auto head = [&](std::size_t i) { return around(i, 1); };
    auto hits = grep("needle", o, "euro");
    ASSERT_EQ(hits.size(), 5u);
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> expected = {
        {1, 7, 0}, {2, 1, 1}, {3, kBound - 3, 2}, {4, 3 * kBound + 4, 3}, {6, 12 * kBound - 5, 5}};
    for (std::size_t i = 0; i < hits.size(); ++i) {
        SCOPED_TRACE(i);
        const auto [line, col, index] = expected[i];
        EXPECT_EQ(hits[i].line, line);
        EXPECT_EQ(hits[i].col, col);
        EXPECT_TRUE(hits[i].text == around(index, col));
        EXPECT_NE(hits[i].text.find("needle"), std::string::npos);
    }
    EXPECT_EQ(hits[0].text, lines[0]);

    // Context lines of long lines are their heads too; line numbers go on after them.
    GrepOptions c = o;
    c.before_context = 1;
    c.after_context = 1;
    auto ctx = grep("^short|needle$", c, "euro");
    ASSERT_EQ(ctx.size(), 2u);
    EXPECT_EQ(ctx[0].line, 1u);
    ASSERT_EQ(ctx[0].after.size(), 1u);
    EXPECT_EQ(ctx[0].after[0].line, 2u);
    EXPECT_TRUE(ctx[0].after[0].text == head(1));
    EXPECT_EQ(ctx[1].line, 6u);
    ASSERT_EQ(ctx[1].before.size(), 1u);
    EXPECT_EQ(ctx[1].before[0].line, 5u);
    EXPECT_TRUE(ctx[1].before[0].text == head(4));
}

TEST_F(GrepTest, TextIsCutOnlyForLinesLongerThan64KiB) {
    constexpr std::size_t kBound = 1u << 20;
    constexpr std::size_t kCap = kMaxMatchTextBytes;
    GrepOptions o;
    o.max_line_bytes = kBound;
    // Line lengths with their line feed, around the cap, around the bound and past a read's
    // size.
    const std::vector<std::size_t> sizes = {kCap, kCap + 1, kCap + 2, kBound, kBound + 300000};
    std::string file;
    for (std::size_t size : sizes) file += "z" + std::string(size - 2, 'q') + "\n";
    write("sizes.txt", file);
    auto hits = grep("^z", o);
    ASSERT_EQ(hits.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(hits[i].line, i + 1);
        const std::size_t length = sizes[i] - 1;
        // The head, with room kept for a mark at each end, and the cut marked.
        const std::string want = length <= kCap ? "z" + std::string(length - 1, 'q')
                                                : "z" + std::string(kCap - 7, 'q') + kCut;
        EXPECT_TRUE(hits[i].text == want) << hits[i].text.size();
    }
}

TEST_F(GrepTest, AnchorsHoldAtTheTrueEndsOfALongLineOnly) {
    GrepOptions o;
    o.max_line_bytes = 1u << 20;
    // Where a window of the line starts or stops, "^x" and "x$" would match if the window were
    // taken for the line.
    write("anchors.txt", "y" + std::string(6u << 20, 'x') + "y\nx\n");
    EXPECT_EQ(grep("^y", o).size(), 1u);
    auto end = grep("y$", o);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].col, (6u << 20) + 2);
    auto only_second = grep("^x", o);
    ASSERT_EQ(only_second.size(), 1u);
    EXPECT_EQ(only_second[0].line, 2u);
    only_second = grep("x$", o);
    ASSERT_EQ(only_second.size(), 1u);
    EXPECT_EQ(only_second[0].line, 2u);
}

// A child process whose address space may grow only `headroom` bytes past its size now.
TEST_F(GrepTest, ALineWithoutLineFeedsIsSearchedInBoundedMemory) {
    if (testing::kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve their own address space, so a cap on it proves "
                        "nothing";
    }
    constexpr std::size_t kBound = 1u << 20;
    constexpr std::size_t kSize = 48u << 20;
    {
        std::ofstream out(root_ / "one-line.js", std::ios::binary);
        out << euro_line(kSize, {kSize - 99});
    }
    const fs::path root = root_;
    // The whole line would need 48 MiB at least; the child may take 16 MiB more than it has.
    const int status = testing::in_child_with_memory_cap(16u << 20, [&root]() -> int {
        GrepOptions o;
        o.max_line_bytes = kBound;
        auto hits = grep_dir(root, "needle", o);
        if (!hits) return 10;
        if (hits->size() != 1) return 11;
        if ((*hits)[0].col != kSize - 99 + 1) return 12;
        if ((*hits)[0].text.size() > kBound) return 13;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The engine on a line searched whole, the pattern compiled as grep compiles it.
class WholeLine {
  public:
    explicit WholeLine(const std::string& pattern) {
        auto re = compile_pattern(pattern, {});
        EXPECT_TRUE(re.has_value());
        if (re) re_ = std::move(*re);
    }
    // The column of the line's first match, or none.
    std::optional<std::uint64_t> col(std::string_view line) const {
        re2::StringPiece m;
        const re2::StringPiece text(line.data(), line.size());
        if (!re_ || !re_->Match(text, 0, line.size(), re2::RE2::UNANCHORED, &m, 1))
            return std::nullopt;
        return static_cast<std::uint64_t>(m.data() - line.data()) + 1;
    }

  private:
    std::unique_ptr<re2::RE2> re_;
};

// 6,000 nested groups of one "a" or "b" each, then "c": every match is 6,001 bytes long.
std::string deep_nested_pattern() {
    std::string p;
    for (int i = 0; i < 6000; ++i) p += "(?:[ab]";
    for (int i = 0; i < 6000; ++i) p += ")";
    return p + "c";
}

// One long line per row; grep must answer as the engine does on the line whole.
TEST_F(GrepTest, LongLinesAnswerAsTheEngineDoesOnTheWholeLine) {
    const std::string as(20u << 20, 'a');
    std::string ab(6000, 'a');
    for (std::size_t i = 0; i < ab.size(); i += 2) ab[i] = 'b';
    std::string two_byte;
    while (two_byte.size() < (20u << 20)) two_byte += "é";
    struct Row {
        std::string name, pattern, line;
        std::size_t max_line = kMaxLineBytes;
    };
    std::vector<Row> rows = {
        {"one match over 20 MiB", "ba*c", "b" + as + "c"},
        {"the leftmost start", "a*c", "b" + as + "c"},
        {"anchored at both ends", "^ba*c$", "b" + as + "c"},
        {"word boundaries at both ends", "\\ba+c\\b", " " + as + "c "},
        {"no word boundary: no match", "\\ba+c", "b" + as + "c"},
        {"two-byte characters", "é+x", two_byte + "x"},
        {"a 48 KB nested pattern", deep_nested_pattern(),
         std::string(6000, 'x') + ab + "c" + std::string(6000, 'x')},
    };
    // A match of 1,502 bytes at places around where windows of a short bound start and stop.
    for (std::size_t pad : {0u, 2600u, 2800u, 3000u, 5800u, 6100u}) {
        rows.push_back(
            {"a match at " + std::to_string(pad) + " of a line over the bound", "ba{750}a{750}c",
             std::string(pad, 'x') + "b" + std::string(1500, 'a') + "c" + std::string(3000, 'x'),
             4096});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write("row.txt", row.line + "\n");
        GrepOptions o;
        o.max_line_bytes = row.max_line;
        const auto want = WholeLine(row.pattern).col(row.line);
        auto hits = grep(row.pattern, o);
        ASSERT_EQ(hits.size(), want ? 1u : 0u);
        if (want) {
            EXPECT_EQ(hits[0].col, want);
        }
    }
}

// Many lines, each with a long run that a bounded pattern matches whole or (past 3,000 bytes)
// not at all, so that the boundaries of the engine's windows over the file fall inside
// matches; and the same lines under an unbounded pattern, whose windows hold whole lines.
TEST_F(GrepTest, EveryLineAnswersAsTheEngineDoesWhereverWindowsFall) {
    std::mt19937 rng(7);
    std::vector<std::string> lines;
    std::string file;
    for (int i = 0; i < 400; ++i) {
        std::string line(rng() % 9000, 'x');
        line += "b" + std::string(2790 + rng() % 300, 'a') + "c" + std::string(rng() % 200, 'y');
        file += line + "\n";
        lines.push_back(std::move(line));
    }
    write("many.txt", file);
    for (const std::string pattern : {"ba{0,1000}a{0,1000}a{0,1000}c", "ba+c", "a+c"}) {
        SCOPED_TRACE(pattern);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got, want;
        for (const auto& h : grep(pattern)) got.emplace_back(h.line, h.col.value_or(0));
        const WholeLine engine(pattern);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (auto col = engine.col(lines[i])) want.emplace_back(i + 1, *col);
        }
        EXPECT_GT(want.size(), 100u);
        EXPECT_EQ(got, want);
    }
}

// A hit's text is the 64 KiB around its match, cut between characters and marked; its column
// is the true one. The line is of three-byte characters, so a cut in the wrong place splits one.
TEST_F(GrepTest, AHitsTextIsTheLineAroundItsMatch) {
    constexpr std::size_t kSize = 20u << 20;
    struct Row {
        std::string name;
        std::size_t at;  // where "needle" starts; a multiple of 3
        std::size_t max_line;
        bool cut_before, cut_after;
    };
    auto third = [](std::size_t n) { return n / 3 * 3; };
    const std::vector<Row> rows = {
        {"far into the line", third(10u << 20), kMaxLineBytes, true, true},
        {"far into a line longer than the bound", third(5u << 20), 1u << 20, true, true},
        {"at the line's start", 0, kMaxLineBytes, false, true},
        {"at the line's end", third(kSize - 6), kMaxLineBytes, true, false},
        {"at the end of a line longer than the bound", third(kSize - 6), 1u << 20, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string line = euro_line(kSize, {row.at});
        write("huge.txt", "short\n" + line + "\n");
        GrepOptions o;
        o.max_line_bytes = row.max_line;
        auto hits = grep("needle", o);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].line, 2u);
        EXPECT_EQ(hits[0].col, row.at + 1);
        std::string_view text = hits[0].text;
        EXPECT_LE(text.size(), kMaxMatchTextBytes);
        EXPECT_GE(text.size(), kMaxMatchTextBytes - 8);
        EXPECT_TRUE(platform::text::is_valid_utf8(text));
        EXPECT_EQ(text.starts_with(kCut), row.cut_before);
        EXPECT_EQ(text.ends_with(kCut), row.cut_after);
        if (row.cut_before) text.remove_prefix(kCut.size());
        if (row.cut_after) text.remove_suffix(kCut.size());
        // What is left is the line's own text around the match, about half of it before.
        const std::size_t in_text = text.find("needle");
        ASSERT_NE(in_text, std::string_view::npos);
        ASSERT_LE(in_text, row.at);
        EXPECT_TRUE(text == std::string_view(line).substr(row.at - in_text, text.size()));
        if (row.cut_before && row.cut_after) {
            EXPECT_NEAR(static_cast<double>(in_text), kMaxMatchTextBytes / 2.0, 8.0);
        }
    }
}

// As a context line, a long line shows its head.
TEST_F(GrepTest, AContextLineShowsTheHeadOfALongLine) {
    const std::string line = euro_line(3u << 20, {});
    write("context.txt", line + "\nneedle\n" + line + "\n");
    for (std::size_t max_line : {kMaxLineBytes, std::size_t{1} << 20}) {
        SCOPED_TRACE(max_line);
        GrepOptions o;
        o.max_line_bytes = max_line;
        o.before_context = o.after_context = 1;
        auto hits = grep("needle", o);
        ASSERT_EQ(hits.size(), 1u);
        const std::string head =
            std::string(platform::text::cut_at_boundary(line, kMaxMatchTextBytes - 6)) + kCut;
        ASSERT_EQ(hits[0].before.size(), 1u);
        EXPECT_TRUE(hits[0].before[0].text == head);
        ASSERT_EQ(hits[0].after.size(), 1u);
        EXPECT_TRUE(hits[0].after[0].text == head);
    }
}

TEST(MatchText, CutsBetweenCharactersAndMarksEachCut) {
    constexpr std::size_t kCap = kMaxMatchTextBytes;
    // Short lines are shown as line_text shows them.
    EXPECT_EQ(match_text("ab\r", 0, 3, 1), "ab");
    EXPECT_EQ(match_text("a\xff", 0, 2, 0), "a\xEF\xBF\xBD");
    // Invalid bytes grow threefold as U+FFFD; the text still keeps to the cap.
    const std::string bad(kCap, '\xff');
    const std::string shown = match_text(bad, 0, bad.size(), kCap / 2);
    EXPECT_LE(shown.size(), kCap);
    EXPECT_TRUE(platform::text::is_valid_utf8(shown));
    EXPECT_TRUE(shown.starts_with(kCut) && shown.ends_with(kCut));
    // Given only the bytes near the match, with the line's offset and size.
    const std::string line = std::string(3 * kCap, 'x') + "needle" + std::string(3 * kCap, 'y');
    const std::uint64_t at = 3 * kCap;
    const std::uint64_t from = at - kCap;
    const std::string near = line.substr(from, 2 * kCap);
    EXPECT_EQ(match_text(near, from, line.size(), at), match_text(line, 0, line.size(), at));
    EXPECT_EQ(match_text(line, 0, line.size(), at),
              kCut + std::string(kCap / 2 - 3, 'x') + "needle" +
                  std::string(kCap - 6 - (kCap / 2 - 3) - 6, 'y') + kCut);
}

// A pattern whose matches may be any length needs a line whole: a line that cannot be held
// whole, or is too long to search whole with a pattern this large, is passed over and reported
// rather than answered wrongly.
TEST_F(GrepTest, LinesThatCannotBeSearchedWholeAreReported) {
    std::string unbounded_nested;
    for (int i = 0; i < 6000; ++i) unbounded_nested += "(?:[ab]";
    for (int i = 0; i < 6000; ++i) unbounded_nested += ")?";
    unbounded_nested += "c+";
    struct Row {
        std::string name, pattern;
        std::size_t max_line;
        SkippedLine::Reason reason;
    };
    const std::vector<Row> rows = {
        {"longer than the bound", "ba*c", 1u << 20, SkippedLine::Reason::TooLong},
        {"too long for the pattern's size", unbounded_nested, kMaxLineBytes,
         SkippedLine::Reason::TooLongForPattern},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write("wide.txt",
              "bac\nbc\n" + std::string(1, 'b') + std::string(2u << 20, 'a') + "c\nbc\n");
        const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        GrepOptions o;
        o.max_line_bytes = row.max_line;
        o.before_context = o.after_context = 1;
        auto r = grep_at(fd, root_, row.pattern, o);
        ::close(fd);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_FALSE(r->timed_out);
        ASSERT_EQ(r->hits.size(), 3u);
        EXPECT_EQ(r->hits[0].line, 1u);
        EXPECT_EQ(r->hits[1].line, 2u);
        EXPECT_EQ(r->hits[2].line, 4u);
        // The line passed over still serves as context, and line numbers go on after it.
        ASSERT_EQ(r->hits[1].after.size(), 1u);
        EXPECT_EQ(r->hits[1].after[0].line, 3u);
        EXPECT_EQ(r->skipped, (std::vector<SkippedLine>{{p("wide.txt"), 3, row.reason}}));
        EXPECT_EQ(r->skipped_count, 1u);
    }
}

TEST(GrepJson, KeysAndNulls) {
    GrepMatch m{"/w/a.rs", 3, std::nullopt, "x", {{2, "b"}}, {}, std::nullopt};
    const nlohmann::json j = m;
    EXPECT_EQ(
        j.dump(),
        R"({"after":[],"before":[{"line":2,"text":"b"}],"col":null,"enclosing_symbol":null,"line":3,"path":"/w/a.rs","text":"x"})");
    m.col = 4;
    m.enclosing_symbol = EnclosingSymbol{"main", "function"};
    EXPECT_EQ(nlohmann::json(m)["enclosing_symbol"].dump(), R"({"kind":"function","name":"main"})");
    EXPECT_EQ(nlohmann::json(m)["col"], 4);
}

TEST(LineText, StripsTrailingBreaksOnly) {
    EXPECT_EQ(line_text("a\r\n"), "a");
    EXPECT_EQ(line_text("a\r\r\n\n"), "a");
    EXPECT_EQ(line_text("\ra"), "\ra");
    EXPECT_EQ(line_text("\xff\n"), "\xEF\xBF\xBD");
}

// annotate_enclosing against a real store.
class EnclosingTest : public GrepTest {
  protected:
    void SetUp() override {
        GrepTest::SetUp();
        home_.emplace(root_.string());
        fs::create_directories(root_ / "index");
        auto s = Store::open(root_ / "index" / "kestrova.db");
        ASSERT_TRUE(s.has_value()) << s.error().to_string();
        store_.emplace(std::move(*s));
    }
    void TearDown() override {
        store_.reset();
        home_.reset();
        GrepTest::TearDown();
    }

    void add_file(const std::string& key,
                  std::vector<std::tuple<std::string, languages::SymbolKind, int, int>> syms) {
        auto id = store_->upsert_file(key, "rust", 0, "hash", 0, std::nullopt);
        ASSERT_TRUE(id.has_value()) << id.error().to_string();
        std::vector<ExtractedSymbol> v;
        for (auto& [name, kind, a, b] : syms) {
            ExtractedSymbol s;
            s.name = name;
            s.kind = kind;
            s.line_start = static_cast<std::size_t>(a);
            s.line_end = static_cast<std::size_t>(b);
            v.push_back(s);
        }
        ASSERT_TRUE(store_->insert_symbols(*id, v, {}).has_value());
    }

    std::optional<Store> store_;
    std::optional<testing::ScopedHome> home_;
};

TEST_F(EnclosingTest, InnermostSpanWinsAndMissingFilesStayBare) {
    add_file("/w/a.rs", {{"outer", languages::SymbolKind::Struct, 1, 100},
                         {"inner", languages::SymbolKind::Function, 10, 20}});
    add_file("/w/tie.rs", {{"first", languages::SymbolKind::Function, 5, 9},
                           {"second", languages::SymbolKind::Function, 5, 9}});
    auto stored =
        store_->symbols_for_file_id(store_->get_file_by_path("/w/a.rs").value()->id).value();
    const std::string outer_kind = stored[0].symbol.kind;
    const std::string inner_kind = stored[1].symbol.kind;

    std::vector<GrepMatch> hits = {
        {"/w/a.rs", 15, 1, "", {}, {}, std::nullopt},
        {"/w/a.rs", 50, 1, "", {}, {}, std::nullopt},
        {"/w/a.rs", 200, 1, "", {}, {}, std::nullopt},
        {"/w/tie.rs", 7, 1, "", {}, {}, std::nullopt},
        {"/w/none.rs", 1, 1, "", {}, {}, EnclosingSymbol{"kept", "x"}},
        {"/w/none.rs", 2, 1, "", {}, {}, std::nullopt},
    };
    annotate_enclosing(hits, *store_);
    EXPECT_EQ(hits[0].enclosing_symbol, (EnclosingSymbol{"inner", inner_kind}));
    EXPECT_EQ(hits[1].enclosing_symbol, (EnclosingSymbol{"outer", outer_kind}));
    EXPECT_FALSE(hits[2].enclosing_symbol.has_value());
    EXPECT_EQ(hits[3].enclosing_symbol->name, "first");
    // No row for the path: hits keep what they had.
    EXPECT_EQ(hits[4].enclosing_symbol, (EnclosingSymbol{"kept", "x"}));
    EXPECT_FALSE(hits[5].enclosing_symbol.has_value());
}

}  // namespace
}  // namespace kestrova::core
