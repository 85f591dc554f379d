#pragma once

// The cloud agent memory of one flow run: before an agent runs, the service says which of the
// agent's memories bear on the input (a block of text the agent wears in its system prompt);
// each finished run of the agent is kept here; after the flow run, each agent's calls go to the
// service in one request that consolidates them ("sleep").

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent/worn.h"
#include "agents/types/id.h"

namespace kestrova::relay {

using Json = nlohmann::json;

inline constexpr std::chrono::milliseconds kDressTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kSleepTimeout = std::chrono::seconds(900);

// One agent's use of the memory during the run.
struct Worn {
    std::vector<agents::WornCall> calls;
    std::vector<std::string> recalled;  // memory ids, each once, in the order first reported

    bool operator==(const Worn&) const = default;
};

// POSTs `body` to the cloud API base joined with `path`, with the bearer token, and gives the
// answer's JSON. Every failure is a text fit to show: unreachable, refused (with the service's
// reason) or garbage.
[[nodiscard]] std::expected<Json, std::string> post(std::chrono::milliseconds timeout,
                                                    const std::string& token, std::string_view path,
                                                    const Json& body);

// "/api/v1/memory/agents/{name}/dress" and ".../sleep/run", the name one path segment.
std::string dress_path(std::string_view agent_name);
std::string sleep_path(std::string_view agent_name);

class OrganMemory final : public agents::MemoryWear {
  public:
    OrganMemory(std::string token, agents::RunId run_id, std::optional<std::string> project_path);

    // The block for this input; the recalled ids are kept for the sleep. A failure leaves
    // nothing changed.
    [[nodiscard]] std::expected<std::string, agents::AgentError> dress(
        const std::string& name, const std::string& input) override;
    void record(const std::string& name, agents::WornCall call) override;

    // Some agent recorded at least one call.
    bool has_calls() const;
    // One sleep request per agent with calls, one after the other, in the order the agents
    // first used the memory; one report line each. Blocks (up to 900 s per request).
    std::vector<std::string> sleep(const Json& sleep_model) const;

    // A copy of the worn list, in first-use order.
    std::vector<std::pair<std::string, Worn>> worn() const;

  private:
    Worn& entry(const std::string& name);  // under mu_

    std::string token_;
    agents::RunId run_id_;
    std::optional<std::string> project_path_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Worn>> worn_;
};

}  // namespace kestrova::relay
