#pragma once

// Shared fixtures for the store tests: a private HOME for each test and a plain SQLite
// connection to look at (or tamper with) the files the store writes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/store/log.h"
#include "core/store/store.h"
#include "testing/scratch_home.h"

namespace kestrova::testing {

// A temporary folder used as HOME, with the project's index folder inside it.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override;

    std::filesystem::path home() const { return home_.path(); }
    std::filesystem::path index_dir() const { return home_ / "project-index"; }
    std::filesystem::path db_path() const { return index_dir() / "kestrova.db"; }
    std::filesystem::path user_state_path() const { return index_dir() / "user_state.db"; }
    std::filesystem::path global_state_path() const {
        return home_ / ".kestrova" / "USER" / "global_state.db";
    }

    core::Store open_store();

  private:
    ScratchHome home_{"kestrova-store"};
};

// A plain connection, for building old layouts and reading what the store wrote.
class RawDb {
  public:
    explicit RawDb(const std::filesystem::path& path);
    ~RawDb();
    RawDb(const RawDb&) = delete;

    // Runs a batch; fails the current test on error.
    void exec(const std::string& sql);
    // Runs a batch and gives SQLite's error text, or an empty text on success.
    std::string try_exec(const std::string& sql);
    // Every row of a query as texts ("NULL" for NULL), columns joined by '|'.
    std::vector<std::string> rows(const std::string& sql);
    // The first column of the first row, or "" when there is no row.
    std::string scalar(const std::string& sql);

    sqlite3* raw() { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// Collects the store's log events while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<core::Event> events() const;
    std::vector<std::string> messages(std::string_view target) const;

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<core::Event> events;
    };
    std::shared_ptr<Shared> shared_;
};

}  // namespace kestrova::testing
