/*
 * Builds the runnable agent for one agent node in stages: the settings become an agent config, the
 * config becomes a relay or a local agent, and that agent may then be wrapped to wear a memory.
 * The context's turn executor decides between the two kinds, and both take their history from the
 * same helper. A failure at a stage returns an error naming the node, and no partly built agent is
 * handed out.
 */
#include "agents/flows/runner/builders/agent_builder.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/agent/agent.h"
#include "agents/agent/relay_agent.h"
#include "platform/text.h"

namespace kestrova::agents {

std::optional<SharedHistory> AgentBuilder::conversation(const BuildContext& context,
                                                        const FlowNode& node) {
    const auto& settings = node.data.agent_config;
    if (!settings || !settings->conversation_memory) return std::nullopt;
    // Keyed by node id, so building the same node again within these conversations continues one
    // history, while two nodes stay apart.
    if (context.conversations) return context.conversations->history_for(node.id);
    return std::make_shared<History>();
}

namespace {

// Sorted so the error text does not depend on registration order: read_file registered before
// list_dir still reads "list_dir, read_file".
std::string available_tools(const sdk::ToolsManager& tools) {
    std::vector<std::string> ids;
    for (const auto& tool : tools.list()) ids.emplace_back(tool->id());
    if (ids.empty()) return "(none)";
    std::sort(ids.begin(), ids.end());
    return fmt::format("{}", fmt::join(ids, ", "));
}

}  // namespace

std::expected<std::shared_ptr<BaseAgent>, AgentError> AgentBuilder::build(
    const BuildContext& context, const FlowNode& node) {
    const auto& settings = node.data.agent_config;
    if (!settings)
        return std::unexpected(
            AgentError::other(fmt::format("Agent node '{}' missing agentConfig", node.id)));
    auto config = settings->to_agent_config(node.id, node.data.name, node.data.description);

    std::shared_ptr<BaseAgent> agent;
    if (context.turn_executor) {
        std::string pick;
        // A model that is present but empty counts as none, and the provider stands in for it.
        // With both empty there is nothing to pick, so the build is refused.
        if (settings->model && !settings->model->empty()) {
            pick = *settings->model;
        } else if (!settings->provider.empty()) {
            pick = settings->provider;
        } else {
            return std::unexpected(AgentError::other(
                fmt::format("Agent node '{}' has no model for relay execution", node.id)));
        }
        // The node's tools are not checked against `context.tools` on this branch, so a relay
        // agent may name ids the run does not hold.
        auto relay = std::make_shared<RelayAgent>(std::move(config), std::move(pick),
                                                  context.turn_executor, context.callbacks);
        if (auto history = conversation(context, node))
            relay->with_conversation(std::move(*history));
        agent = std::move(relay);
    } else {
        sdk::ToolsManager registry;
        if (!settings->tools.empty()) {
            // One missing id refuses the whole node. An id declared twice is also reported twice,
            // as in "grep, grep".
            auto [selected, missing] = context.tools.select(ToolEntry::ids(settings->tools));
            if (!missing.empty()) {
                return std::unexpected(AgentError::other(fmt::format(
                    "Agent node '{}' declares tool(s) this run cannot provide: {}. Available: {}",
                    node.id, fmt::join(missing, ", "), available_tools(context.tools))));
            }
            registry = std::move(selected);
            // Settings are applied after the move because they belong on this agent's registry;
            // the run's own manager is const here.
            for (const auto& entry : settings->tools) {
                if (entry.config) registry.set_tool_config(entry.id, *entry.config);
            }
        }
        auto local = std::make_shared<Agent>(std::move(config), context.providers,
                                             std::move(registry), context.callbacks);
        if (auto history = conversation(context, node))
            local->with_conversation(std::move(*history));
        agent = std::move(local);
    }

    if (settings->memory_agent) {
        // This view points into the node's settings, hence the string copy given to the wrapper. A
        // name of blanks only trims to empty and leaves the agent unwrapped.
        std::string_view wearing = platform::text::trim_unicode(*settings->memory_agent);
        if (!wearing.empty()) {
            if (!context.memory_wear) {
                return std::unexpected(AgentError::other(
                    fmt::format("Agent node '{}' wears a memory, but this run was given no way to "
                                "reach it — take the memory off "
                                "the agent, or run it where its memory is reachable",
                                node.data.name)));
            }
            agent = std::make_shared<WornAgent>(std::move(agent), std::string(wearing),
                                                context.memory_wear, context.callbacks);
        }
    }
    return agent;
}

}  // namespace kestrova::agents
