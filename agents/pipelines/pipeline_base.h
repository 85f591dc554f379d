// The state every pipeline kind embeds, and the operations that open a run, close it and report
// a pipeline-level failure.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/callbacks/callback_manager.h"
#include "agents/pipelines/pipeline_common.h"
#include "agents/pipelines/pipeline_logger/pipeline_logger.h"
#include "agents/pipelines/types/pipeline.h"

namespace kestrova_agents::pipelines::pipeline_base {

using kestrova_agents::callbacks::callback_manager::CallbackManager;
using kestrova_agents::pipelines::pipeline_common::NodeEntry;
using kestrova_agents::pipelines::pipeline_logger::ExtraItem;
using kestrova_agents::types::agent::AgentPayload;
using kestrova_agents::types::pipeline::PipelineRun;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct PipelineBase {
    std::string id;  // a fresh UUID v4; the builders put the flow node's id in its place
    std::string name;
    std::string description;
    std::vector<NodeEntry> nodes;
    CallbackManager callbacks;  // a new manager; the runner gives every pipeline the run's one
    std::map<std::string, AgentPayload> initial_context;
    CancelFlag cancel;     // the run's cancel flag, when one is attached
    bool verbose = false;  // print the console trace

    PipelineBase(std::string_view name, std::string_view description);

    // Replaces the initial context with one text-only payload per entry.
    PipelineBase& set_initial_context(std::map<std::string, std::string> texts);

    bool is_cancelled() const { return cancel && cancel->load(); }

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
};

}  // namespace kestrova_agents::pipelines::pipeline_base
