// Concurrent edit_file and create_file calls on one file.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/test_support.h"

namespace kestrova_agent_tools::libraries::filesystem {
namespace {

namespace fs = std::filesystem;
using executor::dispatcher::ToolExecutor;
using Json = nlohmann::json;
using testing::TempDir;

TEST(EditConcurrencyTest, ConcurrentEditsOfOneFileAllApply) {
    TempDir tmp;
    testing::write_file(tmp.path() / "f.txt", "start\n");
    const ToolExecutor exec(executor::context::ExecutionContext(tmp.path()), nullptr);
    constexpr int kThreads = 8;
    constexpr int kEditsEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEditsEach; ++i) {
                std::string line = "t" + std::to_string(t) + "-" + std::to_string(i);
                auto r = exec.execute(
                    "edit_file",
                    {{"path", "f.txt"},
                     {"edits", {{{"type", "insert"}, {"line", 0}, {"content", line}}}}});
                EXPECT_TRUE(r && (*r)["edits_applied"] == 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string text = testing::read_all(tmp.path() / "f.txt");
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEditsEach; ++i) {
            std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kEditsEach);
}

TEST(EditConcurrencyTest, TwoEditsThroughDifferentNamesOfOneFileBothApply) {
    TempDir tmp;
    testing::write_file(tmp.path() / "real.txt", "a\nb\n");
    fs::create_symlink(tmp.path() / "real.txt", tmp.path() / "alias.txt");
    const ToolExecutor exec(executor::context::ExecutionContext(tmp.path()), nullptr);
    std::thread one([&] {
        for (int i = 0; i < 20; ++i) {
            exec.execute("edit_file",
                         {{"path", "real.txt"},
                          {"edits", {{{"type", "insert"}, {"line", 0}, {"content", "x"}}}}});
        }
    });
    std::thread two([&] {
        for (int i = 0; i < 20; ++i) {
            exec.execute("edit_file",
                         {{"path", "alias.txt"},
                          {"edits", {{{"type", "insert"}, {"line", 0}, {"content", "y"}}}}});
        }
    });
    one.join();
    two.join();
    std::string text = testing::read_all(tmp.path() / "real.txt");
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 20);
    EXPECT_EQ(std::count(text.begin(), text.end(), 'y'), 20);
}

TEST(EditConcurrencyTest, ConcurrentCreatesOfOneNewFileLeaveOneWinner) {
    TempDir tmp;
    const ToolExecutor exec(executor::context::ExecutionContext(tmp.path()), nullptr);
    std::atomic<int> created{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto r = exec.execute("create_file",
                                  {{"path", "new.txt"}, {"content", std::string(1000, 'a' + t)}});
            if (r) {
                ++created;
            } else {
                EXPECT_EQ(r.error().kind(), core::error::ToolError::Kind::AlreadyExists);
                ++refused;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, 7);
    std::string text = testing::read_all(tmp.path() / "new.txt");
    EXPECT_EQ(text.size(), 1000u);
    EXPECT_EQ(std::count(text.begin(), text.end(), text[0]), 1000);
}

}  // namespace
}  // namespace kestrova_agent_tools::libraries::filesystem
