/*
 * Builds a FlowEdge from JSON through a table that pairs each key with a lambda writing into one
 * member of a local edge. The table goes to read_record, whose failure text becomes the error
 * result; otherwise the filled edge is returned.
 */
#include "agents/flows/types/edge.h"

#include <array>

#include "agents/flows/types/json_read.h"

namespace kestrova::agents {

std::string default_edge_type() {
    return "default";
}

std::expected<FlowEdge, std::string> FlowEdge::from_json(const Json& value) {
    FlowEdge e;
    // The lambdas capture e by reference, so the table must not outlive it. The array size is
    // written out and has to grow with a new key.
    const std::array<platform::json::Field, 9> fields{{
        {"id", "", true, [&](const Json& v) { return read_text(v, e.id); }},
        {"source", "", true, [&](const Json& v) { return read_text(v, e.source); }},
        {"target", "", true, [&](const Json& v) { return read_text(v, e.target); }},
        {"type", "", false, [&](const Json& v) { return read_text(v, e.type); }},
        {"sourceHandle", "", false,
         [&](const Json& v) { return read_opt_text(v, e.source_handle); }},
        {"targetHandle", "", false,
         [&](const Json& v) { return read_opt_text(v, e.target_handle); }},
        {"parentId", "", false, [&](const Json& v) { return read_opt_text(v, e.parent_id); }},
        {"animated", "", false, [&](const Json& v) { return read_bool(v, e.animated); }},
        {"label", "", false, [&](const Json& v) { return read_opt_text(v, e.label); }},
    }};
    if (auto failure = read_record(value, "FlowEdge", fields)) {
        return std::unexpected(std::move(*failure));
    }
    return e;
}

}  // namespace kestrova::agents
