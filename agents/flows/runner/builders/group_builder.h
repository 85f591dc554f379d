// The one preparation of every group of a flow (the flow's top pipeline included), and the
// feedback loops and parallel pipelines: groups whose members are agents only.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "agents/error.h"
#include "agents/flows/runner/builders/build_context.h"
#include "agents/flows/types/node.h"
#include "agents/pipelines/feedback_loop.h"
#include "agents/pipelines/parallel.h"
#include "platform/result.h"

namespace kestrova::agents {

// Who a group is: the pipeline's id, name and description, and whether every run of it gets
// the flow's trigger key.
struct GroupHead {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    bool seeds_trigger = false;
};

// A pipeline of the kind `Group` with the head's id, name and description, the run's callbacks
// and verbosity and, when the head asks, the flow's trigger id with the empty text (so the key
// is present in every run of the group; nothing when the flow has no trigger); then each member
// placed in order by `place(group, member)`, the first refusal ending the build. It gets no
// cancel flag here: the step that nests it adds one.
template <class Group, class Place>
[[nodiscard]] std::expected<std::shared_ptr<Group>, AgentError> prepare_group(
    const BuildContext& context, const GroupHead& head, const std::vector<const FlowNode*>& members,
    Place&& place) {
    auto group = std::make_shared<Group>(head.name, head.description);
    group->set_id(head.id);
    group->base().verbose = context.verbose;
    group->base().callbacks = context.callbacks;
    if (head.seeds_trigger) {
        if (const auto& trigger = context.resolver.trigger_id()) {
            group->set_initial_context({{*trigger, ""}});
        }
    }
    for (const FlowNode* member : members) {
        auto placed = place(*group, *member);
        KESTROVA_FORWARD_ERROR(placed);
    }
    return group;
}

class FeedbackLoopBuilder {
  public:
    // Its members are the node's chain children, each of which must be an agent node
    // ("FeedbackLoop '{loop}' child '{child}' must be an agent").
    [[nodiscard]] static std::expected<std::shared_ptr<FeedbackLoop>, AgentError> build(
        const BuildContext& context, const FlowNode& node);
};

class ParallelBuilder {
  public:
    // Its members are the node's chain children, each of which must be an agent node
    // ("ParallelPipeline '{group}' child '{child}' must be an agent").
    [[nodiscard]] static std::expected<std::shared_ptr<ParallelPipeline>, AgentError> build(
        const BuildContext& context, const FlowNode& node);
};

}  // namespace kestrova::agents
