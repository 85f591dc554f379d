/*
 * Drives handle with real files in a scratch project and compares the bus events, stored rows and
 * log records that result. handle finishes its work before it returns, so a test can look at the
 * outcome straight after sending an event. Reading events or logs also empties them, and what a
 * step leaves unread turns up in the next comparison; set-up steps are therefore followed by
 * bus.take() or take_logs(). Ids are blanked and walked paths sorted before they are compared.
 */
#include "core/watcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/indexer/test_support.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

// Events with the file ids blanked, so that sequences can be written out in full.
std::vector<KestrovaEvent> without_ids(std::vector<KestrovaEvent> events) {
    for (auto& e : events) {
        if (auto* s = std::get_if<FileStored>(&e)) s->file_id = 0;
        if (auto* d = std::get_if<DirectoryAdded>(&e)) d->id = 0;
    }
    return events;
}

class HandlerTest : public IndexerTest {
  protected:
    void SetUp() override {
        // An override replaces the base SetUp, so it has to be called here, before the index is
        // opened.
        IndexerTest::SetUp();
        open_index(root.string());
    }

    void send(WatchEventKind kind, const fs::path& path) {
        handle({kind, path.string()}, shared, *search, registry, bus);
    }

    std::vector<KestrovaEvent> events() { return without_ids(bus.take()); }

    std::vector<std::string> stored_paths() {
        // substr counts from 1, and the slash after the root goes too: for the root /tmp/p, 6 + 2
        // = 8 makes /tmp/p/a.ts start at its 'a'. This counts bytes as characters, so it needs an
        // ASCII root.
        return rows("SELECT substr(path, " + std::to_string(root.string().size() + 2) +
                    ") FROM files ORDER BY path");
    }

    // The handler's own log records.
    std::vector<LogRecord> handler_logs() {
        std::vector<LogRecord> out;
        for (auto& r : take_logs()) {
            // Records with other targets are dropped, so they cannot upset comparisons of whole
            // lists.
            if (r.target == kWatcherLogTarget) out.push_back(std::move(r));
        }
        return out;
    }

    languages::LanguageRegistry registry;
};

TEST_F(HandlerTest, WrittenFileSequences) {
    const fs::path file = root / "src/app.ts";
    testing::write_file(file, "export function one() {}\nexport function two() {}\n");
    send(WatchEventKind::FileWritten, file);
    // index_parsed_file sends the first and last event; FileStored comes in between, from
    // store_single. The 2 counts the functions in the file, and false says that it had no row
    // before.
    EXPECT_EQ(events(), (std::vector<KestrovaEvent>{
                            FileChanged{"src/app.ts", ChangeKind::Added},
                            FileStored{"src/app.ts", "typescript", 0, 0},
                            FileIndexed{"src/app.ts", 2, false},
                        }));

    // Written again with the same text: announced, nothing stored.
    send(WatchEventKind::FileWritten, file);
    // The row exists by now, hence Modified. store_single reports no write, so index_parsed_file
    // stops after the first event.
    EXPECT_EQ(events(), (std::vector<KestrovaEvent>{
                            FileChanged{"src/app.ts", ChangeKind::Modified},
                        }));

    testing::write_file(file, "export function one() {}\n");
    send(WatchEventKind::FileWritten, file);
    EXPECT_EQ(events(), (std::vector<KestrovaEvent>{
                            FileChanged{"src/app.ts", ChangeKind::Modified},
                            FileStored{"src/app.ts", "typescript", 0, 0},
                            FileIndexed{"src/app.ts", 1, true},
                        }));
    // Storing again replaces the file's symbols, so `two` must be gone.
    EXPECT_EQ(rows("SELECT name FROM symbols"), (std::vector<std::string>{"one"}));
}

