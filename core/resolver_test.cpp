#include "core/resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/indexer/storage.h"
#include "core/indexer/test_support.h"

namespace kestrova::core {
namespace {

class ResolverTest : public IndexerTest {
  protected:
    void SetUp() override {
        IndexerTest::SetUp();
        open_index(root.string());
    }

    // Stores a file under the root whose one symbol imports each target, through single-file
    // storage (which resolves as it stores).
    void store_file(const std::string& rel, const std::vector<std::string>& imports = {}) {
        ParsedFile f;
        f.path = (root / rel).string();
        f.language = "typescript";
        f.content = rel;
        f.hash = rel;
        languages::ExtractedSymbol s;
        s.name = "sym_" + std::to_string(++counter_);
        s.kind = languages::SymbolKind::Import;
        s.line_start = 1;
        s.line_end = 100;
        f.symbols.push_back(s);
        f.parents.emplace_back(0, std::nullopt);
        std::uint64_t line = 1;
        for (const auto& target : imports) {
            languages::ExtractedRelation r;
            r.source_symbol = 0;
            r.target_name = target;
            r.kind = languages::RelationKind::Imports;
            r.line = line++;
            f.relations.push_back(r);
        }
        auto guard = lock_store(shared);
        auto stored = store_single(f, *guard, *search, bus);
        ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
    }

    // target name -> the relative path of the file it resolved to, or "-".
    std::vector<std::string> resolutions() {
        return rows(
            "SELECT r.target_name || ' -> ' || COALESCE(substr(f.path, " +
            std::to_string(root.string().size() + 2) +
            "), '-') FROM relations r LEFT JOIN files f ON f.id = r.target_file_id ORDER BY r.id");
    }

    int counter_ = 0;
};

TEST_F(ResolverTest, TargetsRelativeToTheImportingFolder) {
    store_file("src/util/io.ts");
    store_file("lib.h");
    store_file("src/app.ts",
               {"./util/io.ts", "\"../lib.h\"", "'../lib.h'", " ./util/io.ts ", "<lib.h>",
                "./util/io", "react", "os.path", "http://x.org/src/util/io.ts", "//cdn/lib.h",
                "#lib.h", "./util/ io.ts"});
    EXPECT_EQ(resolutions(), (std::vector<std::string>{
                                 "./util/io.ts -> src/util/io.ts",
                                 "\"../lib.h\" -> lib.h",
                                 "'../lib.h' -> lib.h",
                                 " ./util/io.ts  -> src/util/io.ts",
                                 "<lib.h> -> -",
                                 "./util/io -> -",
                                 "react -> -",
                                 "os.path -> -",
                                 "http://x.org/src/util/io.ts -> -",
                                 "//cdn/lib.h -> -",
                                 "#lib.h -> -",
                                 "./util/ io.ts -> -",
                             }));
}

// ".." beyond the root of the path is dropped, so the key becomes a bare suffix; of two files
// sharing it, the one whose path sorts first wins.
TEST_F(ResolverTest, SharedSuffixGoesToTheFirstPath) {
    store_file("b/x.ts");
    store_file("a/x.ts");
    store_file("src/app.ts", {"../../../../../../../../../../../../x.ts"});
    EXPECT_EQ(resolutions(),
              (std::vector<std::string>{"../../../../../../../../../../../../x.ts -> a/x.ts"}));
}

// A file stored for the first time resolves other files' waiting imports that name it;
// storing a file again does not look at other files.
TEST_F(ResolverTest, NewFileResolvesWaitingImports) {
    store_file("src/app.ts", {"./late.ts"});
    EXPECT_EQ(resolutions(), (std::vector<std::string>{"./late.ts -> -"}));
    store_file("src/late.ts");
    EXPECT_EQ(resolutions(), (std::vector<std::string>{"./late.ts -> src/late.ts"}));

    exec("UPDATE relations SET target_file_id = NULL");
    exec("UPDATE files SET hash = 'changed' WHERE path LIKE '%late.ts'");
    store_file("src/late.ts");  // not new now
    EXPECT_EQ(resolutions(), (std::vector<std::string>{"./late.ts -> -"}));

    auto guard = lock_store(shared);
    auto all = resolve_file_relations_in(*guard, ResolveScopeAll{});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, 1u);
    auto none = resolve_file_relations_in(*guard, ResolveScopeAll{});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace kestrova::core
