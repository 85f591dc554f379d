#pragma once

// Fixtures of the indexer tests: a private HOME and project folder per test, the project's
// store and full-text index opened as the workspace opens them, a bus that records what it
// is sent, and the log records emitted meanwhile.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/events/bus.h"
#include "core/project_paths.h"
#include "core/search.h"
#include "core/store/lock.h"
#include "core/store/log.h"
#include "core/store/store.h"
#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"

namespace kestrova::core {

class RecordingBus final : public EventBus {
  public:
    std::size_t emit(KestrovaEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        return 1;
    }
    EventReceiver subscribe() override { return noop_.subscribe(); }
    bool is_noop() const override { return false; }

    std::vector<KestrovaEvent> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<KestrovaEvent> events_;
    NoopBus noop_;
};

struct LogRecord {
    Level level;
    std::string target;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

class IndexerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = std::filesystem::canonical(scratch_.path());
        std::filesystem::create_directories(base_ / "home");
        home_.emplace((base_ / "home").string());
        root = base_ / "proj";
        std::filesystem::create_directories(root);
        set_sink(std::make_shared<const Sink>([this](const Event& e) {
            std::lock_guard lock(log_mutex_);
            logs_.push_back({e.level, e.target, e.message});
        }));
    }

    void TearDown() override {
        set_sink(nullptr);
        shared.reset();
        search.reset();
        home_.reset();
    }

    std::filesystem::path db_path() const { return workspace_db_path(root).value(); }

    // Opens the project's store and full-text index; records `recorded` as the root.
    void open_index(std::optional<std::string> recorded) {
        ASSERT_TRUE(ensure_workspace_index_dir(root).has_value());
        auto opened = Store::open(db_path());
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        shared = make_shared_store(std::move(*opened));
        auto index = SearchIndex::open(workspace_fulltext_dir(root).value());
        ASSERT_TRUE(index.has_value()) << index.error().to_string();
        search.emplace(std::move(*index));
        if (recorded)
            exec("INSERT OR REPLACE INTO metadata (key, value) VALUES ('project_root', '" +
                 *recorded + "')");
    }

    // Runs SQL on the store's own connection.
    void exec(const std::string& sql) {
        auto guard = lock_store(shared);
        auto stmt = guard->prepare(sql);
        ASSERT_TRUE(stmt.has_value()) << stmt.error().to_string();
        auto r = stmt->run();
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }

    // The rows of a query as texts, columns joined by '|'.
    std::vector<std::string> rows(const std::string& sql) {
        auto guard = lock_store(shared);
        auto stmt = guard->prepare(sql);
        EXPECT_TRUE(stmt.has_value());
        std::vector<std::string> out;
        if (!stmt) return out;
        for (;;) {
            auto row = stmt->step();
            EXPECT_TRUE(row.has_value());
            if (!row || !*row) break;
            std::string line;
            for (int c = 0; c < stmt->column_count(); ++c) {
                if (c) line += '|';
                auto text = stmt->get_opt_text(c);
                if (text && *text) {
                    line += **text;
                } else if (auto n = stmt->get_opt_i64(c); n && *n) {
                    line += std::to_string(**n);
                } else {
                    line += "NULL";
                }
            }
            out.push_back(line);
        }
        return out;
    }

    std::vector<LogRecord> logs() {
        std::lock_guard lock(log_mutex_);
        return logs_;
    }
    std::vector<LogRecord> take_logs() {
        std::lock_guard lock(log_mutex_);
        return std::exchange(logs_, {});
    }

    std::filesystem::path root;
    SharedStore shared;
    std::optional<SearchIndex> search;
    RecordingBus bus;

  private:
    testing::ScratchDir scratch_{"kestrova-indexer-test"};
    std::filesystem::path base_;
    std::optional<testing::ScopedHome> home_;
    std::mutex log_mutex_;
    std::vector<LogRecord> logs_;
};

}  // namespace kestrova::core