// A rename arrives as the new path written and the old one removed.
TEST_F(HandlerTest, RenameAndDelete) {
    testing::write_file(root / "old.py", "def f():\n    pass\n");
    send(WatchEventKind::FileWritten, root / "old.py");
    // Drops the events of the first indexing, so that the list below covers the rename alone.
    bus.take();
    fs::rename(root / "old.py", root / "new.py");
    send(WatchEventKind::FileWritten, root / "new.py");
    send(WatchEventKind::FileDeleted, root / "old.py");
    // The same text under a new path is Added, because rows are looked up by path.
    EXPECT_EQ(events(), (std::vector<KestrovaEvent>{
                            FileChanged{"new.py", ChangeKind::Added},
                            FileStored{"new.py", "python", 0, 0},
                            FileIndexed{"new.py", 1, false},
                            FileChanged{"old.py", ChangeKind::Removed},
                            FileRemoved{"old.py"},
                        }));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{"new.py"}));

    // A file never indexed: both events, no log.
    take_logs();
    // remove_file reports no error for a path without a row, so no warning is expected.
    send(WatchEventKind::FileDeleted, root / "never.py");
    EXPECT_EQ(events(), (std::vector<KestrovaEvent>{
                            FileChanged{"never.py", ChangeKind::Removed},
                            FileRemoved{"never.py"},
                        }));
    EXPECT_TRUE(handler_logs().empty());
}

// Paths outside the root, deletions included, are ignored with a warning. A sibling whose
// name merely begins with the root's name is outside too.
TEST_F(HandlerTest, OutsideTheRootIsIgnored) {
    const fs::path sibling = root.string() + "2";
    // The file has to exist: otherwise parsing would fail first and the warning would not be the
    // one about the root.
    testing::write_file(sibling / "x.ts", "export const x = 1;\n");
    take_logs();
    send(WatchEventKind::FileWritten, sibling / "x.ts");
    send(WatchEventKind::FileDeleted, sibling / "x.ts");
    send(WatchEventKind::FileDeleted, "/elsewhere/y.ts");
    send(WatchEventKind::DirectoryCreated, sibling);
    send(WatchEventKind::DirectoryDeleted, sibling);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(stored_paths().empty());
    const std::string target(kWatcherLogTarget);
    EXPECT_EQ(
        handler_logs(),
        (std::vector<LogRecord>{
            {Level::Warn, target,
             "Ignoring file change outside project root: " + (sibling / "x.ts").string()},
            {Level::Warn, target,
             "Ignoring file change outside project root: " + (sibling / "x.ts").string()},
            {Level::Warn, target, "Ignoring file change outside project root: /elsewhere/y.ts"},
            {Level::Warn, target,
             "Ignoring directory event outside project root: " + sibling.string()},
            {Level::Warn, target,
             "Ignoring directory event outside project root: " + sibling.string()},
        }));
}

