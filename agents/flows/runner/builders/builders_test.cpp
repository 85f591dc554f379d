/*
 * Tests the builders that turn flow nodes into agents and nested pipelines, using small JSON flows
 * with fake executors, memories and scripted model replies. A test sets the fixture's services
 * first, then takes a context from them and builds nodes of a parsed flow. The checks cover exact
 * refusal texts, the choice between local and relay agents, merged tool settings, shared
 * histories, step keys and the nesting of groups.
 */
#include <gtest/gtest.h>

#include "agents/agent/agent.h"
#include "agents/agent/relay_agent.h"
#include "agents/flows/runner/builders/agent_builder.h"
#include "agents/flows/runner/builders/group_builder.h"
#include "agents/flows/runner/builders/linear_builder.h"
#include "agents/pipelines/node.h"
#include "testing/flow_runner_support.h"
#include "testing/scripted_provider.h"

namespace kestrova::agents {
namespace {

using namespace testing;
using Json = nlohmann::json;

// Returns its arguments, so a test can see what settings were merged in.
class ArgsTool : public sdk::Tool {
  public:
    explicit ArgsTool(std::string id) : id_(std::move(id)) {}
    std::string_view id() const override { return id_; }
    std::string_view name() const override { return id_; }
    std::string_view description() const override { return "args"; }
    // The schema carries just the type and the function name, with no parameters described.
    Json schema() const override {
        return Json{{"type", "function"}, {"function", {{"name", id_}}}};
    }
    [[nodiscard]] std::expected<std::string, sdk::ToolError> execute(
        std::string_view arguments) override {
        // Echoing the text unchanged makes the tool output show exactly what reached the tool
        // after the agent merged its settings.
        return std::string(arguments);
    }

  private:
    std::string id_;
};

// Holds the run's services as plain members, which a test changes before it asks for a context.
// The executor, memory and conversations start empty, so by default agents are local, cannot wear
// a memory and share no history.
class BuildersTest : public ::testing::Test {
  protected:
    // The providers, tools and resolver are borrowed, while the other services are copied as they
    // stand now. A member changed afterwards does not reach a context already made, so the order
    // of setup and call matters.
    BuildContext context(const ContextResolver& resolver) {
        return BuildContext{providers, tools,       callbacks,     resolver, cancel,
                            executor,  memory_wear, conversations, false};
    }

