// The graph questions a flow runner asks while it builds one run, and the run's initial
// payloads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/flows/types/definition.h"
#include "agents/flows/types/graph.h"
#include "agents/types/agent.h"

namespace kestrova::agents {

// Borrows the document, which must outlive it.
class ContextResolver {
  public:
    explicit ContextResolver(const FlowDefinition& definition);

    // The id of the first trigger node in document order, if any.
    const std::optional<std::string>& trigger_id() const { return trigger_id_; }

    // The nodes the top linear pipeline runs, in order.
    std::vector<const FlowNode*> root_nodes() const;
    // The steps of a container: its chained agents, else its numbered child handles, else the
    // nodes whose parentId names it.
    std::vector<const FlowNode*> resolve_chain_children(const FlowNode& node) const;
    std::vector<const FlowNode*> resolve_children(const FlowNode& node) const;

    // The run's input under "_input" (only with pictures) and under the trigger's id, then each
    // image input node's declared pictures under its id.
    std::map<std::string, AgentPayload> build_initial_payloads(const AgentInput& input) const;

  private:
    // Built at the first child query: a document of many containers is then indexed once for
    // the whole build instead of once per container.
    const GraphIndex& index() const;

    const FlowDefinition& definition_;
    std::optional<std::string> trigger_id_;
    mutable std::once_flag index_once_;
    mutable std::unique_ptr<GraphIndex> index_;
};

}  // namespace kestrova::agents
