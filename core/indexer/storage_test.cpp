#include "core/indexer/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/indexer/pipeline.h"
#include "core/indexer/test_support.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

languages::ExtractedSymbol symbol(std::string name, std::uint64_t first, std::uint64_t last) {
    languages::ExtractedSymbol s;
    s.name = std::move(name);
    s.kind = languages::SymbolKind::Function;
    s.line_start = first;
    s.line_end = last;
    return s;
}

class StorageTest : public IndexerTest {
  protected:
    void SetUp() override {
        IndexerTest::SetUp();
        open_index(root.string());
    }

    // A parsed TypeScript file with the given symbols (one relation from the first to "log").
    ParsedFile parsed(const std::string& rel, const std::vector<std::string>& names,
                      const std::string& content = "export function alpha() {}\n") {
        ParsedFile f;
        f.path = (root / rel).string();
        f.language = "typescript";
        f.content = content;
        f.hash = "hash-" + content;
        f.mtime = 100;
        f.language_version = 1;
        for (std::size_t i = 0; i < names.size(); ++i) {
            f.symbols.push_back(symbol(names[i], i + 1, i + 1));
            f.parents.emplace_back(i, std::nullopt);
        }
        if (!names.empty()) {
            languages::ExtractedRelation r;
            r.source_symbol = 0;
            r.target_name = "log";
            r.line = 1;
            f.relations.push_back(r);
            f.diagnostics.push_back({"error", "Syntax error", 1, 1, 1, 2});
        }
        return f;
    }

    [[nodiscard]] Result<bool> store(const ParsedFile& f) {
        auto guard = lock_store(shared);
        return store_single(f, *guard, *search, bus);
    }

    std::vector<std::string> search_paths(const std::string& query) {
        auto hits = search->search(query, 10);
        EXPECT_TRUE(hits.has_value());
        std::vector<std::string> out;
        if (hits) {
            for (const auto& h : *hits) out.push_back(h.path);
        }
        return out;
    }

    // Everything the index holds about the files, as text.
    std::vector<std::string> snapshot() {
        std::vector<std::string> all;
        for (const char* sql :
             {"SELECT path, language, hash, mtime, language_version FROM files ORDER BY path",
              "SELECT name, kind, line_start FROM symbols ORDER BY id",
              "SELECT target_name, kind FROM relations ORDER BY id",
              "SELECT message, line_start FROM diagnostics ORDER BY id"}) {
            for (auto& r : rows(sql)) all.push_back(r);
        }
        return all;
    }
};