    llm::LlmProviderManager providers;
    sdk::ToolsManager tools;
    CallbackManager callbacks;
    // Starts without a stop state, so `stop_possible()` is false and nested pipelines get no stop
    // source unless a test assigns a real one.
    std::stop_source cancel{std::nostopstate};
    std::shared_ptr<TurnExecutor> executor;
    std::shared_ptr<MemoryWear> memory_wear;
    std::optional<Conversations> conversations;
};

// Walks through the refusals of the agent build and compares whole messages, since these texts are
// what the caller gets to see.
TEST_F(BuildersTest, AgentBuilderFailures) {
    tools.register_tool(std::make_shared<ArgsTool>("read_file"));
    tools.register_tool(std::make_shared<ArgsTool>("list_dir"));
    struct Case {
        std::string node;
        bool relay;
        std::string message;
    };
    // The cases follow the order of the checks in the build: no config, tools the run lacks, no
    // model or provider for a relay, and a memory without a way to reach it. The second case
    // declares grep once as a string and once as an object, and both forms end up in the list.
    const std::vector<Case> cases = {
        {node("bare", "agent"), false, "Agent node 'bare' missing agentConfig"},
        {agent("tooly", R"({"tools":["read_file","grep",{"id":"grep"}]})"), false,
         "Agent node 'tooly' declares tool(s) this run cannot provide: grep, grep. Available: "
         "list_dir, read_file"},
        {node("nomodel", "agent", R"(,"agentConfig":{"model":""})"), true,
         "Agent node 'nomodel' has no model for relay execution"},
        {agent("worn", R"({"memoryAgent":" helper "})"), false,
         "Agent node 'worn' wears a memory, but this run was given no way to reach it — take the "
         "memory off the "
         "agent, or run it where its memory is reachable"},
    };
    for (const auto& c : cases) {
        auto flow = flow_of(c.node);
        ContextResolver resolver(flow);
        // Just the relay case needs an executor; with one set, the missing tool case would not be
        // refused, because relay agents skip that check.
        if (c.relay) executor = std::make_shared<FakeTurnExecutor>();
        auto built = AgentBuilder::build(context(resolver), flow.nodes[0]);
        // Cleared before the assertions, so the next case starts on the local branch again. The
        // context used for the build was a temporary with its own share.
        executor.reset();
        ASSERT_FALSE(built) << c.message;
        EXPECT_EQ(built.error().message(), c.message);
    }

    // A run without tools names "(none)".
    sdk::ToolsManager empty;
    auto flow = flow_of(agent("t", R"({"tools":["grep"]})"));
    ContextResolver resolver(flow);
    // Written out by hand because the fixture's context would bring its two registered tools
    // along.
    BuildContext no_tools{
        providers, empty,   callbacks,    resolver, std::stop_source(std::nostopstate),
        nullptr,   nullptr, std::nullopt, false};
    auto built = AgentBuilder::build(no_tools, flow.nodes[0]);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "Agent node 't' declares tool(s) this run cannot provide: grep. Available: (none)");
}

// Runs a local agent against a scripted provider to see both which tools the model is offered and
// which arguments a tool receives.
TEST_F(BuildersTest, LocalAgentGetsExactlyItsToolsWithSettings) {
    tools.register_tool(std::make_shared<ArgsTool>("read_file"));
    tools.register_tool(std::make_shared<ArgsTool>("list_dir"));
    auto provider = std::make_shared<testing::ScriptedProvider>("p");
    // Two replies are queued because the run takes two turns: the first asks for the tool, and the
    // second answers with text and ends the run.
    provider->push(testing::ScriptedReply::tools(
        {{"read_file", R"({"path":"a","max":10})", std::string("c1")}}));
    provider->push(testing::ScriptedReply::text("ok"));
    providers.register_provider(provider);

    // The run provides two tools, but this node declares one of them, with a setting that collides
    // with the `max` argument in the scripted call.
    auto flow = flow_of(
        agent("a", R"({"tools":[{"id":"read_file","config":{"max":5}}],"systemPrompt":"S"})"));
    ContextResolver resolver(flow);
    auto built = AgentBuilder::build(context(resolver), flow.nodes[0]);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_NE(std::dynamic_pointer_cast<Agent>(*built), nullptr);
    EXPECT_EQ((*built)->id().str(), "a");
    EXPECT_EQ((*built)->name(), "a");
    auto result = (*built)->run("go");
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->payload.tool_results.size(), 1u);
    // The configured value wins over the model's: `max` was 10 in the call and arrives as 5, while
    // `path` passes through. The keys come out in sorted order because the JSON object type keeps
    // them so.
    EXPECT_EQ(result->payload.tool_results[0].output, R"({"max":5,"path":"a"})");
    auto requests = provider->requests();
    ASSERT_TRUE(requests[0].tools.has_value());
    EXPECT_EQ(requests[0].tools->size(), 1u);  // list_dir is not given

    // Without tool entries the agent has none, whatever the run provides.
    auto plain = flow_of(agent("b"));
    ContextResolver plain_resolver(plain);
    // The same provider serves this second agent, so one more reply is queued for its single turn.
    provider->push(testing::ScriptedReply::text("fine"));
    auto no_tools = AgentBuilder::build(context(plain_resolver), plain.nodes[0]);
    ASSERT_TRUE(no_tools);
    ASSERT_TRUE((*no_tools)->run("go"));
    // The tools field is absent from the request, rather than present with an empty list.
    EXPECT_FALSE(provider->requests().back().tools.has_value());
}

