// The state every pipeline kind embeds, the operations that open a run, close it and report a
// pipeline-level failure, and the builder base every kind derives from.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent/base.h"
#include "agents/callbacks/callback_manager.h"
#include "agents/pipelines/base.h"
#include "agents/pipelines/node.h"
#include "agents/pipelines/pipeline.h"
#include "agents/pipelines/pipeline_common.h"
#include "agents/pipelines/pipeline_logger.h"

namespace kestrova::agents {

struct PipelineBase {
    NodeId id;  // a fresh UUID v4; the builders put the flow node's id in its place
    std::string name;
    std::string description;
    std::vector<NodeEntry> nodes;
    CallbackManager callbacks;  // a new manager; the runner gives every pipeline the run's one
    std::map<std::string, AgentPayload> initial_context;
    // The run's stop source, when one is attached: the user's stop requests it, and so does a
    // failing parallel branch, which ends the whole run.
    std::stop_source cancel{std::nostopstate};
    bool verbose = false;  // print the console trace

    PipelineBase(std::string_view name, std::string_view description);

    // Replaces the initial context with one text-only payload per entry.
    PipelineBase& set_initial_context(std::map<std::string, std::string> texts);

    // The stop a run of the pipeline goes by: the token handed to execute, or, when none was,
    // the attached source's. It is checked before each step and handed to every node.
    std::stop_token run_stop(std::stop_token given) const {
        if (given.stop_possible() || !cancel.stop_possible()) return given;
        return cancel.get_token();
    }

    // Prints the header when verbose, emits PipelineStart (node type = the kind label) and makes
    // the run, its context seeded with "input" and the initial context. A copied payload whose
    // text is empty takes the run's input text.
    PipelineRun setup_run(std::string_view label, std::string_view input,
                          std::optional<ExtraItem> header_extra) const;

    // Marks the run Completed with the output, emits PipelineCompleted (with the payload when
    // given) and prints the footer when verbose.
    void finalize_run(const std::optional<AgentPayload>& payload, PipelineRun& run,
                      std::string_view output, std::string_view node_type,
                      std::optional<ExtraItem> footer_extra) const;

    // Emits PipelineError for this pipeline; changes nothing in the run.
    void emit_error(std::string_view error, std::string_view node_type) const;

    // Closes a run that a failed step has already marked Failed: PipelineError, then the footer
    // when verbose.
    void close_failed_run(const PipelineRun& run, std::string_view error,
                          std::string_view node_type, std::optional<ExtraItem> footer_extra) const;
};

// What every pipeline kind has besides its own way of running: the state above, the names the
// interface gives out, the setters and the three ways to append a step. `Derived` is the kind;
// each setter returns it so calls chain. Nothing is checked: empty or repeated keys are stored
// as given.
template <class Derived>
class PipelineBuilder : public BasePipeline {
  public:
    PipelineBuilder(std::string_view name, std::string_view description)
        : base_(name, description) {}

    const NodeId& id() const override { return base_.id; }
    const std::string& name() const override { return base_.name; }
    const std::string& description() const override { return base_.description; }

    PipelineBase& base() { return base_; }
    const PipelineBase& base() const { return base_; }
    std::vector<NodeEntry>& steps() { return base_.nodes; }

    Derived& set_id(std::string_view id) {
        base_.id = NodeId(std::string(id));
        return self();
    }

    Derived& set_cancel(std::stop_source cancel) {
        base_.cancel = std::move(cancel);
        return self();
    }

    Derived& set_initial_context(std::map<std::string, std::string> texts) {
        base_.set_initial_context(std::move(texts));
        return self();
    }

    // An agent reading the previous output, its output stored under the agent's name.
    Derived& add_agent(std::shared_ptr<BaseAgent> agent) {
        return add_node(std::make_shared<AgentNode>(std::move(agent)));
    }

    // An agent reading the given keys, its output stored under `writes`.
    Derived& add_agent_with(std::shared_ptr<BaseAgent> agent, std::span<const std::string> reads,
                            std::string_view writes) {
        base_.nodes.push_back(NodeEntry{std::vector<std::string>(reads.begin(), reads.end()),
                                        std::string(writes),
                                        std::make_shared<AgentNode>(std::move(agent))});
        return self();
    }

    // Any node (an agent or a nested pipeline) reading the previous output, its output stored
    // under the node's name.
    Derived& add_node(std::shared_ptr<PipelineNode> node) {
        std::string writes = node->name();
        base_.nodes.push_back(NodeEntry{{}, std::move(writes), std::move(node)});
        return self();
    }

  protected:
    PipelineBase base_;

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace kestrova::agents
