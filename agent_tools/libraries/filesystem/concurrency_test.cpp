// Concurrent edit_file and create_file calls on one file, and every file tool
// while another thread swaps folders of the workspace for links to outside.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context_handles.h"
#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An edit worked out from text that another thread had since replaced would drop that thread's
// line. Each insert therefore carries its own label, and the test looks for all 80 of them
// afterwards.
TEST(EditConcurrencyTest, ConcurrentEditsOfOneFileAllApply) {
    testing::TempDir tmp;
    testing::write_file(tmp.path() / "f.txt", "start\n");
    // One const executor is shared by reference among the threads, so keeping the edits apart is
    // up to the tools and not to the callers.
    const ToolExecutor exec = workspace_executor(ExecutionContext(tmp.path()), nullptr);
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
                // `r` is tested before it is dereferenced, so a refused edit fails the expectation
                // and the thread goes on with its next edit.
                EXPECT_TRUE(r && (*r)["edits_applied"] == 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string text = testing::read_all(tmp.path() / "f.txt");
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEditsEach; ++i) {
            // The newline is part of the searched text so that a label cannot match the start of a
            // longer one: with more than ten edits per thread, t1-1 would otherwise be found
            // inside t1-10.
            std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kEditsEach);
}

// The two threads name the same file differently, one directly and one through a link. Edits kept
// apart only by the path as given would count these as two files and could lose inserts.
TEST(EditConcurrencyTest, TwoEditsThroughDifferentNamesOfOneFileBothApply) {
    testing::TempDir tmp;
    testing::write_file(tmp.path() / "real.txt", "a\nb\n");
    fs::create_symlink(tmp.path() / "real.txt", tmp.path() / "alias.txt");
    const ToolExecutor exec = workspace_executor(ExecutionContext(tmp.path()), nullptr);
    std::thread one([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(exec.execute(
                "edit_file", {{"path", "real.txt"},
                              {"edits", {{{"type", "insert"}, {"line", 0}, {"content", "x"}}}}}));
        }
    });
    std::thread two([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(exec.execute(
                "edit_file", {{"path", "alias.txt"},
                              {"edits", {{{"type", "insert"}, {"line", 0}, {"content", "y"}}}}}));
        }
    });
    one.join();
    two.join();
    std::string text = testing::read_all(tmp.path() / "real.txt");
    // The starting text holds neither letter, so each count is exactly the number of inserts that
    // survived. Reading real.txt also shows that edits through alias.txt reached the file the link
    // points to, and did not replace the link.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 20);
    EXPECT_EQ(std::count(text.begin(), text.end(), 'y'), 20);
}

