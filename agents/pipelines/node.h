// One step of a pipeline: an agent, or a whole nested pipeline, behind one interface.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agents/agent/base.h"
#include "agents/error.h"
#include "agents/pipelines/base.h"
#include "agents/types/agent.h"

namespace kestrova::agents {

// Held through std::shared_ptr; one node may be called from several threads at once (the same
// step handle goes to every parallel branch that runs it), so implementations keep no
// unsynchronised state of their own.
class PipelineNode {
  public:
    virtual ~PipelineNode() = default;

    // An agent step is the node its agent stands for; a nested pipeline is its own node.
    virtual NodeId id() const = 0;
    virtual const std::string& name() const = 0;

    // Runs the node on a text; blocks until it has a result. `stop` is the run's (or the
    // parallel branch's) stop, handed on to the agent or the nested pipeline.
    [[nodiscard]] virtual std::expected<AgentResult, AgentError> process(
        std::string_view text, std::stop_token stop = {}) = 0;
    // Runs the node on a full input; by default on its text alone.
    [[nodiscard]] virtual std::expected<AgentResult, AgentError> process_input(
        const AgentInput& input, std::stop_token stop = {}) {
        return process(input.text, std::move(stop));
    }
    // The prompt whose {key} placeholders a step fills; none by default.
    virtual std::optional<std::string> system_prompt() const { return std::nullopt; }
    virtual void set_runtime_system_prompt(std::string /*prompt*/) {}
    virtual void clear_memory() {}
};

// An agent as a step.
class AgentNode final : public PipelineNode {
  public:
    explicit AgentNode(std::shared_ptr<BaseAgent> agent) : agent_(std::move(agent)) {}

    NodeId id() const override { return node_of(agent_->id()); }
    const std::string& name() const override { return agent_->name(); }
    [[nodiscard]] std::expected<AgentResult, AgentError> process(
        std::string_view text, std::stop_token stop = {}) override;
    [[nodiscard]] std::expected<AgentResult, AgentError> process_input(
        const AgentInput& input, std::stop_token stop = {}) override;
    // The configured prompt, or none when it is empty.
    std::optional<std::string> system_prompt() const override;
    void set_runtime_system_prompt(std::string prompt) override;
    void clear_memory() override;

    const std::shared_ptr<BaseAgent>& agent() const { return agent_; }

  private:
    std::shared_ptr<BaseAgent> agent_;
};

// A nested pipeline as a step. A nested run that ended Failed is still a result whose text is
// the failure text; only an error of execute itself (a cancelled run) fails the step.
class PipelineAsNode final : public PipelineNode {
  public:
    explicit PipelineAsNode(std::shared_ptr<const BasePipeline> pipeline)
        : pipeline_(std::move(pipeline)) {}

    NodeId id() const override { return pipeline_->id(); }
    const std::string& name() const override { return pipeline_->name(); }
    [[nodiscard]] std::expected<AgentResult, AgentError> process(
        std::string_view text, std::stop_token stop = {}) override;

    const std::shared_ptr<const BasePipeline>& pipeline() const { return pipeline_; }

  private:
    std::shared_ptr<const BasePipeline> pipeline_;
};

}  // namespace kestrova::agents
