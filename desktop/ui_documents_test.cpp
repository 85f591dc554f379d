// The documents the composer canvas writes (rozoda/src/flow/testdata, produced there from drawn
// graphs by the UI's own tests) are read by the flow reader the runs use, and the graph comes out
// as drawn: the roots in wiring order, each pipeline's members in the order they stand.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/flows/types/definition.h"

namespace {

kestrova::agents::FlowDefinition read(const std::string& name) {
    std::ifstream in(std::string(KESTROVA_UI_TESTDATA) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = kestrova::agents::FlowDefinition::from_json(nlohmann::json::parse(text.str()));
    EXPECT_TRUE(doc.has_value()) << name << ": " << (doc ? "" : doc.error());
    return doc ? *doc : kestrova::agents::FlowDefinition{};
}

std::vector<std::string> ids(const std::vector<const kestrova::agents::FlowNode*>& nodes) {
    std::vector<std::string> out;
    for (const auto* n : nodes) out.push_back(n->id);
    return out;
}

TEST(UiDocuments, TwoAgentsWithATool) {
    const auto doc = read("two-agents.json");
    EXPECT_TRUE(doc.trigger_is_wired());
    // The tool node is wired into the planner but is no step of the run.
    EXPECT_EQ(ids(doc.root_nodes()), (std::vector<std::string>{"trigger-1", "agent-1", "agent-2"}));
    const auto* planner = doc.find_node("agent-1");
    ASSERT_NE(planner, nullptr);
    ASSERT_TRUE(planner->data.agent_config.has_value());
    ASSERT_EQ(planner->data.agent_config->tools.size(), 1u);
    EXPECT_EQ(planner->data.agent_config->tools[0].id, "060e3eab-0580-4c85-bb6b-338848f57245");
    EXPECT_EQ(planner->data.agent_config->model, "local:test-model");
}

TEST(UiDocuments, ParallelGroupThenFeedbackLoop) {
    const auto doc = read("parallel-then-loop.json");
    EXPECT_EQ(ids(doc.root_nodes()),
              (std::vector<std::string>{"trigger-1", "parallel-1", "feedback-loop-1"}));
    // The pipeline hands on through a named handle, so the loop never becomes a member of it.
    EXPECT_EQ(ids(doc.chain_children("parallel-1")),
              (std::vector<std::string>{"agent-2", "agent-1"}));
    EXPECT_EQ(ids(doc.chain_children("feedback-loop-1")),
              (std::vector<std::string>{"agent-4", "agent-3"}));
    const auto* loop = doc.find_node("feedback-loop-1");
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->data.max_iterations, 3u);
}

}  // namespace
