/*
 * Drives the reader over real pipes: each test writes bytes into one end while the reader's own
 * thread drains the other, cuts the bytes into lines and passes JSON payloads to a callback. That
 * thread closes the read end itself, so the tests close only the write end, and the reader
 * finishes once that end is closed. Results cross threads, so a test waits on a condition variable
 * or on wait_finished before it judges what arrived. The last test runs in a child process with
 * limited memory.
 */
#include "desktop/server_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/memory_cap.h"

namespace kestrova::desktop {
namespace {

// Held through a shared_ptr that the callback copies, because the reading thread is detached: when
// an assertion leaves the test early, the callback can still run and needs the mutex and the
// vector alive.
struct Collected {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> payloads;
    bool closed = false;
};

TEST(MainWindow, ForwarderSplitsLinesAndStopsAtInvalidUtf8) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto got = std::make_shared<Collected>();
    forward_lines(fds[0], "stderr", [got](const nlohmann::ordered_json& p) {
        std::lock_guard lock(got->mu);
        got->payloads.push_back(p.dump());
        got->cv.notify_all();
    });
    // Only "a" is complete here, and its carriage return must go. "b" has no line feed yet, so the
    // reader keeps it pending and exactly one payload arrives.
    const std::string first = "a\r\nb";
    ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    {
        std::unique_lock lock(got->mu);
        ASSERT_TRUE(got->cv.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return got->payloads.size() == 1; }));
        EXPECT_EQ(got->payloads[0], R"({"stream":"stderr","line":"a"})");
    }
    // The leading line feed completes "b" from the previous write, so a line split over two reads
    // comes out whole. The byte 0xff makes the next line invalid UTF-8, after which even the valid
    // "after" must not be sent.
    const std::string bad = "\nbad\xff line\nafter\n";
    ASSERT_EQ(::write(fds[1], bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    {
        std::unique_lock lock(got->mu);
        ASSERT_TRUE(got->cv.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return got->payloads.size() == 2; }));
        EXPECT_EQ(got->payloads[1], R"({"stream":"stderr","line":"b"})");
    }
    // The pipe is still drained after the bad line: a writer of more than the pipe's capacity
    // finishes.
    const std::string mib(1 << 20, 'z');
    size_t off = 0;
    // A write may take only part of the data, so the loop advances by what was accepted. If the
    // reader had stopped reading, the pipe would fill and this would block for good.
    while (off < mib.size()) {
        const ssize_t n = ::write(fds[1], mib.data() + off, mib.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
    ::close(fds[1]);
    // No wait is needed: writing this much means the reader has already gone past the bad line and
    // "after", so a wrongly sent payload would already be in the count.
    std::lock_guard lock(got->mu);
    EXPECT_EQ(got->payloads.size(), 2u);
}

TEST(MainWindow, ForwarderEmitsALastLineWithoutNewline) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto got = std::make_shared<Collected>();
    forward_lines(fds[0], "stdout", [got](const nlohmann::ordered_json& p) {
        std::lock_guard lock(got->mu);
        got->payloads.push_back(p.dump());
        got->cv.notify_all();
    });
    // Four lines come from this text: "one", an empty line that is kept, "two" without its
    // carriage return, and "three", which is sent only when the closed pipe ends the reading loop.
    const std::string text = "one\n\ntwo\r\nthree";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    std::unique_lock lock(got->mu);
    ASSERT_TRUE(got->cv.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return got->payloads.size() == 4; }));
    EXPECT_EQ(got->payloads[0], R"({"stream":"stdout","line":"one"})");
    EXPECT_EQ(got->payloads[1], R"({"stream":"stdout","line":""})");
    EXPECT_EQ(got->payloads[2], R"({"stream":"stdout","line":"two"})");
    EXPECT_EQ(got->payloads[3], R"({"stream":"stdout","line":"three"})");
}

