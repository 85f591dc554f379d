/*
 * Checks the store's reads against a small project of three files, built anew for each test. SetUp
 * opens the store, puts the project root into the metadata, then sends each file through the
 * store's own writers in one write scope. The order of the files matters: main.rs goes in before
 * util.rs, so its relation to Foo is stored while no such symbol exists. Where a test needs a
 * state these writers do not leave, such as a null line or a broken display text, it changes the
 * database through RawDb and then reads through the store.
 */
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "testing/store_support.h"

namespace kestrova::core {
namespace {

ExtractedSymbol sym(std::string name, languages::SymbolKind kind, std::size_t line) {
    ExtractedSymbol s;
    s.name = std::move(name);
    s.kind = kind;
    s.line_start = line;
    s.line_end = line + 2;
    s.col_start = 4;
    s.col_end = 1;
    // Reads s.name because the parameter has already been moved from.
    s.signature = "sig " + s.name;
    return s;
}

// The source is a position in the symbol list of the same file, not a database id;
// insert_relations translates it. Each relation gets column 8.
ExtractedRelation call(std::size_t source, std::string target, std::size_t line) {
    return ExtractedRelation{source, std::move(target), languages::RelationKind::Calls, line, 8};
}

// A small project indexed through the writers, the way the indexer stores one file.
class ReadersTest : public testing::StoreTest {
  protected:
    static constexpr const char* kRoot = "/home/u/app";

    void SetUp() override {
        testing::StoreTest::SetUp();
        store_.emplace(open_store());
        // index_file reads this root to work out relative directories, so it has to be stored
        // before the first file.
        testing::RawDb(db_path()).exec(
            "INSERT INTO metadata VALUES ('project_root', '/home/u/app')");

        std::vector<ExtractedSymbol> main_syms = {
            sym("main", languages::SymbolKind::Function, 1),
            sym("Parser", languages::SymbolKind::Struct, 10),
            sym("parse", languages::SymbolKind::Function, 20),
            sym("PARSER_MAX", languages::SymbolKind::Const, 30)};
        // Parser alone gets a visibility, a doc comment and a display; the other symbols leave
        // them unset, so both cases can be read back.
        main_syms[1].visibility = "pub";
        main_syms[1].doc_comment = "/// Reads tokens.";
        main_syms[1].display =
            languages::SymbolDisplay{"struct Parser",
                                     {"pub"},
                                     {languages::DetailRow{"pos", "usize", "field", std::nullopt}}};
        // The link {2, 1} makes Parser the parent of parse, by position in main_syms. The last two
        // relations differ only in case, Foo and foo, which lets FindReferences tell an exact
        // match from a loose one.
        main_id_ = index_file("/home/u/app/src/main.rs", main_syms, {{2, 1}},
                              {call(0, "parse", 2), call(0, "Foo", 5), call(2, "foo", 21)});

        std::vector<ExtractedSymbol> lib_syms = {
            sym("reparse", languages::SymbolKind::Function, 3),
            sym("Foo", languages::SymbolKind::Class, 7),
            sym("helper", languages::SymbolKind::Function, 12)};
        lib_id_ = index_file("/home/u/app/lib/util.rs", lib_syms, {},
                             {call(2, "Foo", 13), call(0, "Foo", 4)});
        // Has no symbols and lies directly under the root, which covers an empty symbol list and a
        // file without a directory.
        empty_id_ = index_file("/home/u/app/empty.rs", {}, {}, {});
    }

    // Stores one file from start to commit and returns its id. The steps depend on each other: the
    // directory id goes into the file row, the file id into the symbols, and the new symbol ids
    // into the relations.
    std::int64_t index_file(const std::string& path, const std::vector<ExtractedSymbol>& syms,
                            const std::vector<ParentLink>& parents,
                            const std::vector<ExtractedRelation>& relations) {
        Store& s = *store_;
        const std::string key = s.file_key(path);
        auto scope = s.begin_write();
        EXPECT_TRUE(scope.has_value());
        auto root = s.project_root();
        EXPECT_TRUE(root.has_value());
        // Drops the root and the slash after it: with the 11 characters of /home/u/app, the key
        // /home/u/app/src/main.rs leaves src/main.rs, whose directory is src. For empty.rs no
        // slash is left and dir stays unset.
        std::string rel = key.substr(root->size() + 1);
        std::optional<std::int64_t> dir;
        if (auto slash = rel.rfind('/'); slash != std::string::npos) {
            auto id = s.upsert_directory_chain(rel.substr(0, slash));
            EXPECT_TRUE(id.has_value());
            dir = *id;
        }
        auto file_id = s.upsert_file(key, "rust", 2, "hash-" + path, 100, dir);
        EXPECT_TRUE(file_id.has_value());
        // Relations go first because their delete finds them through the file's symbols; once
        // those were gone, it would match nothing.
        EXPECT_TRUE(s.clear_relations_for_file(*file_id).has_value());
        EXPECT_TRUE(s.clear_symbols_for_file(*file_id).has_value());
        EXPECT_TRUE(s.clear_diagnostics_for_file(*file_id).has_value());
        // The ids are used by position: a relation with source 2 belongs to the third symbol of
        // syms.
        auto ids = s.insert_symbols(*file_id, syms, parents);
        EXPECT_TRUE(ids.has_value());
        EXPECT_TRUE(s.insert_relations(relations, *ids).has_value());
        EXPECT_TRUE(std::move(*scope).commit().has_value());
        return *file_id;
    }

