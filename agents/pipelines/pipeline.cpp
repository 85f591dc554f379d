/*
 * Keeps the record of one run in memory. make opens a run as Running and seeds its context with
 * the input; payloads then pass through set and find, and resolve_text turns a list of keys into
 * one string. fail closes a run with the error text as its output. Nothing here locks, so threads
 * sharing a run must synchronise outside.
 */
#include "agents/pipelines/pipeline.h"

#include "platform/uuid.h"

namespace kestrova::agents {

std::string_view to_string(PipelineStatus status) {
    switch (status) {
        case PipelineStatus::Running:
            return "Running";
        case PipelineStatus::Completed:
            return "Completed";
        case PipelineStatus::Failed:
            return "Failed";
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return "Running";
}

void PipelineContext::set(std::string_view key, AgentPayload payload) {
    values.insert_or_assign(std::string(key), std::move(payload));
}

void PipelineContext::set_text(std::string_view key, std::string text) {
    AgentPayload payload;
    payload.text = std::move(text);
    set(key, std::move(payload));
}

// Null means the key is absent. The pointer refers into the map: it survives later insertions, but
// set on the same key overwrites the payload it points to.
const AgentPayload* PipelineContext::find(std::string_view key) const {
    auto it = values.find(std::string(key));
    return it == values.end() ? nullptr : &it->second;
}

std::string PipelineContext::resolve_text(const std::vector<std::string>& keys) const {
    if (keys.empty()) return {};
    if (keys.size() == 1) {
        const AgentPayload* p = find(keys.front());
        return p ? p->text : std::string();
    }
    // With several keys the label stays even if one value survives: keys a and b with a = "x" and
    // b missing give "a: x", whereas key a alone gives "x".
    std::string out;
    for (const auto& key : keys) {
        const AgentPayload* p = find(key);
        if (!p || p->text.empty()) continue;
        if (!out.empty()) out += '\n';
        out += key;
        out += ": ";
        out += p->text;
    }
    return out;
}

void PipelineContext::clear_images(std::string_view key) {
    auto it = values.find(std::string(key));
    if (it != values.end()) it->second.images.clear();
}

Json PipelineStep::to_json() const {
    Json j = Json::object();
    j["duration_ms"] = duration_ms;
    if (error) j["error"] = *error;
    j["index"] = index;
    j["input"] = input;
    j["node_id"] = node_id.str();
    j["node_name"] = node_name;
    j["output"] = output;
    j["reads"] = reads;
    j["status"] = std::string(to_string(status));
    j["writes"] = writes;
    return j;
}

PipelineRun PipelineRun::make(const NodeId& pipeline_id, std::string_view pipeline_name,
                              std::string_view input) {
    PipelineRun run;
    run.run_id = RunId(platform::uuid::new_v4());
    run.pipeline_id = pipeline_id;
    run.pipeline_name = std::string(pipeline_name);
    run.input = std::string(input);
    run.started_at = std::chrono::system_clock::now();
    run.status = PipelineStatus::Running;
    run.context.set_text("input", std::string(input));
    return run;
}

// Steps and context are kept, and no event is emitted; reporting is left to the caller.
void PipelineRun::fail(std::string error_text) {
    output = std::move(error_text);
    status = PipelineStatus::Failed;
    completed_at = std::chrono::system_clock::now();
}

}  // namespace kestrova::agents
