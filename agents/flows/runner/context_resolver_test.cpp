/*
 * Tests trigger detection, initial payloads and child lookup on small flows assembled as JSON
 * text. Each flow is parsed into a named local first, because the resolver only borrows it.
 */
#include "agents/flows/runner/context_resolver.h"

#include <gtest/gtest.h>

namespace kestrova::agents {
namespace {

using Json = nlohmann::json;

FlowDefinition read(const std::string& nodes, const std::string& edges = "") {
    auto flow =
        FlowDefinition::from_json(Json::parse(R"({"id":"f","name":"F","description":"","nodes":[)" +
                                              nodes + R"(],"edges":[)" + edges + "]}"));
    // A malformed fixture throws here, so the test fails at the parse and not at a later,
    // misleading check.
    if (!flow) throw std::runtime_error(flow.error());
    return std::move(*flow);
}

// `data_extra` lands inside the data object and `node_extra` beside it. Both must start with a
// comma, as they follow an existing member.
std::string node(const std::string& id, const std::string& type, const std::string& data_extra = "",
                 const std::string& node_extra = "") {
    return R"({"id":")" + id + R"(","type":")" + type +
           R"(","position":{"x":0,"y":0},"data":{"name":")" + id + "\"" + data_extra + "}" +
           node_extra + "}";
}

// Reduces nodes to their ids, so an expectation compares both membership and order.
std::vector<std::string> ids(const std::vector<const FlowNode*>& nodes) {
    std::vector<std::string> out;
    for (const auto* n : nodes) out.push_back(n->id);
    return out;
}

TEST(ContextResolverTest, TriggerIsTheFirstOfEitherKind) {
    // The loop trigger stands before the plain one, so "t2" wins by position and not by kind.
    auto flow = read(node("a", "agent") + "," + node("t2", "loop_message_trigger") + "," +
                     node("t1", "message_trigger"));
    ContextResolver resolver(flow);
    EXPECT_EQ(resolver.trigger_id(), "t2");
    auto none = read(node("a", "agent"));
    EXPECT_FALSE(ContextResolver(none).trigger_id().has_value());
}

TEST(ContextResolverTest, InitialPayloads) {
    // The first picture is a bare string and the second brings its own detail, next to a default
    // of "low" for the payload.
    const std::string images =
        R"(,"payload":{"images":["u1",{"url":"u2","detail":"high"}],"detail":"low"})";
    auto flow = read(node("t", "message_trigger") + "," + node("img", "image_input", images) + "," +
                     node("empty", "image_input", R"(,"payload":{"images":[]})"));
    ContextResolver resolver(flow);

    AgentInput text_only{"hello", {}, std::nullopt};
    auto plain = resolver.build_initial_payloads(text_only);
    // Two entries, for the trigger and the image input; the node with an empty picture list adds
    // none.
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain.at("t"), (AgentPayload{"hello", {}, {}}));
    // The default detail fills in for "u1", while "u2" keeps its own "high".
    EXPECT_EQ(plain.at("img"),
              (AgentPayload{"", {}, {ImageRef{"u1", "low"}, ImageRef{"u2", "high"}}}));
    EXPECT_FALSE(plain.contains("_input"));

    AgentInput pictured{"look", {ImageRef{"p", std::nullopt}}, std::nullopt};
    auto with_images = resolver.build_initial_payloads(pictured);
    EXPECT_EQ(with_images.at("_input"), (AgentPayload{"look", {}, {ImageRef{"p", std::nullopt}}}));
    EXPECT_EQ(with_images.at("t"), with_images.at("_input"));

    // An image input sharing the trigger's id replaces the trigger's entry.
    auto clash = read(
        node("t", "message_trigger") + "," +
        R"({"id":"t","type":"image_input","position":{"x":0,"y":0},"data":{"name":"i","payload":{"images":["u"]}}})");
    auto replaced = ContextResolver(clash).build_initial_payloads(text_only);
    EXPECT_EQ(replaced.at("t"), (AgentPayload{"", {}, {ImageRef{"u", std::nullopt}}}));

    // No trigger, no pictures: nothing.
    auto bare = read(node("a", "agent"));
    EXPECT_TRUE(ContextResolver(bare).build_initial_payloads(text_only).empty());
}

// Takes one container per kind of link: `parentPipeline`, numbered edges, `parentId`, and no link
// at all.
TEST(ContextResolverTest, ChildrenOfContainers) {
    auto flow = read(node("lin", "linear_pipeline") + "," +
                         node("a", "agent", R"(,"parentPipeline":"lin")") + "," +
                         node("b", "agent", R"(,"parentPipeline":"lin")") + "," +
                         node("numbered", "parallel_pipeline") + "," + node("x", "agent") + "," +
                         node("y", "agent") + "," + node("grp", "group") + "," +
                         node("g1", "agent", "", R"(,"parentId":"grp")") + "," +
                         node("lonely", "linear_pipeline"),
                     R"({"id":"e1","source":"numbered","target":"y","sourceHandle":"child-10"},)"
                     R"({"id":"e2","source":"numbered","target":"x","sourceHandle":"child-2"})");
    ContextResolver resolver(flow);
    EXPECT_EQ(ids(resolver.resolve_chain_children(*flow.find_node("lin"))),
              (std::vector<std::string>{"a", "b"}));
    // The handle child-2 comes before child-10. Neither the order of the edges nor a plain text
    // sort would give this, as both put child-10 first.
    EXPECT_EQ(ids(resolver.resolve_chain_children(*flow.find_node("numbered"))),
              (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(ids(resolver.resolve_children(*flow.find_node("grp"))),
              (std::vector<std::string>{"g1"}));
    // A container without children yields an empty list and no error.
    EXPECT_TRUE(resolver.resolve_chain_children(*flow.find_node("lonely")).empty());
}

}  // namespace
}  // namespace kestrova::agents
