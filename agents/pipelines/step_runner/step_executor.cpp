/*
 * Runs a single step and does all its bookkeeping in one function: input resolution, the timed
 * node call, then either a failure path or a success path that logs, emits an event and updates
 * the run. The run's context carries payloads between steps, and the caller's current text carries
 * the latest output that wasn't empty. Both paths append a record, while a step cut short by a
 * stop request leaves before either of them.
 */
#include "agents/pipelines/step_runner/step_executor.h"

#include <chrono>

#include "agents/callbacks/callback_events.h"
#include "agents/pipelines/pipeline_logger/pipeline_logger.h"
#include "agents/pipelines/step_runner/template_resolver.h"

namespace kestrova_agents::pipelines::step_runner::step_executor {

using kestrova_agents::callbacks::callback_events::CallbackEvent;
using kestrova_agents::types::agent::AgentInput;
using kestrova_agents::types::id::NodeId;
using kestrova_agents::types::pipeline::PipelineStatus;
using kestrova_agents::types::pipeline::PipelineStep;
namespace logger = kestrova_agents::pipelines::pipeline_logger;

namespace {

// The steady clock doesn't go backwards, so the difference can't be negative and the cast to
// unsigned keeps its value. Fractions are dropped: 15.9 ms gives 15.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Two things come out of this: the returned input, and possibly a new runtime prompt set on the
// node as a side effect. The prompt is resolved first, but the input doesn't depend on it.
ResolvedInput resolve_input(const NodeEntry& step, std::string_view current_text,
                            const PipelineContext& context) {
    // Placeholders take the context's current values every time the step runs.
    if (auto prompt = step.node->system_prompt()) {
        std::string resolved = template_resolver::resolve_templates(*prompt, context);
        if (resolved != *prompt) step.node->set_runtime_system_prompt(std::move(resolved));
    }
    ResolvedInput in;
    if (!step.reads.empty()) {
        in.keys = step.reads;
        in.text = context.resolve_text(step.reads);
        // Covers reads that are all missing or empty, so the step falls back on the text it would
        // have had without reads.
        if (in.text.empty()) in.text = std::string(current_text);
        // Images are collected even when the text fell back to the current one, since a payload
        // may hold pictures and no text.
        for (const auto& key : step.reads) {
            if (const auto* payload = context.find(key)) {
                in.images.insert(in.images.end(), payload->images.begin(), payload->images.end());
            }
        }
    } else {
        // "_prev" is only a marker for the record here; the text comes from `current_text`, not
        // from a lookup under that key.
        in.keys = {"_prev"};
        in.text = std::string(current_text);
        if (const auto* payload = context.find("_input")) in.images = payload->images;
    }
    return in;
}

std::expected<bool, StepFailure> execute_step(std::string_view label, const NodeEntry& step,
                                              PipelineRun& run, std::string& current_text,
                                              const CallbackManager& callbacks, std::uint32_t index,
                                              bool verbose, std::stop_token stop) {
    // Id and name are fetched once and reused, so the events and the record of this step agree.
    const NodeId node_id = step.node->id();
    const std::string node_name = step.node->name();
    callbacks.emit(CallbackEvent::PipelineStepStart{node_id, "agent", index, node_name});

    ResolvedInput resolved = resolve_input(step, current_text, run.context);
    // The flow input's pictures go to the first step without reads and to no later one.
    if (!resolved.images.empty() && step.reads.empty()) run.context.clear_images("_input");

    const auto start = std::chrono::steady_clock::now();
    AgentInput input;
    input.text = resolved.text;
    input.images = std::move(resolved.images);
    auto result = step.node->process_input(input, stop);
    const std::uint64_t duration = elapsed_ms(start);
    // Cancellation counts as a stop only if this run's token asked for it. The return comes before
    // any record, log line or change to the run's status; what remains changed is the cleared
    // "_input" pictures and any prompt set on the node.
    if (!result && result.error().is_cancelled() && stop.stop_requested()) {
        return std::unexpected(StepFailure{result.error().message(), true});
    }

    PipelineStep record;
    record.node_id = node_id;
    record.node_name = node_name;
    record.reads = std::move(resolved.keys);
    record.writes = step.writes;
    record.input = std::move(resolved.text);
    record.duration_ms = duration;
    record.index = index;

    // The error text goes to the log, the event, the record, the run and the returned failure. It
    // is copied until the last use, which moves it.
    if (!result) {
        std::string error = result.error().message();
        if (verbose) logger::steps::log_step_err(label, step, duration, error);
        callbacks.emit(CallbackEvent::PipelineStepError{node_id, "agent", index, node_name, error});
        record.error = error;
        record.status = PipelineStatus::Failed;
        run.steps.push_back(std::move(record));
        run.fail(error);
        return std::unexpected(StepFailure{std::move(error), false});
    }

    // The log line needs the content, so it must come before the move into the record further
    // down.
    if (verbose) logger::steps::log_step_ok(label, step, duration, result->content);
    callbacks.emit(CallbackEvent::PipelineStepDone{node_id, "agent", index, node_name, duration});
    // Stored twice so later steps can refer to the result by the step's key or by the node's id.
    // The copy has to come first, since the second call moves the payload out.
    run.context.set(step.writes, result->payload);
    run.context.set(node_id.str(), std::move(result->payload));
    // The content is copied here and moved in the next statement; the other way round, the
    // emptiness test would look at a moved-from string. An empty output doesn't replace the
    // current text.
    if (!result->content.empty()) current_text = result->content;
    record.output = std::move(result->content);
    record.status = PipelineStatus::Completed;
    run.steps.push_back(std::move(record));
    // Only the payload and the content were moved out of `result`, so the stop mark can still be
    // read.
    return result->is_stop;
}

}  // namespace kestrova_agents::pipelines::step_runner::step_executor