    // Reduces rows to their names in the order returned. A failed read is recorded as a test
    // failure, so it cannot pass for an expected empty result.
    static std::vector<std::string> names(const Result<std::vector<SymbolWithPath>>& rows) {
        std::vector<std::string> out;
        if (!rows) {
            ADD_FAILURE() << rows.error().to_string();
            return out;
        }
        for (const auto& r : *rows) out.push_back(r.symbol.name);
        return out;
    }

    void TearDown() override {
        // Closes the store before the base fixture's teardown, the reverse of the order in SetUp.
        store_.reset();
        testing::StoreTest::TearDown();
    }

    // Optional because the store is opened in SetUp, not when the fixture is constructed.
    std::optional<Store> store_;
    std::int64_t main_id_ = 0, lib_id_ = 0, empty_id_ = 0;
};

TEST_F(ReadersTest, FileKeys) {
    Store& s = *store_;
    struct Case {
        const char* path;
        const char* key;
    };
    // The root counts only as a whole path component. A plain prefix test would take
    // /home/u/application/x.rs for a file under /home/u/app and give /home/u/app/lication/x.rs.
    // The last case carries the Windows verbatim prefix, which the key drops.
    const Case cases[] = {
        {"/home/u/app/src/main.rs", "/home/u/app/src/main.rs"},
        {"/home/u/application/x.rs", "/home/u/application/x.rs"},
        {"/home/u/app", "/home/u/app"},
        {"/home/u/app/", "/home/u/app/"},
        {"/elsewhere/a.rs", "/elsewhere/a.rs"},
        // A doubled separator after the root stays under the root.
        {"/home/u/app//a.rs", "/home/u/app/a.rs"},
        {"/home/u/app///x/y.rs", "/home/u/app/x/y.rs"},
        {"\\\\?\\/home/u/app/z.rs", "/home/u/app/z.rs"},
    };
    for (const Case& c : cases) EXPECT_EQ(s.file_key(c.path), c.key) << c.path;
}

TEST_F(ReadersTest, ProjectRootIsNormalised) {
    // The stored value is C:\proj\app: C++ halves the backslashes, and SQL takes the remaining
    // ones literally.
    testing::RawDb(db_path()).exec(
        "UPDATE metadata SET value = 'C:\\proj\\app' WHERE key = 'project_root'");
    auto root = store_->project_root();
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, "C:/proj/app");
    // The key keeps the root as it was stored.
    EXPECT_EQ(store_->file_key("C:\\proj\\app\\src\\a.rs"), "C:\\proj\\app/src/a.rs");
}

TEST_F(ReadersTest, MissingProjectRoot) {
    testing::RawDb(db_path()).exec("DELETE FROM metadata");
    auto root = store_->project_root();
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().kind(), KestrovaError::Kind::NotFound);
    EXPECT_EQ(root.error().to_string(),
              "Not found: project_root not set \xE2\x80\x94 re-index this project");
    // Unlike project_root, file_key does not fail without a root; it hands back the path as given,
    // absolute or relative.
    EXPECT_EQ(store_->file_key("/home/u/app/src/main.rs"), "/home/u/app/src/main.rs");
    EXPECT_EQ(store_->file_key("relative/x"), "relative/x");
}

TEST_F(ReadersTest, StoredKeyOf) {
    testing::RawDb(db_path()).exec(
        "INSERT INTO files (path, hash, mtime) VALUES ('/outside/kept.rs', 'h', 1)");
    // This path has a row although it lies outside the root, and its key comes back unchanged. The
    // next one has no row, so the result is the key it would be stored under, with the doubled
    // slash reduced to one.
    EXPECT_EQ(store_->stored_key_of("/outside/kept.rs").value(), "/outside/kept.rs");
    EXPECT_EQ(store_->stored_key_of("/home/u/app//new.rs").value(), "/home/u/app/new.rs");
}