TEST_F(HandlerTest, NewDirectoryIsRegisteredAndWalked) {
    testing::write_file(root / "pkg/a.go", "package pkg\nfunc A() {}\n");
    testing::write_file(root / "pkg/b.go", "package pkg\nfunc B() {}\n");
    testing::write_file(root / "pkg/sub/c.go", "package sub\nfunc C() {}\n");
    take_logs();
    send(WatchEventKind::DirectoryCreated, root / "pkg");
    auto got = events();
    // One DirectoryAdded, then three events for each of three files: 10 in all. The nested pkg/sub
    // gets no DirectoryAdded of its own.
    ASSERT_EQ(got.size(), 1u + 3 * 3);
    EXPECT_EQ(got[0], (KestrovaEvent{DirectoryAdded{"pkg", 0}}));
    std::vector<std::string> indexed;
    // i takes the values 1, 4 and 7, the FileChanged that opens each group of three. std::get
    // throws if another kind of event stands there, so the order within a group is checked too.
    for (std::size_t i = 1; i < got.size(); i += 3) {
        const auto& changed = std::get<FileChanged>(got[i]);
        EXPECT_EQ(changed.change, ChangeKind::Added);
        EXPECT_EQ(std::get<FileStored>(got[i + 1]).path, changed.path);
        EXPECT_EQ(std::get<FileIndexed>(got[i + 2]), (FileIndexed{changed.path, 1, false}));
        indexed.push_back(changed.path);
    }
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, (std::vector<std::string>{"pkg/a.go", "pkg/b.go", "pkg/sub/c.go"}));

    auto logs = handler_logs();
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0],
              (LogRecord{Level::Info, std::string(kWatcherLogTarget), "Directory created: pkg"}));
    for (std::size_t i = 1; i < 4; ++i) {
        // Only the start is compared, since the order of the files is not fixed.
        EXPECT_TRUE(logs[i].message.starts_with("Reconciled missed file: " + root.string()));
    }

    // Known now: no registration and no walk, but a file gone from disk is reconciled.
    fs::remove(root / "pkg/b.go");
    // Written but never announced by itself: it must stay out of the index, because a known folder
    // is not walked again.
    testing::write_file(root / "pkg/d.go", "package pkg\n");
    send(WatchEventKind::DirectoryCreated, root / "pkg");
    EXPECT_EQ(events(), (std::vector<KestrovaEvent>{FileRemoved{"pkg/b.go"}}));
    EXPECT_EQ(handler_logs(),
              (std::vector<LogRecord>{{Level::Info, std::string(kWatcherLogTarget),
                                       "Reconciled stale file: " + (root / "pkg/b.go").string()}}));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{"pkg/a.go", "pkg/sub/c.go"}));

    // The root itself: nothing at all.
    send(WatchEventKind::DirectoryCreated, root);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(handler_logs().empty());
}

TEST_F(HandlerTest, DirectoryRemoval) {
    // src2 begins with the text src, so it would be lost as well if the files were matched without
    // the slash after the folder name.
    for (const char* rel : {"src/a.ts", "src/in/b.ts", "src2/x.ts"}) {
        testing::write_file(root / rel, "export const v = 1;\n");
        send(WatchEventKind::FileWritten, root / rel);
    }
    bus.take();
    take_logs();
    send(WatchEventKind::DirectoryDeleted, root / "src");
    // Two files go with the folder, yet no FileRemoved is expected for them.
    EXPECT_EQ(events(), (std::vector<KestrovaEvent>{DirectoryRemoved{"src"}}));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{"src2/x.ts"}));
    EXPECT_EQ(rows("SELECT path FROM directories"), (std::vector<std::string>{"src2"}));
    EXPECT_EQ(handler_logs(),
              (std::vector<LogRecord>{{Level::Info, std::string(kWatcherLogTarget),
                                       "Directory deleted: " + (root / "src").string()}}));

    // The directory row cannot be deleted: warned, and still announced.
    exec(
        "CREATE TEMP TRIGGER keep_dirs BEFORE DELETE ON directories "
        "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
    // The trigger makes the DELETE fail, which the handler answers with a warning before it goes
    // on to the event and the final log record.
    send(WatchEventKind::DirectoryDeleted, root / "src2");
    EXPECT_EQ(events(), (std::vector<KestrovaEvent>{DirectoryRemoved{"src2"}}));
    auto logs = handler_logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, Level::Warn);
    // The rest of the message is the database's own wording, so it is not compared.
    EXPECT_TRUE(logs[0].message.starts_with("Failed to remove directory src2: Database error: "))
        << logs[0].message;
    EXPECT_EQ(logs[1].message, "Directory deleted: " + (root / "src2").string());
}

TEST_F(HandlerTest, UnreadableWrittenFileIsLoggedBeforeTheLock) {
    take_logs();
    // The file was never created, so parse_single fails and the handler returns before it takes
    // the lock or sends an event.
    send(WatchEventKind::FileWritten, root / "vanished.rs");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(
        handler_logs(),
        (std::vector<LogRecord>{{Level::Warn, std::string(kWatcherLogTarget),
                                 "Failed to parse " + (root / "vanished.rs").string() +
                                     ": I/O error: No such file or directory (os error 2)"}}));
}

}  // namespace
}  // namespace kestrova::core
