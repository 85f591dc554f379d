/*
 * Builds a FlowDefinition from a JSON value and finds its nodes by id. from_json checks nesting
 * depth first, then lets read_record pass each key to its reader; nodes and edges go through
 * read_list, which calls the element type's own from_json. A failure text travels up unchanged and
 * the partial document is dropped.
 */
#include "agents/flows/types/definition.h"

#include <array>

#include "agents/flows/types/json_read.h"
#include "platform/json.h"

namespace kestrova::agents {

std::string default_version() {
    return "1.0";
}

namespace {

// T needs a static from_json returning an expected. On failure out still holds the elements read
// so far, so the caller must discard it.
template <class T>
platform::json::Outcome read_list(const Json& value, std::vector<T>& out) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
        auto item = T::from_json(element);
        if (!item) return std::move(item.error());
        out.push_back(std::move(*item));
    }
    return std::nullopt;
}

}  // namespace

std::expected<FlowDefinition, std::string> FlowDefinition::from_json(const Json& value) {
    // The reader copies node payloads and configs as given, and a copy recurses once per level:
    // a value deeper than any JSON reader accepts is refused before anything is copied.
    if (platform::json::deeper_than(value)) {
        return std::unexpected(platform::json::depth_failure());
    }
    FlowDefinition d;
    const std::array<platform::json::Field, 6> fields{{
        {"id", "", true, [&](const Json& v) { return read_text(v, d.id); }},
        {"name", "", true, [&](const Json& v) { return read_text(v, d.name); }},
        {"description", "", true, [&](const Json& v) { return read_text(v, d.description); }},
        {"version", "", false, [&](const Json& v) { return read_text(v, d.version); }},
        {"nodes", "", true, [&](const Json& v) { return read_list(v, d.nodes); }},
        {"edges", "", true, [&](const Json& v) { return read_list(v, d.edges); }},
    }};
    if (auto failure = read_record(value, "FlowDefinition", fields)) {
        return std::unexpected(std::move(*failure));
    }
    return d;
}

const FlowNode* FlowDefinition::find_node(std::string_view id) const {
    // Reading does not refuse duplicate ids, so a later node that repeats an id is never returned
    // here.
    for (const auto& n : nodes) {
        if (n.id == id) return &n;
    }
    return nullptr;
}

}  // namespace kestrova::agents
