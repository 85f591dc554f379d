#pragma once

// What the composer's tests share: the page as a recorder of channel messages, flow documents
// built from agent nodes, a temporary HOME with a fixture project, and a fixture that calls
// commands through the program's invoke handler as the page's calls arrive.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands.h"
#include "desktop/test_support.h"
#include "platform/shell/ipc.h"
#include "testing/scratch_home.h"

namespace kestrova::desktop {

// The page: every channel message it receives, by channel.
class Page : public platform::shell::ChannelTarget {
  public:
    bool deliver_channel(uint64_t id, std::string text) override;
    std::vector<nlohmann::json> messages(uint64_t id);
    size_t total();
    // Waits until the channel holds a message that satisfies `pred`.
    bool wait_for(uint64_t id, const std::function<bool(const nlohmann::json&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits for the run's last message (its result or its error).
    bool wait_end(uint64_t id);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint64_t, std::vector<nlohmann::json>> messages_;
};

nlohmann::json agent_node(const std::string& id, const std::string& name, nlohmann::json config);

// Message trigger → agents in the order given.
nlohmann::json chain_flow(const std::string& flow_id, std::vector<nlohmann::json> agents,
                          const std::string& description = "test flow");

// A scratch home named after `prefix` (HOME while it lives), with a project folder holding
// "notes.txt".
struct TempHome {
    explicit TempHome(const std::string& prefix);

    testing::ScratchHome home;
    std::filesystem::path root, project;
};

// Commands called through the program's invoke handler over a temporary HOME.
class InvokeTest : public ::testing::Test {
  protected:
    explicit InvokeTest(const std::string& prefix) : home_(prefix) {}

    // Runs still in flight finish before the folder goes.
    void TearDown() override;

    Answer call(const std::string& command, nlohmann::json body);
    // Starts a run on a new channel; gives the channel and the answer.
    std::pair<uint64_t, Answer> start(nlohmann::json body);
    // The run's messages once it has ended.
    std::vector<nlohmann::json> messages_at_end(uint64_t channel);
    // Waits until no run is left in the table, and checks that none is.
    void wait_runs_gone();

    TempHome home_;
    const std::filesystem::path& root_ = home_.root;
    const std::filesystem::path& project_ = home_.project;
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    platform::shell::InvokeHandler handler_ = invoke_handler(state_);
    std::shared_ptr<Page> page_ = std::make_shared<Page>();
    std::atomic<uint64_t> next_channel_{1};
};

}  // namespace kestrova::desktop
