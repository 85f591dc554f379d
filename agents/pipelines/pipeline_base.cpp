/*
 * Opens and closes runs on behalf of a pipeline, keeping the run record, the callback events and
 * the optional console trace in step. setup_run comes first and returns the run by value; the
 * caller then ends it through finalize_run on success, or through close_failed_run once the run is
 * marked Failed. The methods taking a run are const and change only that run, not the pipeline.
 */
#include "agents/pipelines/pipeline_base.h"

#include <chrono>

#include "agents/callbacks/callback_events.h"
#include "platform/time.h"
#include "platform/uuid.h"

namespace kestrova::agents {

PipelineBase::PipelineBase(std::string_view name_, std::string_view description_)
    : id(NodeId(platform::uuid::new_v4())), name(name_), description(description_) {}

PipelineBase& PipelineBase::set_initial_context(std::map<std::string, std::string> texts) {
    std::map<std::string, AgentPayload> context;
    for (auto& [key, text] : texts) {
        AgentPayload payload;
        payload.text = std::move(text);
        // Map keys are const, so the key is copied while the text is moved.
        context.emplace(key, std::move(payload));
    }
    initial_context = std::move(context);
    return *this;
}

PipelineRun PipelineBase::setup_run(std::string_view label, std::string_view input,
                                    std::optional<ExtraItem> header_extra) const {
    // Header and start event come before make reads the clock, so time spent in them is not
    // counted in the run's duration.
    if (verbose) log_header(label, name, description, nodes.size(), header_extra);
    callbacks.emit(CallbackEvent::PipelineStart{id, std::string(label), name});
    PipelineRun run = PipelineRun::make(id, name, input);
    for (const auto& [key, payload] : initial_context) {
        AgentPayload copy = payload;
        // A key seeded with an empty text carries the run's input (the trigger's key inside a
        // nested loop reads the loop's input this way).
        if (copy.text.empty()) copy.text = std::string(input);
        // Seeds are stored after make has set "input", so a seed with that key replaces the
        // context entry while run.input keeps the original.
        run.context.set(key, std::move(copy));
    }
    return run;
}

void PipelineBase::finalize_run(const std::optional<AgentPayload>& payload, PipelineRun& run,
                                std::string_view output, std::string_view node_type,
                                std::optional<ExtraItem> footer_extra) const {
    run.output = std::string(output);
    run.status = PipelineStatus::Completed;
    // Set before the event is built, because the duration below dereferences it.
    run.completed_at = std::chrono::system_clock::now();
    CallbackEvent::PipelineCompleted event;
    event.node_id = id;
    event.node_type = std::string(node_type);
    event.duration_ms = platform::time::millis_between(run.started_at, *run.completed_at);
    event.payload = payload;
    callbacks.emit(std::move(event));
    if (verbose) log_footer(run, footer_extra);
}

void PipelineBase::emit_error(std::string_view error, std::string_view node_type) const {
    callbacks.emit(CallbackEvent::PipelineError{id, std::string(node_type), std::string(error)});
}

// The run is const here, so its status, output and end time must already be set; otherwise the
// footer would show RUNNING.
void PipelineBase::close_failed_run(const PipelineRun& run, std::string_view error,
                                    std::string_view node_type,
                                    std::optional<ExtraItem> footer_extra) const {
    emit_error(error, node_type);
    if (verbose) log_footer(run, footer_extra);
}

}  // namespace kestrova::agents
