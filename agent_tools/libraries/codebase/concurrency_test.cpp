// The code-index tools called from many threads through one executor: they
// share one store connection, which only the store lock keeps to one user at a
// time, for the whole of each call.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "core/project_paths.h"
#include "core/search.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::code {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(CodeToolsConcurrencyTest, ParallelCallsOnOneStoreAllAnswer) {
    testing::TempDir tmp;
    const testing::ScopedHome home((tmp.path() / "home").string());
    const fs::path root = tmp.path() / "proj";
    const std::string text = "fn shared_name() {\n    // TODO: one\n}\n";
    testing::write_file(root / "src/a.rs", text);

    // This call, the database path and the full-text path all derive from root, so the store and
    // index filled below are keyed to the same project the executor is given.
    ASSERT_TRUE(core::ensure_workspace_index_dir(root).has_value());
    const fs::path db = core::workspace_db_path(root).value();
    auto opened = core::Store::open(db);
    ASSERT_TRUE(opened.has_value());
    {
        // The row goes in through a second, short-lived connection. The statement creates no
        // table, so it relies on metadata existing once Store::open has returned.
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
        const std::string sql =
            "INSERT INTO metadata (key, value) VALUES ('project_root', '" + root.string() + "')";
        EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(conn);
    }
    // The same absolute path string keys both the store's file row and the full-text entry.
    const std::string key = (root / "src/a.rs").string();
    auto file = opened->upsert_file(key, "rust", 1, "h", 1, std::nullopt);
    ASSERT_TRUE(file.has_value());
    core::ExtractedSymbol sym;
    sym.name = "shared_name";
    sym.line_start = 1;
    sym.line_end = 3;
    ASSERT_TRUE(opened->insert_symbols(*file, std::vector{sym}, {{{0, std::nullopt}}}).has_value());
    auto index = core::SearchIndex::open(core::workspace_fulltext_dir(root).value());
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(index->index_files_batch({{key, text, "rust", "shared_name"}}).has_value());

    // The store is moved into the shared handle, so every direct insert through opened has to come
    // before this point.
    const ToolExecutor exec =
        workspace_executor(ExecutionContext(root), core::make_shared_store(std::move(*opened)));
    const std::vector<std::pair<std::string, Json>> calls = {
        {"symbols", {{"name", "shared"}}},
        {"references", {{"symbol", "shared_name"}}},
        {"code_search", {{"query", "shared_name"}}},
        {"code_grep", {{"pattern", "TODO"}}},
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads run; exec and calls are
        // captured by reference and stay alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                // Adding t staggers the threads so different tools overlap: thread 0 starts with
                // symbols, thread 1 with references. Twelve steps over four tools give each thread
                // three rounds, 96 calls in all.
                const auto& [name, params] = calls[static_cast<size_t>(t + i) % calls.size()];
                auto r = exec.execute(name, params);
                // A fatal failure here returns from the lambda only, so that thread ends early
                // while the others go on and the joins are still reached.
                ASSERT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
                if (name == "references") {
                    // Only the definition was inserted, with no reference rows, so the expected
                    // total is zero; the other three tools each have one match to find.
                    EXPECT_EQ((*r)["total"], 0);
                } else {
                    EXPECT_EQ((*r)["total"], 1) << name;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
}

// A project whose index records its root, so the code tools answer in it. HOME is the
// test's own while it lives.
class IndexedRoot {
  public:
    // The steps use EXPECT because gtest's fatal assertions return from the function, which a
    // constructor does not allow.
    IndexedRoot() {
        home_.emplace((tmp_.path() / "home").string());
        fs::create_directories(root());
        EXPECT_TRUE(core::ensure_workspace_index_dir(root()).has_value());
        const fs::path db = core::workspace_db_path(root()).value();
        auto opened = core::Store::open(db);
        EXPECT_TRUE(opened.has_value());
        sqlite3* conn = nullptr;
        EXPECT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
        const std::string sql =
            "INSERT INTO metadata (key, value) VALUES ('project_root', '" + root().string() + "')";
        EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(conn);
        store_ = core::make_shared_store(std::move(*opened));
    }
    // Ends the HOME override first, before the members go in reverse order: the store handle, then
    // the temporary directory.
    ~IndexedRoot() { home_.reset(); }
    fs::path root() const { return tmp_.path() / "proj"; }
    fs::path base() const { return tmp_.path(); }
    const StoreHandle& store() const { return store_; }

  private:
    // Declared first so it is destroyed last, after the store whose database was set up for a
    // project inside it.
    testing::TempDir tmp_;
    std::optional<testing::ScopedHome> home_;
    StoreHandle store_;
};

// A thread keeps exchanging a folder of the project with a link to a folder outside it while
// code_grep searches that folder, a file in it and the whole project: no answer ever carries
// the outside file's text, and the outside tree is left as it was.
TEST(CodeGrepRaceTest, AFolderSwappedForALinkNeverLeadsOutside) {
    IndexedRoot project;
    const fs::path root = project.root();
    const fs::path outside = project.base() / "outside";
    // Both trees use the same relative names, so a path under sw resolves whichever one is there.
    // Only the text differs, and neither marker, "TOKEN inside" or "secret-outside", occurs in the
    // other tree's files.
    testing::write_file(root / "sw/x.txt", "TOKEN inside\n");
    testing::write_file(root / "sw/deep/y.txt", "TOKEN inside deep\n");
    testing::write_file(outside / "x.txt", "TOKEN secret-outside\n");
    testing::write_file(outside / "deep/y.txt", "TOKEN secret-outside deep\n");
    // An exchange needs both names to exist, so the link starts out as sw_spare and trades places
    // with the real folder.
    fs::create_directory_symlink(outside, root / "sw_spare");
    const auto before = testing::tree_fingerprint(outside);

    const ToolExecutor exec = workspace_executor(ExecutionContext(root), project.store());
    const std::vector<Json> calls = {
        {{"pattern", "TOKEN"}, {"path", "sw"}},
        {{"pattern", "TOKEN"}, {"path", "sw/x.txt"}},
        {{"pattern", "TOKEN"}, {"path", "sw/deep"}},
        {{"pattern", "TOKEN"}},
    };
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (!stop.load(std::memory_order_relaxed)) {
            ::renameat2(dir, "sw", dir, "sw_spare", RENAME_EXCHANGE);
            std::this_thread::yield();
        }
        ::close(dir);
    });
    std::size_t made = 0;
    std::size_t found_inside = 0;
    std::string leaked;
    // At least 500 calls; a slow (instrumented) build may take longer, never fewer.
    while (made < 600) {
        for (const auto& params : calls) {
            auto r = exec.execute("code_grep", params);
            ++made;
            // A call may fail while the folder is being swapped, which is accepted; the error text
            // is searched for outside content just like an answer.
            const std::string text = r ? r->dump() : r.error().to_string();
            if (text.find("TOKEN inside") != std::string::npos) ++found_inside;
            if (leaked.empty() && text.find("secret-outside") != std::string::npos) leaked = text;
        }
    }
    // The flag must be set before the join, or the swapper would loop forever.
    stop = true;
    swapper.join();
    // Without this check the test would pass even if every call had failed.
    EXPECT_GT(found_inside, 0u) << "no call ever reached the folder";
    EXPECT_EQ(leaked, "");
    EXPECT_EQ(testing::tree_fingerprint(outside), before);
}

}  // namespace
}  // namespace kestrova::tools::code