TEST_F(ReadersTest, NeedsReindex) {
    testing::RawDb db(db_path());
    db.exec(
        "INSERT INTO files (path, language, hash, mtime, language_version) VALUES"
        " ('/k/null-lang', NULL, 'h', 5, 1), ('/k/rust', 'rust', 'h', 5, 1)");
    struct Case {
        const char* key;
        std::int64_t mtime;
        const char* hash;
        const char* language;
        std::uint32_t version;
        bool expected;
    };
    // A key without a row needs indexing. Four of the rust cases each differ from the stored row
    // in one value, namely version 2, mtime 6, hash H or language Rust, so a single difference is
    // enough and letter case counts.
    const Case cases[] = {
        {"/k/absent", 5, "h", "rust", 1, true}, {"/k/rust", 5, "h", "rust", 1, false},
        {"/k/rust", 5, "h", "rust", 2, true},   {"/k/rust", 6, "h", "rust", 1, true},
        {"/k/rust", 5, "H", "rust", 1, true},   {"/k/rust", 5, "h", "Rust", 1, true},
        {"/k/null-lang", 5, "h", "", 1, false}, {"/k/null-lang", 5, "h", "go", 1, true},
    };
    for (const Case& c : cases) {
        auto r = store_->needs_reindex(c.key, c.mtime, c.hash, c.language, c.version);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, c.expected) << c.key << " " << c.hash << " " << c.language << " "
                                  << c.version;
    }
}

TEST_F(ReadersTest, FileAndDirectoryLookups) {
    auto file = store_->get_file_by_path("/home/u/app/src/main.rs");
    // There are two layers to check: the outer result says whether the query worked, the inner
    // optional whether a row was found.
    ASSERT_TRUE(file.has_value() && file->has_value());
    EXPECT_EQ((*file)->id, main_id_);
    EXPECT_EQ((*file)->language, "rust");
    EXPECT_EQ((*file)->hash, "hash-/home/u/app/src/main.rs");
    EXPECT_EQ((*file)->mtime, 100);
    auto dir = store_->get_directory_by_path("src");
    ASSERT_TRUE(dir.has_value() && dir->has_value());
    EXPECT_EQ((*file)->directory_id, (*dir)->id);
    // Directory paths are relative to the root, so src is a top level directory and has no parent.
    EXPECT_EQ((*dir)->parent_id, std::nullopt);
    EXPECT_EQ((*store_->get_file_by_path("/home/u/app/empty.rs"))->directory_id, std::nullopt);

    // Lookups compare the stored form: absolute keys for files, relative paths for directories.
    // Swapping the two forms finds nothing, and that is an empty optional, not an error.
    EXPECT_FALSE(store_->get_file_by_path("src/main.rs").value().has_value());
    EXPECT_FALSE(store_->get_directory_by_path("/src").value().has_value());

    auto all = store_->all_files();
    ASSERT_TRUE(all.has_value());
    std::vector<std::string> paths;
    for (const auto& f : *all) paths.push_back(f.path);
    // Sorted by path; the files were stored in the opposite order.
    EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/app/empty.rs", "/home/u/app/lib/util.rs",
                                               "/home/u/app/src/main.rs"}));
}

