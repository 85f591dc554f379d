/*
 * Checks at compile time that ids do not mix with plain strings or with other kinds of id, and at
 * run time that they act like their string in JSON, ordering and hashing.
 */
#include "agents/types/id.h"

#include <set>
#include <string>
#include <type_traits>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrova::agents {
namespace {

// The point of the types: no id is made from a bare string by accident, and one kind never
// stands in for another.
static_assert(!std::is_convertible_v<std::string, RunId>);
static_assert(!std::is_convertible_v<const char*, NodeId>);
static_assert(!std::is_convertible_v<NodeId, RunId>);
// Stronger than the conversion checks: even an explicit RunId(node) must not compile, so changing
// kind means going through str(), as node_of does.
static_assert(!std::is_constructible_v<RunId, NodeId>);
static_assert(!std::is_constructible_v<NodeId, AgentId>);
static_assert(!std::is_convertible_v<AgentId, std::string>);

TEST(IdTest, JsonIsTheBareString) {
    const NodeId node("n-1");
    EXPECT_EQ(nlohmann::json(node).dump(), R"("n-1")");
    nlohmann::json object{{"node_id", node}, {"run_id", RunId("r\"1")}};
    EXPECT_EQ(object.dump(), R"({"node_id":"n-1","run_id":"r\"1"})");
    // ordered_json is a different type from json; it works because the id's to_json is a template
    // over the JSON type.
    EXPECT_EQ(nlohmann::ordered_json(RunId("r")).dump(), R"("r")");
    EXPECT_EQ(nlohmann::json("x").get<AgentId>(), AgentId("x"));
}

TEST(IdTest, OrderHashAndAgentNode) {
    EXPECT_LT(RunId("a"), RunId("b"));
    // The repeated "b" collapses, leaving two.
    EXPECT_EQ(std::set<NodeId>({NodeId("b"), NodeId("a"), NodeId("b")}).size(), 2u);
    std::unordered_set<RunId> runs{RunId("r1"), RunId("r2")};
    EXPECT_TRUE(runs.contains(RunId("r1")));
    EXPECT_FALSE(runs.contains(RunId("r3")));
    EXPECT_EQ(node_of(AgentId("agent-7")), NodeId("agent-7"));
    EXPECT_TRUE(NodeId().empty());
}

}  // namespace
}  // namespace kestrova::agents
