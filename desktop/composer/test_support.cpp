/*
 * Records what commands send to the page and lets a test thread wait for it, with one mutex
 * guarding the message lists. A run goes through in order: start() writes a fresh channel into the
 * body and calls the command, deliver_channel() files what arrives under that channel, and
 * messages_at_end() blocks for the closing message, then copies the list. The flow documents for
 * such runs are built by agent_node() and chain_flow().
 */
#include "desktop/composer/test_support.h"

#include <fstream>
#include <thread>

#include "desktop/composer/composer.h"

namespace kestrova::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

bool Page::deliver_channel(uint64_t id, std::string text) {
    std::lock_guard lock(mu_);
    messages_[id].push_back(json::parse(text));
    // Wakes all waiters, since each may be waiting on another channel or predicate.
    cv_.notify_all();
    return true;
}

std::vector<json> Page::messages(uint64_t id) {
    std::lock_guard lock(mu_);
    return messages_[id];
}

size_t Page::total() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& [id, list] : messages_) n += list.size();
    return n;
}

bool Page::wait_for(uint64_t id, const std::function<bool(const json&)>& pred,
                    std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The whole list is scanned again at each wake-up, so a message that came before the call
    // counts too. `pred` runs with mu_ held and must not call back into Page, which would
    // deadlock.
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& m : messages_[id])
            if (pred(m)) return true;
        return false;
    });
}

bool Page::wait_end(uint64_t id) {
    return wait_for(
        id, [](const json& m) { return m["type"] == "RunResult" || m["type"] == "RunError"; });
}

json agent_node(const std::string& id, const std::string& name, json config) {
    return json{{"id", id},
                {"type", "agent"},
                {"position", {{"x", 0}, {"y", 0}}},
                {"data", {{"name", name}, {"agentConfig", std::move(config)}}}};
}

// Agents "a" and "b" give the edges "trigger-a" and "a-b"; no agents give a lone trigger and an
// empty edge list.
json chain_flow(const std::string& flow_id, std::vector<json> agents,
                const std::string& description) {
    json nodes = json::array({json{{"id", "trigger"},
                                   {"type", "message_trigger"},
                                   {"position", {{"x", 0}, {"y", 0}}},
                                   {"data", {{"name", "Message"}}}}});
    json edges = json::array();
    std::string previous = "trigger";
    for (auto& agent : agents) {
        // Copied out before the node is moved into the list below.
        const std::string id = agent["id"];
        edges.push_back(json{{"id", previous + "-" + id}, {"source", previous}, {"target", id}});
        previous = id;
        nodes.push_back(std::move(agent));
    }
    return json{{"id", flow_id},
                {"name", "Flow"},
                {"description", description},
                {"nodes", std::move(nodes)},
                {"edges", std::move(edges)}};
}

TempHome::TempHome(const std::string& prefix)
    : home(prefix), root(home.path()), project(root / "project") {
    fs::create_directories(project);
    std::ofstream(project / "notes.txt", std::ios::binary) << "the notes say: blue\n";
}

void InvokeTest::TearDown() {
    // Gives up after 2000 polls of 5 ms, about ten seconds, without failing the test.
    for (int i = 0; i < 2000 && state_->composer->runs->size() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

Answer InvokeTest::call(const std::string& command, json body) {
    platform::shell::Invocation inv;
    inv.command = command;
    inv.body.json = std::move(body);
    inv.page = page_;
    inv.window_label = "main";
    return ::kestrova::desktop::call_and_wait(handler_, std::move(inv));
}

std::pair<uint64_t, Answer> InvokeTest::start(json body) {
    const uint64_t channel = next_channel_++;
    // The first run gets "kestrova-channel:1"; an onEvent already in the body is overwritten.
    body["onEvent"] = "kestrova-channel:" + std::to_string(channel);
    return {channel, call("composer_start_flow_run", std::move(body))};
}

std::vector<json> InvokeTest::messages_at_end(uint64_t channel) {
    // A timeout marks the test failed but still returns the messages that did arrive.
    EXPECT_TRUE(page_->wait_end(channel));
    return page_->messages(channel);
}

void InvokeTest::wait_runs_gone() {
    for (int i = 0; i < 2000 && state_->composer->runs->size() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state_->composer->runs->size(), 0u);
}

}  // namespace kestrova::desktop