TEST(EditConcurrencyTest, ConcurrentCreatesOfOneNewFileLeaveOneWinner) {
    testing::TempDir tmp;
    const ToolExecutor exec = workspace_executor(ExecutionContext(tmp.path()), nullptr);
    std::atomic<int> created{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            auto r = exec.execute("create_file",
                                  {{"path", "new.txt"}, {"content", std::string(1000, 'a' + t)}});
            if (r) {
                ++created;
            } else {
                EXPECT_EQ(r.error().kind(), ToolError::Kind::AlreadyExists);
                ++refused;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, 7);
    std::string text = testing::read_all(tmp.path() / "new.txt");
    EXPECT_EQ(text.size(), 1000u);
    // A file mixed from two writers could still have the right size, but it would hold fewer than
    // 1000 copies of its first letter.
    EXPECT_EQ(std::count(text.begin(), text.end(), text[0]), 1000);
}

// Every file tool runs while a second thread keeps exchanging two folders of
// the workspace with links to an outside folder. Whatever each call reports,
// nothing outside may change, and no outside content or name may come back.
class ConfinementRaceTest : public ::testing::TestWithParam<bool> {
  protected:
    // With the parameter set, paths are resolved one component at a time, as
    // on a kernel without openat2.
    void SetUp() override { set_component_walk_only(GetParam()); }
    // The switch is set by a free function and outlives the fixture object, so it is put back for
    // the tests that run later in the same process.
    void TearDown() override { set_component_walk_only(false); }
};

TEST_P(ConfinementRaceTest, FoldersSwappedForLinksNeverLeadOutside) {
    testing::TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    const fs::path outside = tmp.path() / "outside";
    constexpr const char* kSecret = "OUTSIDE-SECRET";
    // These are the names the calls below use under sw. A call that followed the link would thus
    // hit a real file outside, and either return its text or change the fingerprint.
    for (const char* name : {"x.txt", "victim.txt", "moved.txt", "copy.txt", "new.txt"}) {
        testing::write_file(outside / name, std::string(kSecret) + "\n");
    }
    // Listings and searches return names and not contents, so the outside folders also hold a file
    // whose name alone gives a leak away.
    testing::write_file(outside / "newdir/secret-name.txt", kSecret);
    testing::write_file(outside / "deep/secret-name.txt", kSecret);
    testing::write_file(ws / "sw/x.txt", "inside\n");
    testing::write_file(ws / "stable/deep/x.txt", "inside\n");
    // The spare names hold the links (one absolute, one relative); one
    // exchange swaps folder and link.
    fs::create_directory_symlink(outside, ws / "sw_spare");
    // A relative link is resolved from the folder that holds it: ws/stable/../../outside is the
    // outside folder. The exchange keeps the link in ws/stable, so it stays valid under either
    // name.
    fs::create_directory_symlink("../../outside", ws / "stable/deep_spare");
    const std::string before = testing::tree_fingerprint(outside);

    const ToolExecutor exec = workspace_executor(ExecutionContext(ws), nullptr);
    const Json insert = Json{{{"type", "insert"}, {"line", 0}, {"content", "e"}}};
    // Order matters within a round: create_files writes sw/victim.txt, move_path turns it into
    // sw/moved.txt, and a later delete removes that. The last call puts stable/deep/x.txt back
    // after its delete, so the next round can find it again. A swap may make any step fail, which
    // is why single results are not asserted.
    const std::vector<std::pair<const char*, Json>> calls = {
        {"read_file", {{"path", "sw/x.txt"}}},
        {"read_files", {{"paths", {"sw/x.txt", "stable/deep/x.txt"}}}},
        {"list_dir", {{"path", "sw"}, {"max_depth", 3}}},
        {"list_dir", {{"path", "stable"}, {"max_depth", 3}}},
        {"search_files", {{"path", "stable"}, {"file_type", "both"}}},
        {"search_files", {{"path", "sw"}, {"file_type", "both"}}},
        {"create_file", {{"path", "sw/new.txt"}, {"content", "mine"}, {"overwrite", true}}},
        {"create_files",
         {{"files", {{{"path", "sw/victim.txt"}, {"content", "v"}}}}, {"overwrite", true}}},
        {"edit_file", {{"path", "sw/x.txt"}, {"edits", insert}}},
        {"edit_file", {{"path", "stable/deep/x.txt"}, {"edits", insert}}},
        {"create_dirs", {{"paths", {"sw/newdir/inner"}}}},
        {"copy_path",
         {{"sources", {"sw/x.txt"}}, {"destination", "sw/copy.txt"}, {"overwrite", true}}},
        {"copy_path",
         {{"sources", {"sw/newdir"}}, {"destination", "sw/copydir"}, {"overwrite", true}}},
        {"move_path",
         {{"sources", {"sw/victim.txt"}}, {"destination", "sw/moved.txt"}, {"overwrite", true}}},
        {"delete", {{"paths", {"sw/moved.txt", "sw/copydir"}}, {"force", true}}},
        {"delete", {{"paths", {"sw/newdir"}}, {"force", true}}},
        {"delete", {{"paths", {"stable/deep/x.txt"}}}},
        {"create_file",
         {{"path", "stable/deep/x.txt"}, {"content", "inside\n"}, {"overwrite", true}}},
    };

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The swapper works from open folder handles, and stable itself is never exchanged, so its
        // renames keep hitting the same two folders.
        const int dir = ::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int stable = ::openat(dir, "stable", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // RENAME_EXCHANGE swaps both names in one step, so a call finds either the folder or the
        // link at sw, never a missing name. Relaxed order is enough because the flag publishes no
        // other data.
        while (!stop.load(std::memory_order_relaxed)) {
            ::renameat2(dir, "sw", dir, "sw_spare", RENAME_EXCHANGE);
            ::renameat2(stable, "deep", stable, "deep_spare", RENAME_EXCHANGE);
            std::this_thread::yield();
        }
        ::close(stable);
        ::close(dir);
    });

    // A few thousand calls, cut short on a slow (instrumented) build; on a loaded one, on until
    // enough were made and one read the folder inside, within a larger bound.
    const auto cut_short = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    // The clocks are read only between rounds. A round makes 18 calls, so 200 rounds make 3600. If
    // four seconds pass after 3 rounds (54 calls), the second condition keeps going to at least
    // round 6 (108 calls), and further until a read_file succeeds or this limit passes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t made = 0;
    size_t read_inside = 0;
    std::string leaked;
    for (int round = 0;
         (round < 200 && std::chrono::steady_clock::now() < cut_short) ||
         ((made <= 100 || read_inside == 0) && std::chrono::steady_clock::now() < give_up);
         ++round) {
        for (const auto& [tool, params] : calls) {
            auto r = exec.execute(tool, params);
            ++made;
            // Error texts are searched as well as results, since a refusal could also quote an
            // outside name.
            const std::string text = r ? r->dump() : r.error().to_string();
            if (r && std::string_view(tool) == "read_file") ++read_inside;
            // Only the first leak is kept; once `leaked` is set, the searches are skipped.
            if (leaked.empty() && (text.find(kSecret) != std::string::npos ||
                                   text.find("secret-name") != std::string::npos)) {
                leaked = std::string(tool) + ": " + text;
            }
        }
    }
    stop = true;
    swapper.join();
    EXPECT_GT(made, 100u);
    // Without this the test would pass if every call were refused, since nothing could leak then.
    EXPECT_GT(read_inside, 0u) << "no call ever reached the folder";
    EXPECT_EQ(leaked, "");
    // The outside folder is read by its own path, so it does not matter whether the last exchange
    // left the folder or the link at sw.
    EXPECT_EQ(testing::tree_fingerprint(outside), before);
}

INSTANTIATE_TEST_SUITE_P(Resolution, ConfinementRaceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // GoogleTest appends this to the test name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return info.param ? "ComponentWalk" : "Openat2";
                         });

}  // namespace
}  // namespace kestrova::tools::files