TEST_F(StorageTest, StoresRowsDocumentAndEvent) {
    ParsedFile f = parsed("src/a/b.ts", {"alpha", "beta"});
    auto stored = store(f);
    ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    EXPECT_TRUE(*stored);

    EXPECT_EQ(rows("SELECT d.path, COALESCE(p.path, 'NULL') FROM directories d LEFT JOIN "
                   "directories p ON p.id = d.parent_id ORDER BY d.path"),
              (std::vector<std::string>{"src|NULL", "src/a|src"}));
    EXPECT_EQ(
        rows("SELECT f.path, d.path FROM files f JOIN directories d ON d.id = f.directory_id"),
        (std::vector<std::string>{f.path + "|src/a"}));
    EXPECT_EQ(rows("SELECT name FROM symbols ORDER BY id"),
              (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(search_paths("beta"), (std::vector<std::string>{f.path}));

    const auto id = std::stoll(rows("SELECT id FROM files").at(0));
    EXPECT_EQ(bus.take(),
              (std::vector<KestrovaEvent>{FileStored{"src/a/b.ts", "typescript", id, 1}}));
}

TEST_F(StorageTest, UnchangedFileIsNotWrittenAgain) {
    ParsedFile f = parsed("a.ts", {"alpha"});
    ASSERT_TRUE(store(f).value());
    bus.take();
    // Taking the document out shows whether the second store touches the full-text index.
    ASSERT_TRUE(search->remove_file(f.path).has_value());
    const auto before = rows("SELECT id, indexed_at FROM files");

    EXPECT_FALSE(store(f).value());
    EXPECT_TRUE(bus.take().empty());
    EXPECT_TRUE(search_paths("alpha").empty());
    EXPECT_EQ(rows("SELECT id, indexed_at FROM files"), before);

    // Only the language version changed: stored again, in place.
    f.language_version = 2;
    EXPECT_TRUE(store(f).value());
    EXPECT_EQ(rows("SELECT id, language_version FROM files"),
              (std::vector<std::string>{before.at(0).substr(0, before.at(0).find('|')) + "|2"}));
    EXPECT_EQ(search_paths("alpha"), (std::vector<std::string>{f.path}));
}

TEST_F(StorageTest, PlacesOutsideAndAtTheRoot) {
    // Directly in the root: no directory.
    ASSERT_TRUE(store(parsed("top.ts", {"alpha"})).value());
    EXPECT_EQ(rows("SELECT directory_id FROM files"), (std::vector<std::string>{"NULL"}));
    EXPECT_TRUE(rows("SELECT path FROM directories").empty());
    bus.take();

    // Outside: a warning, nothing written, no event.
    ParsedFile outside = parsed("x.ts", {"alpha"});
    outside.path = "/elsewhere/x.ts";
    take_logs();
    EXPECT_FALSE(store(outside).value());
    EXPECT_EQ(rows("SELECT count(*) FROM files"), (std::vector<std::string>{"1"}));
    EXPECT_TRUE(bus.take().empty());
    EXPECT_EQ(
        take_logs(),
        (std::vector<LogRecord>{{Level::Warn, std::string(kStorageLogTarget),
                                 "Skipping file outside project root: /elsewhere/x.ts (root: " +
                                     root.string() + ")"}}));

    // The root itself: stored under an empty relative path.
    ParsedFile self = parsed("", {});
    self.path = root.string();
    EXPECT_TRUE(store(self).value());
    auto events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<FileStored>(events[0]).path, "");
}

TEST_F(StorageTest, FileThatWasNotParsed) {
    const fs::path file = root / "notes.unknownext";
    testing::write_file(file, "alpha words\n");
    languages::LanguageRegistry registry;
    auto f = parse_single(file, registry);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(store(*f).value());
    EXPECT_EQ(rows("SELECT path, language, hash FROM files"),
              (std::vector<std::string>{file.string() + "||"}));
    EXPECT_TRUE(search_paths("alpha").empty());
    auto events = bus.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<FileStored>(events[0]).language, "");
}

// A symbol insert that fails midway: the error comes back and the file's earlier rows,
// symbols, relations, diagnostics and document are all still there.
TEST_F(StorageTest, FailingSymbolInsertRollsBackWhole) {
    ASSERT_TRUE(store(parsed("a.ts", {"alpha", "beta"}, "first text\n")).value());
    bus.take();
    const auto before = snapshot();
    exec(
        "CREATE TEMP TRIGGER refuse_symbol BEFORE INSERT ON symbols WHEN NEW.name = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");

    auto failed = store(parsed("a.ts", {"gamma", "boom"}, "second text\n"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), KestrovaError::Kind::Database);
    EXPECT_NE(failed.error().message().find("injected fault"), std::string::npos);
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(bus.take().empty());
    EXPECT_TRUE(search_paths("second").empty());
    {
        auto guard = lock_store(shared);
        EXPECT_TRUE(guard->is_autocommit());
    }

    exec("DROP TRIGGER refuse_symbol");
    EXPECT_TRUE(store(parsed("a.ts", {"gamma", "boom"}, "second text\n")).value());
    EXPECT_EQ(rows("SELECT name FROM symbols ORDER BY id"),
              (std::vector<std::string>{"gamma", "boom"}));
}

// The document is written before the rows are committed: when it cannot be written the rows
// stay as they were, so the next store of the same file is not mistaken for unchanged.
TEST_F(StorageTest, FullTextFailureLeavesRowsForARetry) {
    const ParsedFile f = parsed("a.ts", {"alpha"});
    {
        auto writer = search->writer();  // another writer holds the full-text index
        ASSERT_TRUE(writer.has_value());
        auto failed = store(f);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().kind(), KestrovaError::Kind::SearchIndex);
    }
    EXPECT_TRUE(rows("SELECT path FROM files").empty());
    EXPECT_TRUE(bus.take().empty());
    EXPECT_TRUE(store(f).value());
    EXPECT_EQ(search_paths("alpha"), (std::vector<std::string>{f.path}));
}

