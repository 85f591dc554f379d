// Running one step of a linear pipeline or a feedback loop, resolving what a step reads, and
// recording a finished step (a parallel branch's too).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents/callbacks/callback_manager.h"
#include "agents/pipelines/pipeline.h"
#include "agents/pipelines/pipeline_common.h"
#include "agents/types/agent.h"

namespace kestrova::agents {

// What a step reads.
struct ResolvedInput {
    std::vector<std::string> keys;  // the step's reads, or the single "_prev"
    std::string text;
    std::vector<ImageRef> images;
};

// Fills the node's prompt placeholders from the context (handing a changed prompt to the node)
// and resolves the step's input: the read keys' text (the current text when that is empty) and
// their pictures, or, for a step without reads, the current text and the pictures of "_input".
ResolvedInput resolve_input(const NodeEntry& step, std::string_view current_text,
                            const PipelineContext& context);

// The record of a step about to run: its node, the keys it read (or "_prev"), its key, its input
// text and its place. The duration and the outcome are filled in once it has run.
PipelineStep step_record(const NodeEntry& step, ResolvedInput resolved, std::uint32_t index);

// Stores a finished step's outcome in the run and reports it: on success PipelineStepDone, the
// payload under the step's key and under the node's id, and the record Completed with the
// output; on failure PipelineStepError and the record Failed with the error text. Appends the
// record either way and gives back the appended one; the run's own status is left to the caller.
const PipelineStep& record_step(PipelineRun& run, const CallbackManager& callbacks,
                                PipelineStep record, std::expected<AgentResult, AgentError> result);

// How a step failed.
struct StepFailure {
    std::string error;     // the error text, already reported
    bool stopped = false;  // the run was stopped during the step: nothing was reported for it
};

// Runs one step: PipelineStepStart, input resolution, the node (with `stop`), then
// PipelineStepDone (outputs stored under the step's key and the node's id; a non-empty output
// becomes the current text) or PipelineStepError (the run marked Failed). Appends the step
// record either way. Gives the result's stop mark, or the failure. A step whose node ends as
// cancelled because `stop` was requested reports nothing and records nothing: the run it
// belongs to ends there as cancelled.
[[nodiscard]] std::expected<bool, StepFailure> execute_step(
    std::string_view label, const NodeEntry& step, PipelineRun& run, std::string& current_text,
    const CallbackManager& callbacks, std::uint32_t index, bool verbose, std::stop_token stop = {});

}  // namespace kestrova::agents
