// Ids of runs, flow nodes and agents. All three are plain strings on the wire, but they are never
// interchangeable in the code: each kind is its own type, built only explicitly from a string, so
// a node id cannot be passed where a run id is expected.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrova::agents {

template <class Tag>
class Id {
  public:
    Id() = default;
    explicit Id(std::string value) : value_(std::move(value)) {}

    const std::string& str() const { return value_; }
    bool empty() const { return value_.empty(); }

    bool operator==(const Id&) const = default;
    auto operator<=>(const Id&) const = default;

    // The JSON form is the bare string.
    template <class BasicJson>
    friend void to_json(BasicJson& out, const Id& id) {
        out = id.value_;
    }
    template <class BasicJson>
    friend void from_json(const BasicJson& in, Id& id) {
        id.value_ = in.template get<std::string>();
    }

  private:
    std::string value_;
};

struct RunTag;
struct NodeTag;
struct AgentTag;

// One flow run, as the composer starts and stops it, or one pipeline run.
using RunId = Id<RunTag>;
// A node of a flow document: the node_id of every run event.
using NodeId = Id<NodeTag>;
// An agent's settings id.
using AgentId = Id<AgentTag>;

// The node an agent runs as carries the agent's id: an agent reports its run events under it.
inline NodeId node_of(const AgentId& agent) {
    return NodeId(agent.str());
}

}  // namespace kestrova::agents

template <class Tag>
struct std::hash<kestrova::agents::Id<Tag>> {
    std::size_t operator()(const kestrova::agents::Id<Tag>& id) const noexcept {
        return std::hash<std::string>{}(id.str());
    }
};
