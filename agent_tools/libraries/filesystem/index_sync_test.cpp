#include "agent_tools/libraries/filesystem/index_sync.h"

#include <stdlib.h>

#include <mutex>

#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families/families.h"
#include "core/store/log.h"
#include "testing/tool_workspace.h"

namespace kestrova_agent_tools::libraries::filesystem::index_sync {
namespace {

namespace fs = std::filesystem;
namespace log = kestrova_core::store::log;
using executor::dispatcher::ToolExecutor;
using Json = nlohmann::json;
using testing::TempDir;
using testing::write_file;

// A bus that is not the no-op one (it drops events all the same).
class RealBus final : public kestrova_core::core::bus::EventBus {
  public:
    size_t emit(kestrova_core::core::events::KestrovaEvent) override { return 0; }
    kestrova_core::core::bus::EventReceiver subscribe() override { return noop_.subscribe(); }
    bool is_noop() const override { return false; }

  private:
    kestrova_core::core::bus::NoopBus noop_;
};

// Points HOME at a folder of the test and collects the warnings logged meanwhile.
class IndexSyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("HOME");
        saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
        home = tmp.path() / "home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        auto sink = std::make_shared<const log::Sink>([this](const log::Event& e) {
            std::lock_guard g(mutex_);
            if (e.level == log::Level::Warn) warnings.push_back(e.message);
        });
        log::set_sink(sink);
        ws = tmp.path() / "ws";
        write_file(ws / "a.txt", "a");
    }
    void TearDown() override {
        log::set_sink(nullptr);
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    void run_writes(const ToolExecutor& exec) {
        ASSERT_TRUE(exec.execute("create_file", {{"path", "b.txt"}, {"content", "b"}}));
        ASSERT_TRUE(exec.execute("edit_file", {{"path", "b.txt"}, {"edits", Json::array()}}));
        ASSERT_TRUE(exec.execute("move_path", {{"sources", {"b.txt"}}, {"destination", "c.txt"}}));
        ASSERT_TRUE(exec.execute("delete", {{"paths", {"c.txt"}}}));
    }

    TempDir tmp;
    fs::path home, ws;
    std::vector<std::string> warnings;

  private:
    std::mutex mutex_;
    std::optional<std::string> saved_home_;
};

TEST_F(IndexSyncTest, NoopBusOpensNothing) {
    executor::context::ExecutionContext ctx(ws);
    IndexSync hook(nullptr, ctx);
    EXPECT_FALSE(hook.has_index());
    hook.file_written(ctx, ws / "a.txt");
    hook.path_removed(ctx, ws / "a.txt", false);
    run_writes(families::workspace_executor(executor::context::ExecutionContext(ws), nullptr));
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(fs::is_empty(home)) << "no index folder may appear under the no-op bus";
}

TEST_F(IndexSyncTest, RealBusWithAnUnopenableIndexWarnsOncePerCall) {
    write_file(home / ".kestrova", "a file where the per-user folder should be");
    executor::context::ExecutionContext ctx(ws);
    ctx.event_bus = std::make_shared<RealBus>();
    const ToolExecutor exec = families::workspace_executor(std::move(ctx), nullptr);
    run_writes(exec);
    ASSERT_EQ(warnings.size(), 4u);  // one per writing call
    const std::string head = "index sync: cannot open workspace index for " + ws.string() + ": ";
    for (const auto& w : warnings) EXPECT_EQ(w.rfind(head, 0), 0u) << w;
    // copy_path makes no hook at all.
    ASSERT_TRUE(exec.execute("copy_path", {{"sources", {"a.txt"}}, {"destination", "d.txt"}}));
    EXPECT_EQ(warnings.size(), 4u);
}

TEST_F(IndexSyncTest, RealBusOpensTheWorkspaceIndex) {
    executor::context::ExecutionContext ctx(ws);
    ctx.event_bus = std::make_shared<RealBus>();
    IndexSync hook(nullptr, ctx);
    EXPECT_TRUE(hook.has_index());
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(fs::exists(home / ".kestrova"));
}

}  // namespace
}  // namespace kestrova_agent_tools::libraries::filesystem::index_sync
