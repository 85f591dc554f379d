// Flow documents written inline, and fakes of the hand-off interfaces, for the runner's tests.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent/relay_types.h"
#include "agents/agent/worn.h"
#include "agents/flows/types/definition.h"

namespace kestrova::testing {

// Both arguments are pasted as text between array brackets, so each is a comma-separated run of
// JSON objects without brackets of its own, and empty edges give []. Malformed text throws from
// the parser; a document that from_json() refuses throws runtime_error with its message.
inline agents::FlowDefinition flow_of(const std::string& nodes, const std::string& edges = "") {
    auto flow = agents::FlowDefinition::from_json(
        nlohmann::json::parse(R"({"id":"flow","name":"Flow","description":"d","nodes":[)" + nodes +
                              R"(],"edges":[)" + edges + "]}"));
    if (!flow) throw std::runtime_error(flow.error());
    return std::move(*flow);
}

// The id doubles as the name. data_extra lands inside data after the name, and node_extra after
// data, so each must begin with its own comma: a data_extra of ,"k":1 on node a gives
// "data":{"name":"a","k":1}. Nothing is escaped, so a quote in an argument breaks the JSON.
inline std::string node(const std::string& id, const std::string& type,
                        const std::string& data_extra = "", const std::string& node_extra = "") {
    return R"({"id":")" + id + R"(","type":")" + type +
           R"(","position":{"x":0,"y":0},"data":{"name":")" + id + "\"" + data_extra + "}" +
           node_extra + "}";
}

// An agent node whose settings are `config` (JSON object text) plus the provider "p".
inline std::string agent(const std::string& id, const std::string& config = "{}",
                         const std::string& data_extra = "") {
    std::string settings = config;
    // Index 1 is just past the opening brace. {"maxSteps":3} becomes
    // {"provider":"p","modelId":"m","maxSteps":3}; the comma is left out only for the exact text
    // {}, where a trailing one would not parse.
    settings.insert(1, R"("provider":"p","modelId":"m")" + std::string(config == "{}" ? "" : ","));
    return node(id, "agent", R"(,"agentConfig":)" + settings + data_extra);
}

inline std::string edge(const std::string& id, const std::string& source,
                        const std::string& target) {
    return R"({"id":")" + id + R"(","source":")" + source + R"(","target":")" + target + R"("})";
}

// Answers every turn with "relay: {last user text}", or fails; notes every request.
class FakeTurnExecutor : public agents::TurnExecutor {
  public:
    std::expected<agents::TurnReply, agents::AgentError> execute_turn(
        agents::TurnRequest request) override {
        std::lock_guard lock(mu);
        // Noted before the stop and fail checks, so refused turns are in the list too.
        requests.push_back(request);
        if (request.stop.stop_requested()) {
            return std::unexpected(agents::AgentError::other("relay turn stopped"));
        }
        if (fail) return std::unexpected(agents::AgentError::other("no model binding"));
        agents::TurnReply reply;
        // The last message is taken whatever its role, and there must be one; content that is not
        // a string is echoed as its JSON text.
        const auto& content = request.messages.back().content;
        reply.text =
            "relay: " + (content.is_string() ? content.get<std::string>() : content.dump());
        return reply;
    }
    std::mutex mu;
    std::vector<agents::TurnRequest> requests;
    bool fail = false;
};

// Both calls append under mu, which is public so that a test can hold it while reading the lists
// during a run.
class FakeMemoryWear : public agents::MemoryWear {
  public:
    [[nodiscard]] std::expected<std::string, agents::AgentError> dress(
        const std::string& name, const std::string& input) override {
        std::lock_guard lock(mu);
        dressed.emplace_back(name, input);
        return std::string("MEMORY\n\n");
    }
    void record(const std::string& name, agents::WornCall call) override {
        std::lock_guard lock(mu);
        recorded.emplace_back(name, std::move(call));
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> dressed;
    std::vector<std::pair<std::string, agents::WornCall>> recorded;
};

}  // namespace kestrova::testing