TEST(MainWindow, ReaderHoldsLinesUntilAttachedAndDropsTheOldestPastItsLimit) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Room for two lines of five bytes (each counted with its line end).
    auto reader = OutputReader::start(fds[0], "stdout", 12);
    // Each line counts as 5 + 1 = 6 bytes. The third brings the total to 18, over the limit of 12,
    // so "11111" is dropped; the remaining 12 is not over the limit and stays.
    const std::string text = "11111\n22222\n33333\n";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Attaching before the end could hand over "11111" before it was pushed out, so the test waits
    // until all three lines have gone through the holding queue.
    ASSERT_TRUE(reader->wait_finished(std::chrono::seconds(30)));
    EXPECT_EQ(reader->dropped(), 1u);
    std::vector<std::string> got;
    // The held lines are delivered inside attach, on this thread, and the reader has finished, so
    // the plain vector needs no lock.
    reader->attach([&](const nlohmann::ordered_json& p) { got.push_back(p["line"]); });
    EXPECT_EQ(got, (std::vector<std::string>{"22222", "33333"}));
}

TEST(MainWindow, ReaderSendsHeldLinesBeforeLaterOnes) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto reader = OutputReader::start(fds[0], "stderr");
    auto got = std::make_shared<Collected>();
    const std::string early = "early\n";
    ASSERT_EQ(::write(fds[1], early.data(), early.size()), static_cast<ssize_t>(early.size()));
    // These writes race with attach below, so some late lines may be held and others sent
    // directly. The order must be the same wherever the switch falls.
    std::thread late([fd = fds[1]] {
        for (int i = 0; i < 200; ++i) {
            const std::string l = "late " + std::to_string(i) + "\n";
            if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
        }
        ::close(fd);
    });
    reader->attach([got](const nlohmann::ordered_json& p) {
        std::lock_guard lock(got->mu);
        got->payloads.push_back(p["line"]);
    });
    late.join();
    ASSERT_TRUE(reader->wait_finished(std::chrono::seconds(30)));
    std::lock_guard lock(got->mu);
    ASSERT_EQ(got->payloads.size(), 201u);
    EXPECT_EQ(got->payloads[0], "early");
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got->payloads[i + 1], "late " + std::to_string(i));
}

// A child that writes 160 MiB without a line feed: the reader keeps the first 1 MiB (not
// splitting the character the cap falls in), marks the cut, drops the rest of that line and goes
// on with the next. It runs with its address space capped 64 MiB above what it uses.
TEST(MainWindow, ReaderCutsALineWithoutEndAtItsCap) {
    if (testing::kSanitized) GTEST_SKIP() << "the sanitizers reserve their own memory";
    // The child's exit code tells which step failed: 10 the pipe, 11 the wait for the end, 12 the
    // number of lines, 13 the cut line, 14 the line after it.
    const int status = testing::in_child_with_memory_cap(std::size_t{64} << 20, [] {
        int fds[2];
        if (::pipe(fds) != 0) return 10;
        auto reader = OutputReader::start(fds[0], "stderr");
        std::mutex mu;
        std::vector<std::string> lines;
        reader->attach([&](const nlohmann::ordered_json& p) {
            std::lock_guard lock(mu);
            lines.push_back(p["line"]);
        });
        std::thread writer([fd = fds[1]] {
            // "a" then two-byte characters: the 1 MiB mark falls just after a lead byte.
            std::string piece;
            // 2^19 characters of two bytes make a piece of exactly 1 MiB, so 160 pieces give the
            // 160 MiB.
            for (int i = 0; i < (1 << 19); ++i) piece += "\xC3\xA9";
            auto put = [fd](std::string_view s) {
                while (!s.empty()) {
                    const ssize_t n = ::write(fd, s.data(), s.size());
                    if (n <= 0) return false;
                    s.remove_prefix(static_cast<size_t>(n));
                }
                return true;
            };
            bool ok = put("a");
            for (int i = 0; ok && i < 160; ++i) ok = put(piece);
            ok = ok && put("\nnext\n");
            ::close(fd);
        });
        writer.join();
        if (!reader->wait_finished(std::chrono::seconds(60))) return 11;
        std::lock_guard lock(mu);
        if (lines.size() != 2) return 12;
        std::string want = "a";
        // "a" and 524287 whole characters make 1048575 bytes. The last byte under the cap of
        // 1048576 would be a lone lead byte, so the reader takes it off before adding the mark.
        for (int i = 0; i < (1 << 19) - 1; ++i) want += "\xC3\xA9";
        want += OutputReader::kCutMark;
        if (lines[0] != want) return 13;
        if (lines[1] != "next") return 14;
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the child died with signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrova::desktop
