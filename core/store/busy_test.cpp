// Another process writing the same database: the store waits for its write lock up to the
// busy time-out, and reads proceed beside it on the write-ahead log.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/store/store.h"
#include "testing/store_support.h"

namespace kestrova::core {
namespace {

// A child process that opens the database, begins a write transaction, runs `sql` in it,
// says so, and then commits or rolls back when told (or, with `begin` empty, runs `sql`
// alone and closes its connection when told).
class WriterProcess {
  public:
    WriterProcess(const std::filesystem::path& db, const std::string& sql,
                  const std::string& begin = "BEGIN IMMEDIATE") {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            run_child(db, begin, sql, to_child[0], from_child[1]);
        }
        close(to_child[0]);
        close(from_child[1]);
        command_ = to_child[1];
        report_ = from_child[0];
    }

    ~WriterProcess() {
        if (pid_ > 0) {
            close(command_);  // the child rolls back and exits when the pipe closes
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        close(report_);
    }

    // 'r' once the transaction holds the lock, 'e' on an error.
    char wait_ready() { return read_byte(); }

    // Commits ('c'), rolls back ('x') or closes the connection ('q'); gives the child's answer.
    char finish(char how) {
        if (write(command_, &how, 1) != 1) return '?';
        return read_byte();
    }

  private:
    char read_byte() {
        char c = '?';
        if (read(report_, &c, 1) != 1) return '?';
        return c;
    }

    [[noreturn]] static void run_child(const std::filesystem::path& db, const std::string& begin,
                                       const std::string& sql, int commands, int reports) {
        sqlite3* conn = nullptr;
        char answer = 'r';
        if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK ||
            (!begin.empty() &&
             sqlite3_exec(conn, begin.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ||
            sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            answer = 'e';
        }
        if (write(reports, &answer, 1) != 1) _exit(2);
        char how = 'x';
        if (read(commands, &how, 1) != 1) how = 'x';
        if (how == 'q') {
            answer = sqlite3_close(conn) == SQLITE_OK ? 'q' : 'e';
        } else {
            const char* end = how == 'c' ? "COMMIT" : "ROLLBACK";
            answer = sqlite3_exec(conn, end, nullptr, nullptr, nullptr) == SQLITE_OK ? how : 'e';
            sqlite3_close(conn);
        }
        if (write(reports, &answer, 1) != 1) _exit(2);
        _exit(0);
    }

    pid_t pid_ = -1;
    int command_ = -1;
    int report_ = -1;
};

// Lets the other process finish with `reply` a second from now, on a thread of its own; `answer`
// gets what it answered.
std::jthread finish_later(WriterProcess& other, char reply, char& answer) {
    return std::jthread([&other, reply, &answer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        answer = other.finish(reply);
    });
}

class BusyTest : public testing::StoreTest {
  protected:
    void SetUp() override {
        testing::StoreTest::SetUp();
        { Store first = open_store(); }  // the files exist and are in WAL mode
        testing::RawDb(db_path()).exec("INSERT INTO metadata VALUES ('project_root', '/old')");
    }
};

TEST_F(BusyTest, OpenWaitsWhileAnotherProcessHoldsTheWriteLock) {
    WriterProcess writer(db_path(),
                         "INSERT INTO files (path, hash, mtime) VALUES ('/old/a', 'h', 1)");
    ASSERT_EQ(writer.wait_ready(), 'r');
    char answer = '?';
    std::jthread release = finish_later(writer, 'c', answer);
    auto store = Store::open(db_path());
    release.join();
    EXPECT_EQ(answer, 'c');
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    EXPECT_EQ(store->all_files()->size(), 1u);
}

TEST_F(BusyTest, OpenFailsWhenTheLockOutlastsTheBusyTimeout) {
    WriterProcess writer(db_path(),
                         "INSERT INTO files (path, hash, mtime) VALUES ('/old/a', 'h', 1)");
    ASSERT_EQ(writer.wait_ready(), 'r');
    auto store = Store::open(db_path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().to_string(), "Database error: database is locked");
    EXPECT_EQ(writer.finish('x'), 'x');
    // Once the other process is done, the next open works.
    auto again = Store::open(db_path());
    EXPECT_TRUE(again.has_value()) << again.error().to_string();
}

TEST_F(BusyTest, OpenWaitsWhileAnotherProcessHoldsTheFileExclusively) {
    // A connection in exclusive locking mode keeps every reader out until it closes, as a
    // last connection does for a moment while it checkpoints on close. Attaching the other
    // databases already reads the schemas, so the open must wait there too.
    WriterProcess holder(db_path(), "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", "");
    ASSERT_EQ(holder.wait_ready(), 'r');
    char answer = '?';
    std::jthread release = finish_later(holder, 'q', answer);
    auto store = Store::open(db_path());
    release.join();
    EXPECT_EQ(answer, 'q');
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    EXPECT_EQ(store->project_root().value(), "/old");
}

TEST_F(BusyTest, WriteScopeWaitsForTheOtherWriter) {
    Store store = open_store();
    WriterProcess writer(db_path(),
                         "INSERT INTO files (path, hash, mtime) VALUES ('/old/a', 'h', 1)");
    ASSERT_EQ(writer.wait_ready(), 'r');
    char answer = '?';
    std::jthread release = finish_later(writer, 'c', answer);
    auto scope = store.begin_write();
    release.join();
    ASSERT_TRUE(scope.has_value()) << scope.error().to_string();
    // The scope began after the other commit, so it sees it and can write on top of it.
    auto id = store.upsert_file("/old/a", "rust", 1, "h2", 2, std::nullopt);
    ASSERT_TRUE(id.has_value()) << id.error().to_string();
    ASSERT_TRUE(std::move(*scope).commit().has_value());
    EXPECT_EQ(testing::RawDb(db_path()).rows("SELECT path, hash FROM files"),
              (std::vector<std::string>{"/old/a|h2"}));
}

TEST_F(BusyTest, ReadsProceedAndSeeOnlyCommittedRowsWhileAnotherProcessWrites) {
    Store store = open_store();
    WriterProcess writer(db_path(),
                         "UPDATE metadata SET value = '/new' WHERE key = 'project_root';"
                         "INSERT INTO files (path, hash, mtime) VALUES ('/new/a', 'h', 1);");
    ASSERT_EQ(writer.wait_ready(), 'r');
    EXPECT_EQ(store.project_root().value(), "/old");
    EXPECT_TRUE(store.all_files()->empty());
    EXPECT_FALSE(store.get_file_by_path("/new/a")->has_value());
    ASSERT_EQ(writer.finish('c'), 'c');
    // The next statement sees the commit.
    EXPECT_EQ(store.project_root().value(), "/new");
    EXPECT_EQ(store.all_files()->size(), 1u);
}

}  // namespace
}  // namespace kestrova::core
