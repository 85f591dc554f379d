/*
 * Runs one pipeline step from its input to its record. execute_step announces the step, resolves
 * prompt and input from the run's context, calls the node, and passes the outcome to record_step,
 * which reports it and stores it in the run. The context and the current text are what link steps:
 * a step's payload and output go in, and later steps read them. Results are moved along the way,
 * so the order of statements matters.
 */
#include "agents/pipelines/step_executor.h"

#include <chrono>

#include "agents/callbacks/callback_events.h"
#include "agents/pipelines/pipeline_logger.h"
#include "agents/pipelines/template_resolver.h"
#include "platform/time.h"

namespace kestrova::agents {

ResolvedInput resolve_input(const NodeEntry& step, std::string_view current_text,
                            const PipelineContext& context) {
    // Placeholders take the context's current values every time the step runs.
    if (auto prompt = step.node->system_prompt()) {
        std::string resolved = resolve_templates(*prompt, context);
        // A prompt without placeholders resolves to itself, and the node is then left alone.
        if (resolved != *prompt) step.node->set_runtime_system_prompt(std::move(resolved));
    }
    ResolvedInput in;
    if (!step.reads.empty()) {
        in.keys = step.reads;
        in.text = context.resolve_text(step.reads);
        // When the read keys yield nothing, say a single key that was never written, the step
        // still gets the current text. `keys` keeps the declared reads even then.
        if (in.text.empty()) in.text = std::string(current_text);
        // Pictures are gathered in the order of the reads; missing keys are skipped, and a key
        // listed twice adds its pictures twice.
        for (const auto& key : step.reads) {
            if (const auto* payload = context.find(key)) {
                in.images.insert(in.images.end(), payload->images.begin(), payload->images.end());
            }
        }
    } else {
        in.keys = {"_prev"};
        in.text = std::string(current_text);
        // The pictures are copied, as the context is const here; removing them from "_input" is
        // left to execute_step.
        if (const auto* payload = context.find("_input")) in.images = payload->images;
    }
    return in;
}

// Takes `resolved` by value so that its keys and text can be moved into the record. The pictures
// aren't recorded.
PipelineStep step_record(const NodeEntry& step, ResolvedInput resolved, std::uint32_t index) {
    PipelineStep record;
    record.node_id = step.node->id();
    record.node_name = step.node->name();
    record.reads = std::move(resolved.keys);
    record.writes = step.writes;
    record.input = std::move(resolved.text);
    record.index = index;
    return record;
}

// The event goes out before the context and the step list change, so a callback sees the run as it
// was before this step was stored. The returned reference points into run.steps: use it before
// another step is appended.
const PipelineStep& record_step(PipelineRun& run, const CallbackManager& callbacks,
                                PipelineStep record,
                                std::expected<AgentResult, AgentError> result) {
    if (!result) {
        std::string error = result.error().message();
        callbacks.emit(CallbackEvent::PipelineStepError{record.node_id, "agent", record.index,
                                                        record.node_name, error});
        record.error = std::move(error);
        record.status = PipelineStatus::Failed;
    } else {
        callbacks.emit(CallbackEvent::PipelineStepDone{record.node_id, "agent", record.index,
                                                       record.node_name, record.duration_ms});
        // The first store copies the payload and the second moves it, so they can't be swapped as
        // written. If the step's key equals the node's id, the second simply overwrites the first
        // with the same payload.
        run.context.set(record.writes, result->payload);
        run.context.set(record.node_id.str(), std::move(result->payload));
        record.output = std::move(result->content);
        record.status = PipelineStatus::Completed;
    }
    run.steps.push_back(std::move(record));
    return run.steps.back();
}

std::expected<bool, StepFailure> execute_step(std::string_view label, const NodeEntry& step,
                                              PipelineRun& run, std::string& current_text,
                                              const CallbackManager& callbacks, std::uint32_t index,
                                              bool verbose, std::stop_token stop) {
    callbacks.emit(
        CallbackEvent::PipelineStepStart{step.node->id(), "agent", index, step.node->name()});

    ResolvedInput resolved = resolve_input(step, current_text, run.context);
    // The flow input's pictures go to the first step without reads and to no later one.
    if (!resolved.images.empty() && step.reads.empty()) run.context.clear_images("_input");

    const auto start = std::chrono::steady_clock::now();
    AgentInput input;
    // The text is copied because step_record still needs it after the node has run; the pictures
    // can be moved, as nothing reads them afterwards.
    input.text = resolved.text;
    input.images = std::move(resolved.images);
    auto result = step.node->process_input(input, stop);
    // Only the node's own work is timed, not the input resolution before it.
    const std::uint64_t duration = platform::time::millis_since(start);
    // Both signs are needed: a node that reports cancellation without a stop request is treated as
    // an ordinary failure. PipelineStepStart has already been emitted by now, so a stopped step
    // has a start event with no matching end.
    if (!result && result.error().is_cancelled() && stop.stop_requested()) {
        return std::unexpected(StepFailure{result.error().message(), true});
    }

    // Printed before record_step, which takes `result` over and moves its content away.
    if (verbose) {
        if (result) {
            log_step_ok(label, step, duration, result->content);
        } else {
            log_step_err(label, step, duration, result.error().message());
        }
    }
    // Read now because `result` is moved into record_step below.
    const bool is_stop = result && result->is_stop;
    PipelineStep record = step_record(step, std::move(resolved), index);
    record.duration_ms = duration;
    const PipelineStep& done = record_step(run, callbacks, std::move(record), std::move(result));
    if (done.status == PipelineStatus::Failed) {
        run.fail(*done.error);
        return std::unexpected(StepFailure{*done.error, false});
    }
    // An empty output leaves the earlier text in place: after "draft" and then "", the next step
    // without reads still gets "draft".
    if (!done.output.empty()) current_text = done.output;
    return is_stop;
}

}  // namespace kestrova::agents