TEST_F(StorageTest, RemoveFile) {
    ParsedFile f = parsed("a.ts", {"alpha"});
    ASSERT_TRUE(store(f).value());
    {
        auto guard = lock_store(shared);
        EXPECT_TRUE(remove_file(*guard, *search, f.path).has_value());
        // No row: still no error.
        EXPECT_TRUE(remove_file(*guard, *search, (root / "never.ts").string()).has_value());
    }
    EXPECT_EQ(snapshot(), std::vector<std::string>{});
    EXPECT_TRUE(search_paths("alpha").empty());
}

// A batch keeps every file but the one whose rows fail; that one keeps its earlier state.
TEST_F(StorageTest, BatchIsolatesAFailingFile) {
    ASSERT_TRUE(store(parsed("b.ts", {"old_b"})).value());
    bus.take();
    exec(
        "CREATE TEMP TRIGGER refuse_symbol BEFORE INSERT ON symbols WHEN NEW.name = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
    const std::vector<ParsedFile> batch = {parsed("a.ts", {"new_a"}, "a\n"),
                                           parsed("b.ts", {"boom"}, "b\n"),
                                           parsed("c.ts", {"new_c"}, "c\n")};
    BatchOutcome outcome;
    {
        auto guard = lock_store(shared);
        auto r = store_batch(batch, *guard, *search, bus);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        outcome = *r;
    }
    EXPECT_EQ(outcome.stored, 2u);
    ASSERT_EQ(outcome.failed.size(), 1u);
    EXPECT_EQ(outcome.failed[0].first, batch[1].path);
    EXPECT_EQ(rows("SELECT s.name FROM symbols s JOIN files f ON f.id = s.file_id ORDER BY f.path"),
              (std::vector<std::string>{"new_a", "old_b", "new_c"}));
    EXPECT_EQ(bus.take().size(), 2u);

    // Stored again unchanged: nothing written.
    exec("DROP TRIGGER refuse_symbol");
    auto guard = lock_store(shared);
    auto again = store_batch({batch[0], batch[2]}, *guard, *search, bus);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->unchanged, 2u);
    EXPECT_EQ(again->stored, 0u);
}

// A relation target found in a file whose rows are then rolled back is not taken for a later
// file of the batch: that symbol is gone.
TEST_F(StorageTest, TargetOfARolledBackFileIsNotReused) {
    exec(
        "CREATE TEMP TRIGGER refuse_relation BEFORE INSERT ON relations WHEN NEW.target_name = "
        "'boom' BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
    auto calling = [](ParsedFile f, const std::vector<std::string>& targets) {
        f.relations.clear();
        for (const std::string& t : targets) {
            languages::ExtractedRelation r;
            r.source_symbol = 0;
            r.target_name = t;
            r.line = 1;
            f.relations.push_back(r);
        }
        return f;
    };
    // b finds its own "helper" first, then fails; c calls "helper", which nothing stored has.
    const std::vector<ParsedFile> batch = {
        calling(parsed("b.ts", {"main_b", "helper"}, "b\n"), {"helper", "boom"}),
        calling(parsed("c.ts", {"main_c"}, "c\n"), {"helper"})};
    BatchOutcome outcome;
    {
        auto guard = lock_store(shared);
        auto r = store_batch(batch, *guard, *search, bus);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        outcome = *r;
    }
    EXPECT_EQ(outcome.stored, 1u);
    ASSERT_EQ(outcome.failed.size(), 1u);
    EXPECT_EQ(outcome.failed[0].first, batch[0].path);
    EXPECT_EQ(rows("SELECT target_name, coalesce(target_id, 'none') FROM relations"),
              (std::vector<std::string>{"helper|none"}));
}

}  // namespace
}  // namespace kestrova::core
