// The code-index tools called from many threads through one executor: they
// share one store connection, which only the store lock keeps to one user at a
// time, for the whole of each call.
#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families/families.h"
#include "core/project_paths.h"
#include "core/search.h"
#include "core/store/lock.h"
#include "core/store/store.h"
#include "testing/tool_workspace.h"

namespace kestrova_agent_tools::libraries::codebase {
namespace {

namespace fs = std::filesystem;
using executor::dispatcher::ToolExecutor;
using Json = nlohmann::json;
using testing::TempDir;

TEST(CodeToolsConcurrencyTest, ParallelCallsOnOneStoreAllAnswer) {
    TempDir tmp;
    const char* old = ::getenv("HOME");
    const std::optional<std::string> old_home =
        old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    const fs::path root = tmp.path() / "proj";
    const std::string text = "fn shared_name() {\n    // TODO: one\n}\n";
    testing::write_file(root / "src/a.rs", text);

    ASSERT_TRUE(kestrova_core::project_paths::ensure_workspace_index_dir(root).has_value());
    const fs::path db = kestrova_core::project_paths::workspace_db_path(root).value();
    auto opened = kestrova_core::store::Store::open(db);
    ASSERT_TRUE(opened.has_value());
    {
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
        const std::string sql =
            "INSERT INTO metadata (key, value) VALUES ('project_root', '" + root.string() + "')";
        EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(conn);
    }
    const std::string key = (root / "src/a.rs").string();
    auto file = opened->upsert_file(key, "rust", 1, "h", 1, std::nullopt);
    ASSERT_TRUE(file.has_value());
    kestrova_core::parser::types::ExtractedSymbol sym;
    sym.name = "shared_name";
    sym.line_start = 1;
    sym.line_end = 3;
    ASSERT_TRUE(opened->insert_symbols(*file, std::vector{sym}, {{{0, std::nullopt}}}).has_value());
    auto index = kestrova_core::search::SearchIndex::open(
        kestrova_core::project_paths::workspace_fulltext_dir(root).value());
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(index->index_files_batch({{key, text, "rust", "shared_name"}}).has_value());

    const ToolExecutor exec = families::workspace_executor(
        executor::context::ExecutionContext(root),
        kestrova_core::store::lock::make_shared_store(std::move(*opened)));
    const std::vector<std::pair<std::string, Json>> calls = {
        {"symbols", {{"name", "shared"}}},
        {"references", {{"symbol", "shared_name"}}},
        {"code_search", {{"query", "shared_name"}}},
        {"code_grep", {{"pattern", "TODO"}}},
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                const auto& [name, params] = calls[static_cast<size_t>(t + i) % calls.size()];
                auto r = exec.execute(name, params);
                ASSERT_TRUE(r.has_value()) << name << ": " << r.error().to_string();
                if (name == "references") {
                    EXPECT_EQ((*r)["total"], 0);
                } else {
                    EXPECT_EQ((*r)["total"], 1) << name;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    if (old_home) {
        ::setenv("HOME", old_home->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace kestrova_agent_tools::libraries::codebase