TEST_F(ReadersTest, SearchSymbols) {
    using V = std::vector<std::string>;
    Store& s = *store_;
    // The text matches anywhere in a name and ignores case, while the results follow byte order,
    // where capitals precede small letters: PARSER_MAX, Parser, parse, reparse.
    EXPECT_EQ(names(s.search_symbols("parse", std::nullopt, std::nullopt, 20)),
              (V{"PARSER_MAX", "Parser", "parse", "reparse"}));
    EXPECT_EQ(names(s.search_symbols("PaRsE", "function", std::nullopt, 20)),
              (V{"parse", "reparse"}));
    // The kind, unlike the text, has to match in exact case.
    EXPECT_EQ(names(s.search_symbols("parse", "Function", std::nullopt, 20)), V{});
    // The path filter keeps only symbols of util.rs, and the next check shows that it ignores case
    // as well.
    EXPECT_EQ(names(s.search_symbols("parse", std::nullopt, "lib/", 20)), V{"reparse"});
    EXPECT_EQ(names(s.search_symbols("parse", std::nullopt, "LIB/", 20)), V{"reparse"});
    EXPECT_EQ(names(s.search_symbols(std::nullopt, "class", std::nullopt, 20)), V{"Foo"});
    // The limit applies after sorting, so these are the first two names of the full list above.
    EXPECT_EQ(names(s.search_symbols("parse", std::nullopt, std::nullopt, 2)),
              (V{"PARSER_MAX", "Parser"}));
    // '_' keeps its LIKE meaning: any one character.
    EXPECT_EQ(names(s.search_symbols("r_p", std::nullopt, std::nullopt, 20)), V{"reparse"});
    EXPECT_EQ(names(s.search_symbols(std::nullopt, std::nullopt, std::nullopt, 0)), V{});
    // A negative limit returns nothing rather than everything.
    EXPECT_EQ(names(s.search_symbols(std::nullopt, std::nullopt, std::nullopt, -1)), V{});
    EXPECT_EQ(names(s.search_symbols(std::nullopt, std::nullopt, std::nullopt, INT64_MIN)), V{});
    // The largest limit returns all the symbols, four from main.rs and three from util.rs.
    EXPECT_EQ(names(s.search_symbols(std::nullopt, std::nullopt, std::nullopt, INT64_MAX)).size(),
              7u);
    // Outside text is bound, never spliced into the statement.
    EXPECT_EQ(names(s.search_symbols("' OR 1=1 --", std::nullopt, std::nullopt, 20)), V{});
}

TEST_F(ReadersTest, SymbolRowsCarryEveryField) {
    // The text also matches PARSER_MAX, which is a constant, so the kind filter is what leaves a
    // single row.
    auto rows = store_->search_symbols("Parser", "struct", std::nullopt, 5);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    const SymbolWithPath& r = rows->front();
    EXPECT_EQ(r.path, "/home/u/app/src/main.rs");
    EXPECT_EQ(r.symbol.file_id, main_id_);
    EXPECT_EQ(r.symbol.kind, "struct");
    EXPECT_EQ(r.symbol.line_start, 10);
    EXPECT_EQ(r.symbol.line_end, 12);
    EXPECT_EQ(r.symbol.col_start, 4);
    EXPECT_EQ(r.symbol.col_end, 1);
    EXPECT_EQ(r.symbol.signature, "sig Parser");
    EXPECT_EQ(r.symbol.visibility, "pub");
    EXPECT_EQ(r.symbol.doc_comment, "/// Reads tokens.");
    EXPECT_EQ(r.symbol.parent_id, std::nullopt);
    ASSERT_TRUE(r.symbol.display.has_value());
    EXPECT_EQ(r.symbol.display->label, "struct Parser");
    EXPECT_EQ(r.symbol.display->details.at(0).value, "usize");

    // The path filter keeps out reparse, a function in util.rs whose name also contains the text.
    auto parse = store_->search_symbols("parse", "function", "src/", 5);
    ASSERT_TRUE(parse.has_value());
    ASSERT_EQ(parse->size(), 1u);
    // The positional link given in SetUp has become the database id of Parser.
    EXPECT_EQ(parse->front().symbol.parent_id, r.symbol.id);
    EXPECT_EQ(parse->front().symbol.visibility, std::nullopt);
    EXPECT_EQ(parse->front().symbol.display, std::nullopt);
}

// A display that cannot be read costs only the display: the row still arrives with its other
// fields, and the search does not fail.
TEST_F(ReadersTest, UnreadableDisplayIsNoDisplay) {
    testing::RawDb db(db_path());
    // In turn: a cut-off object, a valid object with text after it, an object without a label, an
    // array, and plain text.
    const char* texts[] = {"{", "{\"label\":\"x\"} more", "{\"badges\":[]}", "[]", "not json"};
    for (const char* text : texts) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db.raw(), "UPDATE symbols SET display = ?1 WHERE name = 'Parser'",
                               -1, &stmt, nullptr),
            SQLITE_OK);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text, and the length -1 means up
        // to the terminating zero.
        sqlite3_bind_text(stmt, 1, text, -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
        auto rows = store_->search_symbols("Parser", "struct", std::nullopt, 5);
        ASSERT_TRUE(rows.has_value()) << text;
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ(rows->front().symbol.display, std::nullopt) << text;
        EXPECT_EQ(rows->front().symbol.name, "Parser");
        EXPECT_EQ(rows->front().symbol.doc_comment, "/// Reads tokens.");
    }
    // White space around the object is accepted, and a label alone is enough; badges and details
    // may be missing.
    db.exec("UPDATE symbols SET display = ' {\"label\":\"ok\"}\n' WHERE name = 'Parser'");
    auto rows = store_->search_symbols("Parser", "struct", std::nullopt, 5);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->front().symbol.display->label, "ok");
}