// Checks that an executor in the context yields relay agents, and that the model pick falls back
// to the provider.
TEST_F(BuildersTest, RelayLaneAndModelPick) {
    auto fake = std::make_shared<FakeTurnExecutor>();
    executor = fake;
    // The first node has an empty model and a tool that was never registered. Neither stops a
    // relay build: the pick becomes the provider "p", and the tool id is kept as declared.
    auto flow = flow_of(agent("r1", R"({"model":"","tools":["not_in_run"]})") + "," +
                        agent("r2", R"({"model":"picked"})"));
    ContextResolver resolver(flow);
    auto first = AgentBuilder::build(context(resolver), flow.nodes[0]);
    ASSERT_TRUE(first) << first.error().message();
    auto relay = std::dynamic_pointer_cast<RelayAgent>(*first);
    ASSERT_NE(relay, nullptr);
    EXPECT_EQ(relay->model_pick(), "p");
    auto second = AgentBuilder::build(context(resolver), flow.nodes[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::dynamic_pointer_cast<RelayAgent>(*second)->model_pick(), "picked");
    ASSERT_TRUE((*first)->run("x"));
    // The undeclared-to-the-run id reaches the executor in the turn request, so resolving it is
    // left to that side.
    EXPECT_EQ(fake->requests[0].tool_ids, (std::vector<std::string>{"not_in_run"}));
}

// Checks the wrapper around an agent that names a memory, and that a blank name adds no wrapper.
TEST_F(BuildersTest, MemoryWearingUsesTheTrimmedName) {
    auto wear = std::make_shared<FakeMemoryWear>();
    memory_wear = wear;
    executor = std::make_shared<FakeTurnExecutor>();
    // One name has blanks and a line break around it, the other consists of blanks only. They trim
    // to "helper" and to nothing.
    auto flow = flow_of(agent("w", R"({"memoryAgent":"  helper \n"})") + "," +
                        agent("v", R"({"memoryAgent":"   "})"));
    ContextResolver resolver(flow);
    auto worn = AgentBuilder::build(context(resolver), flow.nodes[0]);
    ASSERT_TRUE(worn);
    auto as_worn = std::dynamic_pointer_cast<WornAgent>(*worn);
    ASSERT_NE(as_worn, nullptr);
    EXPECT_EQ(as_worn->wearing_name(), "helper");
    // The wrapper answers with the id of the node, so wearing a memory does not change how the
    // agent is identified.
    EXPECT_EQ((*worn)->id().str(), "w");
    auto result = (*worn)->run("q");
    ASSERT_TRUE(result);
    // One run dresses the query once under the trimmed name and records once.
    EXPECT_EQ(wear->dressed.at(0), (std::pair<std::string, std::string>{"helper", "q"}));
    EXPECT_EQ(wear->recorded.size(), 1u);
    auto bare = AgentBuilder::build(context(resolver), flow.nodes[1]);
    ASSERT_TRUE(bare);
    EXPECT_EQ(std::dynamic_pointer_cast<WornAgent>(*bare), nullptr);
}

// Compares history pointers, since what matters is whether two agents write into the same object
// and not whether the contents look alike.
TEST_F(BuildersTest, Conversations) {
    auto flow = flow_of(agent("m1", R"({"conversationMemory":true})") + "," +
                        agent("m2", R"({"conversationMemory":true})") + "," + agent("none"));
    ContextResolver resolver(flow);
    auto own1 = AgentBuilder::conversation(context(resolver), flow.nodes[0]);
    auto own2 = AgentBuilder::conversation(context(resolver), flow.nodes[0]);
    ASSERT_TRUE(own1 && own2);
    // Without conversations in the context each call makes a new history, even for the same node.
    EXPECT_NE(own1->get(), own2->get());
    EXPECT_FALSE(AgentBuilder::conversation(context(resolver), flow.nodes[2]).has_value());

    // Every later `context()` call copies this value, yet the same node must get the same history
    // from two contexts. The copies therefore have to share their histories.
    conversations = Conversations{};
    auto shared1 = AgentBuilder::conversation(context(resolver), flow.nodes[0]);
    auto shared2 = AgentBuilder::conversation(context(resolver), flow.nodes[0]);
    auto other = AgentBuilder::conversation(context(resolver), flow.nodes[1]);
    EXPECT_EQ(shared1->get(), shared2->get());
    EXPECT_NE(shared1->get(), other->get());
    // A node without conversation memory gets none even when the run has conversations, because
    // the setting is checked first.
    EXPECT_FALSE(AgentBuilder::conversation(context(resolver), flow.nodes[2]).has_value());
}

// Covers the three ways a step gets its keys: no reads, reads without writes, and reads with
// writes.
TEST_F(BuildersTest, StepKeys) {
    auto flow = flow_of(agent("a", "{}", R"(,"writes":"ignored")") + "," +
                        agent("b", "{}", R"(,"reads":["k"])") + "," +
                        agent("c", "{}", R"(,"reads":["k","j"],"writes":"out")"));
    ContextResolver resolver(flow);
    LinearFlowPipeline pipeline("p", "");
    for (const auto& n : flow.nodes) {
        auto built = AgentBuilder::build(context(resolver), n);
        ASSERT_TRUE(built);
        AgentBuilder::add_to_pipeline(pipeline, n, *built);
    }
    const auto& steps = pipeline.steps();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_TRUE(steps[0].reads.empty());
    // Without reads the declared `writes` value is not passed on, so the step writes under "a" and
    // not "ignored".
    EXPECT_EQ(steps[0].writes, "a");
    EXPECT_EQ(steps[1].reads, (std::vector<std::string>{"k"}));
    // With reads but no `writes`, the node's name serves as the key.
    EXPECT_EQ(steps[1].writes, "b");
    EXPECT_EQ(steps[2].writes, "out");
}

// Builds groups from one flow: a feedback loop, a parallel group with a forbidden child, nested
// linear pipelines, and a route inside a linear pipeline.
TEST_F(BuildersTest, GroupsAndLinearPlacement) {
    // A source with a real stop state is needed before the context is made, as nested pipelines
    // are given a stop source only when stopping is possible.
    cancel = std::stop_source{};
    auto flow = flow_of(node("t", "message_trigger") + "," +
                        node("loop", "feedback_loop", R"(,"maxIterations":0,"outputAgentId":"")") +
                        "," + agent("w", "{}", R"(,"parentPipeline":"loop")") + "," +
                        node("par", "parallel_pipeline") + "," +
                        agent("p1", "{}", R"(,"parentPipeline":"par")") + "," +
                        node("sub", "linear_pipeline", R"(,"parentPipeline":"par")") + "," +
                        node("lin", "linear_pipeline") + "," +
                        node("inner", "linear_pipeline", R"(,"parentPipeline":"lin")") + "," +
                        agent("deep", "{}", R"(,"parentPipeline":"inner")") + "," +
                        node("grp", "group", R"(,"parentPipeline":"lin")") + "," +
                        node("r", "route", R"(,"parentPipeline":"routes")") + "," +
                        node("routes", "linear_pipeline"));
    ContextResolver resolver(flow);
    auto ctx = context(resolver);

    auto loop = FeedbackLoopBuilder::build(ctx, *flow.find_node("loop"));
    ASSERT_TRUE(loop) << loop.error().message();
    // Zero is stored as given, because the builder tests whether a limit is present and not its
    // value. The empty output agent id, by contrast, counts as unset.
    EXPECT_EQ((*loop)->max_iterations, 0u);
    EXPECT_FALSE((*loop)->output_agent_id.has_value());
    EXPECT_EQ((*loop)->id().str(), "loop");
    EXPECT_EQ((*loop)->steps().size(), 1u);
    ASSERT_EQ((*loop)->base().initial_context.size(), 1u);
    // The trigger's key is seeded with empty text, so it exists even before the flow supplies an
    // input.
    EXPECT_EQ((*loop)->base().initial_context.at("t").text, "");

    auto par = ParallelBuilder::build(ctx, *flow.find_node("par"));
    ASSERT_FALSE(par);
    // The agent p1 is placed first, then the nested pipeline is refused, and that refusal discards
    // the whole group.
    EXPECT_EQ(par.error().message(), "ParallelPipeline 'par' child 'sub' must be an agent");

    LinearFlowPipeline top("top", "");
    ASSERT_TRUE(place_node(ctx, top, *flow.find_node("lin")));
    ASSERT_EQ(top.steps().size(), 1u);
    EXPECT_EQ(top.steps()[0].writes, "lin");  // a nested linear pipeline is named by its id
    auto outer = std::dynamic_pointer_cast<PipelineAsNode>(top.steps()[0].node);
    ASSERT_NE(outer, nullptr);
    auto outer_pipeline = std::dynamic_pointer_cast<const LinearFlowPipeline>(outer->pipeline());
    ASSERT_NE(outer_pipeline, nullptr);
    // Stop sources compare equal when they share one stop state, so this shows that the run's own
    // source was handed down and not a new one.
    EXPECT_TRUE(outer_pipeline->base().cancel == cancel);
    ASSERT_EQ(outer_pipeline->base().nodes.size(), 1u);  // the group adds no step
    EXPECT_EQ(outer_pipeline->base().nodes[0].writes, "inner");

    // The refusal arises while the children of "routes" are placed and passes up through the
    // nested build, before anything is added to `top`.
    auto routes = place_node(ctx, top, *flow.find_node("routes"));
    ASSERT_FALSE(routes);
    EXPECT_EQ(routes.error().message(), "Route node 'r' not yet supported in FlowRunner");
}

}  // namespace
}  // namespace kestrova::agents
