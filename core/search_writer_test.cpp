// The full-text index's single writer across connections and processes.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/search.h"
#include "core/store/log.h"
#include "testing/scratch_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a test an index folder, a way to hold the database's write lock from a connection of its
// own, and the warnings logged meanwhile. The folder is the scratch folder itself.
class WriterLock : public ::testing::Test {
  protected:
    void SetUp() override {
        auto sink = std::make_shared<const Sink>([this](const Event& e) {
            // Events may be logged from threads other than the test's, so the list is only touched
            // under the mutex.
            std::lock_guard lock(mu_);
            if (e.level == Level::Warn) warnings_.push_back(e.message);
        });
        set_sink(sink);
    }
    // The sink captures this fixture, so it has to be taken out before the fixture's members are
    // destroyed.
    void TearDown() override { set_sink(nullptr); }

    // Another program holding the write lock for `hold`.
    std::thread hold_lock(std::chrono::milliseconds hold, std::atomic<bool>& held) {
        // The thread keeps a reference to `held`, so the caller's flag must live until the thread
        // is joined.
        return std::thread([this, hold, &held] {
            sqlite3* db = nullptr;
            sqlite3_open((dir_ / "fts.db").c_str(), &db);
            // IMMEDIATE takes the write lock now rather than at the first write. The flag is set
            // only after this call, so a test that waits for it does not start writing too early.
            sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
            held = true;
            std::this_thread::sleep_for(hold);
            sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        });
    }

    std::vector<std::string> warnings() {
        std::lock_guard lock(mu_);
        return warnings_;
    }

    testing::ScratchDir scratch_{"kestrova-ftsw"};
    fs::path dir_ = scratch_.path();
    std::mutex mu_;
    std::vector<std::string> warnings_;
};

TEST_F(WriterLock, WriterWaitsForABusyLockAndReportsTheWait) {
    auto idx = SearchIndex::open(dir_).value();
    std::atomic<bool> held{false};
    auto other = hold_lock(1500ms, held);
    while (!held) std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = idx.index_files_batch({{"/w/a.rs", "waited", "rust", ""}});
    const auto waited = std::chrono::steady_clock::now() - start;
    other.join();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The lock is held for 1500 ms from about the moment the write starts; asking for only 1000 ms
    // leaves room for slow scheduling.
    EXPECT_GE(waited, 1000ms);
    auto w = warnings();
    // One warning covers the whole wait, however often the lock was tried.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("search index: waited ")) << w[0];
    EXPECT_TRUE(w[0].ends_with("ms for the writer lock")) << w[0];
    EXPECT_EQ(idx.search("waited", 5).value().size(), 1u);
}

TEST_F(WriterLock, WriterGivesUpAfterAboutFiveSeconds) {
    auto idx = SearchIndex::open(dir_).value();
    std::atomic<bool> held{false};
    // Longer than the roughly five seconds a writer waits, so the lock is still held when it gives
    // up and for about two seconds more, in which the search below runs.
    auto other = hold_lock(7000ms, held);
    while (!held) std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = idx.writer();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KestrovaError::Kind::SearchIndex);
    EXPECT_GE(waited, 4900ms);
    // Searches take no lock: they run while the writer lock is held.
    EXPECT_TRUE(idx.search("anything", 5).has_value());
    other.join();
}

TEST_F(WriterLock, SearchesSeeOnlyCommittedDocuments) {
    auto idx = SearchIndex::open(dir_).value();
    auto w = idx.writer();
    ASSERT_TRUE(w.has_value());
    // Added but not committed: the document stays invisible to searches, even through the same
    // index object.
    ASSERT_TRUE(w->add_document({"/w/pending.rs", "pending", "rust", ""}).has_value());
    EXPECT_TRUE(idx.search("pending", 5).value().empty());
    // A second writer in this process waits as well; run it on its own thread.
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        auto r = idx.index_files_batch({{"/w/second.rs", "second", "rust", ""}});
        EXPECT_TRUE(r.has_value());
        second_done = true;
    });
    // Long enough for the second writer to reach the lock, and far below the time after which it
    // would give up.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_done.load());
    // Committing consumes the writer and releases the lock, which lets the second thread go on.
    // Joining that thread before this point would block, as it waits for this very lock.
    ASSERT_TRUE(std::move(*w).commit().has_value());
    second.join();
    EXPECT_EQ(idx.search("pending", 5).value().size(), 1u);
    EXPECT_EQ(idx.search("second", 5).value().size(), 1u);
}

TEST_F(WriterLock, ConcurrentSearchesShareOneIndex) {
    auto idx = SearchIndex::open(dir_).value();
    ASSERT_TRUE(idx.index_files_batch({{"/w/a.rs", "shared words", "rust", ""}}).has_value());
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k)
                found += static_cast<int>(idx.search("shared", 5).value().size());
        });
    }
    for (auto& t : threads) t.join();
    // 6 threads with 20 searches each, one hit per search: 6 * 20 = 120. A failed or empty search
    // would show up as a lower count.
    EXPECT_EQ(found.load(), 120);
}