TEST_F(ReadersTest, SymbolsOfOneFile) {
    using V = std::vector<std::string>;
    EXPECT_EQ(names(store_->symbols_for_file_id(main_id_)),
              (V{"main", "Parser", "parse", "PARSER_MAX"}));
    EXPECT_EQ(names(store_->symbols_for_file_id(empty_id_)), V{});
    // An unknown file id gives an empty list, just like a file without symbols.
    EXPECT_EQ(names(store_->symbols_for_file_id(999)), V{});
}

TEST_F(ReadersTest, FindReferences) {
    auto refs = store_->find_references("Foo");
    ASSERT_TRUE(refs.has_value()) << refs.error().to_string();
    std::vector<std::string> seen;
    for (const auto& r : *refs) {
        // Joins path, line and source name so that one comparison covers both the rows and their
        // order. Lines sort as numbers: 4 comes before 13, which text order would reverse.
        seen.push_back(r.source_path + ":" + std::to_string(r.relation.line) + ":" + r.source_name);
        EXPECT_EQ(r.relation.kind, "calls");
        EXPECT_EQ(r.relation.target_name, "Foo");
        EXPECT_EQ(r.relation.col, 8);
        // insert_relations does not write this column, so it reads back as null.
        EXPECT_EQ(r.relation.target_file_id, std::nullopt);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/home/u/app/lib/util.rs:4:reparse",
                                              "/home/u/app/lib/util.rs:13:helper",
                                              "/home/u/app/src/main.rs:5:main"}));
    // Relations stored before Foo existed find no target; later ones do.
    EXPECT_EQ(refs->at(2).relation.target_id, std::nullopt);
    auto foo = store_->search_symbols("Foo", "class", std::nullopt, 1);
    // The symbols of util.rs were inserted before its relations, so the look-up already found Foo.
    EXPECT_EQ(refs->at(0).relation.target_id, foo->front().symbol.id);

    auto lower = store_->find_references("foo");
    ASSERT_TRUE(lower.has_value());
    ASSERT_EQ(lower->size(), 1u);
    EXPECT_EQ(lower->front().source_name, "parse");
    // Names match in exact case: foo finds the one call made by parse, and FOO finds nothing.
    EXPECT_TRUE(store_->find_references("FOO").value().empty());
}

TEST_F(ReadersTest, NullInARequiredColumnFailsTheRead) {
    testing::RawDb(db_path()).exec("UPDATE relations SET line = NULL WHERE target_name = 'foo'");
    auto refs = store_->find_references("foo");
    ASSERT_FALSE(refs.has_value());
    EXPECT_EQ(refs.error().kind(), KestrovaError::Kind::Database);
    // The index counts from zero in kRelationColumns, where r.line is the seventh column. One bad
    // row fails the whole read instead of being left out.
    EXPECT_EQ(refs.error().to_string(),
              "Database error: Invalid column type Null at index: 6, name: line");
}

TEST_F(ReadersTest, QueryVec) {
    const SqlValue params[] = {std::string("src")};
    auto ids = store_->query_vec<std::int64_t>("SELECT id FROM directories WHERE path = ?1", params,
                                               [](const Statement& s) { return s.get_i64(0); });
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), 1u);

    // A wrong number of parameters fails before the statement runs.
    const SqlValue one[] = {std::int64_t{1}};
    // The statement is a DELETE so that running it by mistake could show: all three files must
    // still be there afterwards.
    auto wrong = store_->query_vec<int>("DELETE FROM files WHERE id = ?1 OR id = ?2", one,
                                        [](const Statement&) -> Result<int> { return 0; });
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(),
              "Database error: Wrong number of parameters passed to query. Got 1, needed 2");
    EXPECT_EQ(store_->all_files()->size(), 3u);

    // The first mapping error ends the call.
    int calls = 0;
    // With three files the mapper could run three times; the count of 2 shows that no row is read
    // after the error, and the value already mapped is not returned.
    auto failing = store_->query_vec<int>(
        "SELECT id FROM files ORDER BY id", {}, [&](const Statement&) -> Result<int> {
            if (++calls == 2) {
                return std::unexpected(KestrovaError::Other("stop"));
            }
            return calls;
        });
    ASSERT_FALSE(failing.has_value());
    EXPECT_EQ(failing.error().to_string(), "stop");
    EXPECT_EQ(calls, 2);

    auto bad = store_->query_vec<int>("SELEC nothing", {},
                                      [](const Statement&) -> Result<int> { return 0; });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), KestrovaError::Kind::Database);
}

}  // namespace
}  // namespace kestrova::core
