// The full-text index's single writer across connections and processes.
#include <sqlite3.h>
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

namespace kestrova_core::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WriterLock : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestrova-ftsw-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto sink = std::make_shared<const store::log::Sink>([this](const store::log::Event& e) {
            std::lock_guard lock(mu_);
            if (e.level == store::log::Level::Warn) warnings_.push_back(e.message);
        });
        store::log::set_sink(sink);
    }
    void TearDown() override {
        store::log::set_sink(nullptr);
        fs::remove_all(dir_);
    }

    // Another program holding the write lock for `hold`.
    std::thread hold_lock(std::chrono::milliseconds hold, std::atomic<bool>& held) {
        return std::thread([this, hold, &held] {
            sqlite3* db = nullptr;
            sqlite3_open((dir_ / "fts.db").c_str(), &db);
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

    fs::path dir_;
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
    EXPECT_GE(waited, 1000ms);
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("search index: waited ")) << w[0];
    EXPECT_TRUE(w[0].ends_with("ms for the writer lock")) << w[0];
    EXPECT_EQ(idx.search("waited", 5).value().size(), 1u);
}

TEST_F(WriterLock, WriterGivesUpAfterAboutFiveSeconds) {
    auto idx = SearchIndex::open(dir_).value();
    std::atomic<bool> held{false};
    auto other = hold_lock(7000ms, held);
    while (!held) std::this_thread::sleep_for(1ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = idx.writer();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), error::KestrovaError::Kind::SearchIndex);
    EXPECT_GE(waited, 4900ms);
    // Searches take no lock: they run while the writer lock is held.
    EXPECT_TRUE(idx.search("anything", 5).has_value());
    other.join();
}

TEST_F(WriterLock, SearchesSeeOnlyCommittedDocuments) {
    auto idx = SearchIndex::open(dir_).value();
    auto w = idx.writer();
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->add_document({"/w/pending.rs", "pending", "rust", ""}).has_value());
    EXPECT_TRUE(idx.search("pending", 5).value().empty());
    // A second writer in this process waits as well; run it on its own thread.
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        auto r = idx.index_files_batch({{"/w/second.rs", "second", "rust", ""}});
        EXPECT_TRUE(r.has_value());
        second_done = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_done.load());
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
    EXPECT_EQ(found.load(), 120);
}

}  // namespace
}  // namespace kestrova_core::search
