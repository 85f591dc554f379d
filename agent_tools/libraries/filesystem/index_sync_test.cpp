/*
 * Tests the index hook on its own and through the writing tools, under a no-op bus, a bus that
 * drops events and a bus that records them. The fixture points HOME into a temporary folder, so
 * index files land where the tests can look for them, and gathers warnings through the log sink.
 * The last test also opens a real store and follows one file through create, move and delete.
 */
#include "agent_tools/libraries/filesystem/index_sync.h"

#include <stdlib.h>

#include <mutex>

#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "core/project_paths.h"
#include "core/store/log.h"
#include "core/store/store.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A bus that is not the no-op one (it drops events all the same).
class RealBus final : public core::EventBus {
  public:
    size_t emit(core::KestrovaEvent) override { return 0; }
    core::EventReceiver subscribe() override { return noop_.subscribe(); }
    // This answer is what makes the IndexSync constructor go on to open the index.
    bool is_noop() const override { return false; }

  private:
    core::NoopBus noop_;
};

// Points HOME at a folder of the test and collects the warnings logged meanwhile.
class IndexSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.path() / "home";
        fs::create_directories(home);
        // Has to be in place before any hook is built, since the per-user folder is looked up
        // under HOME.
        scoped_home_.emplace(home.string());
        // The sink captures this, so TearDown must detach it before the fixture is destroyed. The
        // lock covers events logged from other threads.
        auto sink = std::make_shared<const core::Sink>([this](const core::Event& e) {
            std::lock_guard g(mutex_);
            if (e.level == core::Level::Warn) warnings.push_back(e.message);
        });
        core::set_sink(sink);
        ws = tmp.path() / "ws";
        testing::write_file(ws / "a.txt", "a");
    }
    void TearDown() override {
        core::set_sink(nullptr);
        scoped_home_.reset();
    }
    // The order matters: b.txt is created, edited with an empty edit list, renamed to c.txt and
    // then deleted. A failing ASSERT leaves only this helper, not the test that called it.
    void run_writes(const ToolExecutor& exec) {
        ASSERT_TRUE(exec.execute("create_file", {{"path", "b.txt"}, {"content", "b"}}));
        ASSERT_TRUE(exec.execute("edit_file", {{"path", "b.txt"}, {"edits", Json::array()}}));
        ASSERT_TRUE(exec.execute("move_path", {{"sources", {"b.txt"}}, {"destination", "c.txt"}}));
        ASSERT_TRUE(exec.execute("delete", {{"paths", {"c.txt"}}}));
    }

    testing::TempDir tmp;
    fs::path home, ws;
    std::vector<std::string> warnings;

  private:
    std::mutex mutex_;
    std::optional<testing::ScopedHome> scoped_home_;
};

TEST_F(IndexSyncTest, NoopBusOpensNothing) {
    ExecutionContext ctx(ws);
    IndexSync hook(nullptr, ctx);
    EXPECT_FALSE(hook.has_index());
    hook.file_written(ctx, ws / "a.txt");
    hook.path_removed(ctx, ws / "a.txt", false);
    run_writes(workspace_executor(ExecutionContext(ws), nullptr));
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(fs::is_empty(home)) << "no index folder may appear under the no-op bus";
}

TEST_F(IndexSyncTest, RealBusWithAnUnopenableIndexWarnsOncePerCall) {
    // A plain file in the folder's place makes the open fail even for root, which permission bits
    // would not do.
    testing::write_file(home / ".kestrova", "a file where the per-user folder should be");
    ExecutionContext ctx(ws);
    ctx.event_bus = std::make_shared<RealBus>();
    const ToolExecutor exec = workspace_executor(std::move(ctx), nullptr);
    run_writes(exec);
    // The move reports two events, a removal and a write, yet adds one warning, because the
    // warning comes from the constructor and not from report.
    ASSERT_EQ(warnings.size(), 4u);  // one per writing call
    const std::string head = "index sync: cannot open workspace index for " + ws.string() + ": ";
    // rfind from position 0 can match only at the start, so this is a prefix test; the error text
    // after the head is left open.
    for (const auto& w : warnings) EXPECT_EQ(w.rfind(head, 0), 0u) << w;
    // copy_path makes no hook at all.
    ASSERT_TRUE(exec.execute("copy_path", {{"sources", {"a.txt"}}, {"destination", "d.txt"}}));
    EXPECT_EQ(warnings.size(), 4u);
}

