// The state every pipeline kind embeds, and the operations that open a run, close it and report
// a pipeline-level failure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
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
using kestrova_agents::types::id::NodeId;
using kestrova_agents::types::pipeline::PipelineRun;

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
};

}  // namespace kestrova_agents::pipelines::pipeline_base
