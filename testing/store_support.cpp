/*
 * Gives store tests a project index folder to open a store in, a raw SQLite connection for
 * checking or altering its files, and a recorder of its log events. SetUp makes the folder before
 * a test body can call open_store. RawDb turns results into plain texts that compare easily, and
 * LogCapture holds the core's log sink from its construction to its destruction.
 */
#include "testing/store_support.h"

#include <stdlib.h>
#include <unistd.h>

namespace kestrova::testing {

void StoreTest::SetUp() {
    std::filesystem::create_directories(index_dir());
}

core::Store StoreTest::open_store() {
    auto store = core::Store::open(db_path());
    if (!store) {
        ADD_FAILURE() << "open failed: " << store.error().to_string();
        // There is no Store to return here, and ADD_FAILURE alone would let the code run on to the
        // dereference below.
        std::abort();
    }
    return std::move(*store);
}

RawDb::RawDb(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    // A lock held by another connection, such as an open store, is waited for up to 5 s before
    // SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() {
    sqlite3_close(db_);
}

void RawDb::exec(const std::string& sql) {
    std::string error = try_exec(sql);
    EXPECT_EQ(error, "") << sql;
}

std::string RawDb::try_exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied first, because SQLite allocated the message and it must be released with
        // sqlite3_free.
        std::string text = message ? message : "error";
        sqlite3_free(message);
        return text;
    }
    return "";
}

std::vector<std::string> RawDb::rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // The bar goes before every column but the first: 1, NULL, 'a' becomes "1|NULL|a".
            if (i) line += '|';
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            line += text ? text : "NULL";
        }
        out.push_back(std::move(line));
    }
    sqlite3_finalize(stmt);
    return out;
}

// Takes the whole first line that rows builds, so SELECT 1, 2 gives "1|2"; select one column to
// get a single value.
std::string RawDb::scalar(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? std::string() : all.front();
}

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
    // The sink shares ownership of the buffer instead of capturing this, so a thread still running
    // the sink after the destructor writes to live memory.
    auto shared = shared_;
    core::set_sink(std::make_shared<const core::Sink>([shared](const core::Event& e) {
        std::lock_guard lock(shared->mutex);
        shared->events.push_back(e);
    }));
}

LogCapture::~LogCapture() {
    core::set_sink(nullptr);
}

std::vector<core::Event> LogCapture::events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const core::Event& e : events()) {
        if (e.target == target) out.push_back(e.message);
    }
    return out;
}

}  // namespace kestrova::testing
