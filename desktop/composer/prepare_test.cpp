// Run preparation over raw flow documents.
#include "desktop/composer/prepare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_tools/registry/tool_ids.h"
#include "testing/scratch_dir.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a scratch home whose USER/providers.json lists two providers, p and q, with the
// same address and key, so only the pick's text can tell them apart.
class Prepare : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder has to exist first, since an ofstream does not create missing parents.
        fs::create_directories(home_ / "USER");
        std::ofstream(home_ / "USER" / "providers.json")
            << json::array({json{{"kind", "p"}, {"base_url", "http://one"}, {"api_key", "k"}},
                            json{{"kind", "q"}, {"base_url", "http://one"}, {"api_key", "k"}}})
                   .dump();
    }
    // Declared before home_, which is initialised from its path and must find it constructed.
    testing::ScratchDir scratch_{"kestrova-prepare"};
    fs::path home_ = scratch_.path();
};

json node(const std::string& id, const std::string& type, json data) {
    return json{
        {"id", id}, {"type", type}, {"position", {{"x", 0}, {"y", 0}}}, {"data", std::move(data)}};
}

// Wraps nodes in an otherwise complete flow, so a failure comes from the nodes and not from a
// missing top-level field.
json flow(json nodes) {
    return json{{"id", "f"},
                {"name", "F"},
                {"description", ""},
                {"nodes", std::move(nodes)},
                {"edges", json::array()}};
}

// Agents a to c hold the same pick in agentConfig, data and payload, d names another, and the loop
// node's pick has no provider, so success shows that it is not bound.
TEST_F(Prepare, OneProviderPerDistinctPickAndSettingsPointAtIt) {
    // Looked up rather than written out, so the test follows the id table; the dereference needs
    // read_file to have an id.
    const std::string read_id(*tools::id_for_name("read_file"));
    json doc = flow(json::array(
        {node(
             "a", "agent",
             {{"name", "A"},
              {"agentConfig", {{"model", "p:m1"}, {"tools", json::array({read_id, "list_dir"})}}}}),
         node("b", "agent", {{"name", "B"}, {"model", "p:m1"}}),
         node("c", "agent", {{"name", "C"}, {"payload", {{"model", "p:m1"}}}}),
         node("d", "agent", {{"name", "D"}, {"model", "q:m1"}}),
         node("loop", "feedback_loop",
              {{"name", "L"},
               {"model", "nowhere:x"},
               {"agentConfig", {{"tools", json::array({json{{"id", read_id}, {"x", 1}}})}}}})}));
    // Passes a copy, so doc keeps its raw tool ids for the direct check further down.
    auto prepared = prepare_run(doc, {}, home_);
    ASSERT_TRUE(prepared) << prepared.error();
    // Same endpoint, different texts: two providers.
    EXPECT_EQ(prepared->providers.names(), (std::vector<std::string>{"p:m1", "q:m1"}));
    const auto& nodes = prepared->definition.nodes;
    ASSERT_EQ(nodes.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(nodes[i].data.agent_config);
        EXPECT_EQ(nodes[i].data.agent_config->provider, "p:m1");
        EXPECT_EQ(nodes[i].data.agent_config->model_id, "m1");
    }
    // The in-process lane leaves "model" as it was.
    EXPECT_EQ(nodes[0].data.agent_config->model, std::optional<std::string>("p:m1"));
    // Node b had its pick in data, so its new agentConfig got a provider and a model id but no
    // model.
    EXPECT_EQ(nodes[1].data.agent_config->model, std::nullopt);

    json resolved = doc;
    resolve_tool_identities(resolved);
    EXPECT_EQ(resolved["nodes"][0]["data"]["agentConfig"]["tools"],
              json::array({"read_file", "list_dir"}));
    // The loop is no agent, yet its tool id is turned into a name, and the extra key x stays.
    EXPECT_EQ(resolved["nodes"][4]["data"]["agentConfig"]["tools"],
              json::array({json{{"id", "read_file"}, {"x", 1}}}));
}

TEST_F(Prepare, RelayPreparationCollectsBindingsAndSetsTheModel) {
    json doc = flow(
        json::array({node("a", "agent", {{"name", "A"}, {"model", "p:m1"}}),
                     node("b", "agent", {{"name", "B"}, {"agentConfig", {{"model", "p:m1"}}}})}));
    auto prepared = prepare_relay_run(doc, {}, home_);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->bindings.size(), 1u);
    EXPECT_EQ(prepared->bindings.at("p:m1"), (DoorBinding{"http://one", "k", "m1", std::nullopt}));
    // Unlike in the in-process run, node a gains a model although its data had no agentConfig.
    for (const auto& n : prepared->definition.nodes) {
        EXPECT_EQ(n.data.agent_config->model, std::optional<std::string>("p:m1"));
        EXPECT_EQ(n.data.agent_config->provider, "p:m1");
    }
}

TEST_F(Prepare, FailuresInDocumentOrder) {
    struct Case {
        json doc;
        std::string expected;
    };
    // In the case with three agents, p:m and p:m2 bind from providers.json, and zz fails because
    // the search goes on to custom-models.json, which the fixture does not write.
    const std::vector<Case> cases = {
        {json{{"id", "f"}}, "flow has no nodes array"},
        {json::array(), "flow has no nodes array"},
        {flow(json::array({node("a", "agent", {{"name", "A"}})})),
         "an agent node has no model selected"},
        {flow(json::array({node("a", "agent", {{"model", "p:m"}, {"agentConfig", "text"}})})),
         "agentConfig is not an object"},
        {flow(json::array({node("a", "agent", {{"model", "p:m"}}),
                           node("b", "agent", {{"model", "p:m2"}}),
                           node("c", "agent", {{"model", "zz"}})})),
         "cannot read " + (home_ / "USER" / "custom-models.json").string() +
             ": No such file or directory (os error 2)"},
        {flow(json::array(
             {node("a", "agent", {{"model", "p:m"}, {"agentConfig", {{"maxSteps", "x"}}}})})),
         "flow definition is invalid: "},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_run(c.doc, {}, home_);
        ASSERT_FALSE(prepared) << c.doc.dump();
        // A prefix match, because the reader's own detail after "flow definition is invalid: " is
        // not fixed here.
        EXPECT_TRUE(prepared.error().starts_with(c.expected)) << prepared.error();
    }
    // No nodes at all is judged by the flow reader alone.
    auto empty = prepare_run(flow(json::array()), {}, home_);
    // An empty list passes the walk without binding anything, so the provider list stays empty.
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->providers.names().empty());
}

}  // namespace
}  // namespace kestrova::desktop