// Every thread opens the not-yet-existing index and writes a document of its own; returns the
// paths whose write reported success, and counts the opens and writes that failed.
struct RaceOutcome {
    // Holds the unique search word of each written document, so that the caller can look it up
    // afterwards.
    std::vector<std::string> written;
    // Each text starts with "open: " or "write: ", the step that failed.
    std::vector<std::string> failures;
};

// `who` has to differ between the processes, or their paths would collide and replace each other's
// documents. A negative start_fd skips the wait on the pipe.
RaceOutcome race_first_opens(const fs::path& folder, const std::string& who, int threads,
                             int start_fd) {
    RaceOutcome out;
    std::mutex mu;
    // The threads spin on this flag, so their opens collide instead of being spread out by the
    // time it takes to create the threads.
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            const std::string path = "/w/" + who + "-" + std::to_string(t) + ".rs";
            // Only letters and digits, such as wordchildx3, so the index keeps it as one word. The
            // hyphen used in the path would split it.
            const std::string word = "word" + who + "x" + std::to_string(t);
            auto idx = SearchIndex::open(folder);
            if (!idx) {
                std::lock_guard lock(mu);
                out.failures.push_back("open: " + idx.error().to_string());
                return;
            }
            auto r = idx->index_files_batch({{path, word, "rust", ""}});
            // Taken only after the write is done, so the threads compete for the index's writer
            // lock and not for this mutex.
            std::lock_guard lock(mu);
            if (r) {
                out.written.push_back(word);
            } else {
                out.failures.push_back("write: " + r.error().to_string());
            }
        });
    }
    // Both processes start together: each waits for its byte on the shared pipe.
    char byte = 0;
    if (start_fd >= 0) (void)!::read(start_fd, &byte, 1);
    go = true;
    for (auto& t : pool) t.join();
    return out;
}

TEST_F(WriterLock, FirstOpensOfANewFolderFromManyThreadsAndTwoProcessesLoseNothing) {
    constexpr int kRounds = 4;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new folder for each round, with a parent that does not exist either, makes every round
        // a first open.
        const fs::path folder = dir_ / ("index-" + std::to_string(round)) / "fulltext";
        int start[2];
        int report[2];
        ASSERT_EQ(::pipe(start), 0);
        ASSERT_EQ(::pipe(report), 0);
        // Forked before this round starts any thread: the child gets only the calling thread, and
        // a lock held by another one at that moment would stay locked in it for good.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child ends with _exit, so it does not return into the test framework and run the
        // teardown and the remaining tests a second time.
        if (child == 0) {
            ::close(start[1]);
            ::close(report[0]);
            // The child reports its successful words, one per line, then its failures.
            auto outcome = race_first_opens(folder, "child", kThreads, start[0]);
            std::string text;
            for (const auto& w : outcome.written) text += "ok " + w + "\n";
            for (const auto& f : outcome.failures) text += "failed " + f + "\n";
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(start[0]);
        ::close(report[1]);
        // Sends the start byte from a thread of its own, because this thread is busy with the
        // parent's share of the race.
        std::thread release([&] {
            std::this_thread::sleep_for(20ms);
            (void)!::write(start[1], "x", 1);
        });
        auto mine = race_first_opens(folder, "parent", kThreads, -1);
        release.join();
        ::close(start[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        // Reading ends when every write end of the pipe is closed, which is why the parent closed
        // its copy above. Draining it before waitpid keeps the child from blocking on a full pipe
        // while the parent waits for it to exit.
        while ((n = ::read(report[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));

        std::vector<std::string> written = mine.written;
        std::vector<std::string> failures = mine.failures;
        std::size_t at = 0;
        // Each report ends with a newline, and the prefix tells the two kinds apart: "ok " is 3
        // bytes long, "failed " is 7.
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            if (line.starts_with("ok ")) written.push_back(line.substr(3));
            if (line.starts_with("failed ")) failures.push_back(line.substr(7));
        }
        // Every open succeeds, and so does every write (they wait for the writer lock in turn).
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0];
        // A fresh handle, opened after the writers of both processes are done, checks what really
        // reached the disk.
        auto idx = SearchIndex::open(folder);
        ASSERT_TRUE(idx.has_value()) << idx.error().to_string();
        for (const auto& word : written) {
            auto hits = idx->search(word, 5);
            ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
            EXPECT_EQ(hits->size(), 1u) << word << " reported written but not found";
        }
        // Two processes with eight threads each: 16 words per round.
        EXPECT_EQ(written.size(), 2u * kThreads);
    }
}

}  // namespace
}  // namespace kestrova::core