TEST_F(IndexSyncTest, RealBusOpensTheWorkspaceIndex) {
    ExecutionContext ctx(ws);
    ctx.event_bus = std::make_shared<RealBus>();
    IndexSync hook(nullptr, ctx);
    // The full-text index opens without a store, but report would still drop each event while
    // store_ is null.
    EXPECT_TRUE(hook.has_index());
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(fs::exists(home / ".kestrova"));
}

// A bus that keeps what it is sent.
class RecordingBus final : public core::EventBus {
  public:
    size_t emit(core::KestrovaEvent e) override {
        std::lock_guard g(mutex);
        events.push_back(std::move(e));
        return 1;
    }
    core::EventReceiver subscribe() override { return noop_.subscribe(); }
    bool is_noop() const override { return false; }

    // Public so that the test can hold it while it reads events.
    std::mutex mutex;
    std::vector<core::KestrovaEvent> events;

  private:
    core::NoopBus noop_;
};

// Behind a real bus the writing tools keep the index current through the single-file
// indexer: written files are stored, moved ones follow, deleted ones go.
TEST_F(IndexSyncTest, RealBusFeedsTheIndexer) {
    ASSERT_TRUE(core::ensure_workspace_index_dir(ws).has_value());
    auto opened = core::Store::open(core::workspace_db_path(ws).value());
    ASSERT_TRUE(opened.has_value());
    auto store = core::make_shared_store(std::move(*opened));
    {
        // The inner scope gives up the store lock before the tools run and before stored_paths
        // takes it again.
        auto guard = core::lock_store(store);
        auto stmt = guard->prepare("INSERT INTO metadata (key, value) VALUES ('project_root', ?1)");
        ASSERT_TRUE(stmt.has_value());
        ASSERT_TRUE(stmt->bind(1, std::string_view(ws.string())).has_value());
        ASSERT_TRUE(stmt->run().has_value());
    }
    auto bus = std::make_shared<RecordingBus>();
    ExecutionContext ctx(ws);
    ctx.event_bus = bus;
    const ToolExecutor exec = workspace_executor(std::move(ctx), store);

    auto stored_paths = [&] {
        std::vector<std::string> out;
        auto guard = core::lock_store(store);
        auto files = guard->all_files();
        // A lambda that returns a value cannot use ASSERT, so a failed read is recorded here and
        // value_or carries on with an empty list.
        EXPECT_TRUE(files.has_value());
        for (const auto& f : files.value_or(std::vector<core::StoredFile>{})) {
            out.push_back(f.path);
        }
        return out;
    };
    ASSERT_TRUE(exec.execute("create_file",
                             {{"path", "src/m.py"}, {"content", "def hello():\n    pass\n"}}));
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{(ws / "src/m.py").string()}));
    ASSERT_TRUE(exec.execute("move_path", {{"sources", {"src/m.py"}}, {"destination", "n.py"}}));
    // One row means the old path was dropped as well as the new one added.
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{(ws / "n.py").string()}));
    ASSERT_TRUE(exec.execute("delete", {{"paths", {"n.py"}}}));
    EXPECT_TRUE(stored_paths().empty());

    std::lock_guard g(bus->mutex);
    ASSERT_FALSE(bus->events.empty());
    // Events carry paths relative to the workspace, while the stored rows checked above hold full
    // paths.
    EXPECT_EQ(bus->events.front(),
              (core::KestrovaEvent{core::FileChanged{"src/m.py", core::ChangeKind::Added}}));
    EXPECT_EQ(bus->events.back(), (core::KestrovaEvent{core::FileRemoved{"n.py"}}));
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

}  // namespace
}  // namespace kestrova::tools::files
