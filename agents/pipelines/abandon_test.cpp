// A parallel group of two real agents against an OpenAI-compatible endpoint on loopback: when
// one branch fails, the group gives up on the other one while it is in the middle of its work,
// and from the moment `execute` returns that branch has sent nothing, run nothing and reported
// nothing more.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "agents/agent/agent.h"
#include "agents/pipelines/linear.h"
#include "agents/pipelines/node.h"
#include "agents/pipelines/parallel.h"
#include "platform/json.h"
#include "platform/rt.h"
#include "testing/fake_agent.h"
#include "testing/fake_openai_server.h"
#include "testing/loopback_model.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Long enough never to be reached unless the code under test hangs.
constexpr auto kPatience = 30s;

class LookupTool : public kestrova::sdk::Tool {
  public:
    std::string_view id() const override { return "lookup"; }
    std::string_view name() const override { return "lookup"; }
    std::string_view description() const override { return "looks a word up"; }
    nlohmann::json schema() const override {
        return Json{{"type", "function"},
                    {"function", {{"name", "lookup"}, {"parameters", Json::object()}}}};
    }
    [[nodiscard]] std::expected<std::string, kestrova::sdk::ToolError> execute(
        std::string_view) override {
        ++runs;
        return "found";
    }
    std::atomic<int> runs{0};
};

// Records every event with its place in one sequence shared with the test's own marks. On the
// chosen event of branch "b" it lets branch "a" fail and then holds "b" right there until the
// group has reported its failure (by then it has told its other branches to stop), so the group
// gives up on "b" at exactly that point.
class Recorder : public kestrova::agents::Callback {
  public:
    Recorder(std::string hold_on, std::shared_ptr<kestrova::testing::Gate> b_busy)
        : hold_on_(std::move(hold_on)), b_busy_(std::move(b_busy)) {}

    void on_event(const kestrova::agents::CallbackEvent& event) override {
        {
            std::lock_guard lock(mu_);
            events_.push_back({next_++, event.node_id().str(), std::string(event.type_name())});
        }
        if (event.type_name() == "PipelineError") group_failed_.open();
        if (event.node_id().str() != "b" || event.type_name() != hold_on_ || held_.exchange(true))
            return;
        b_busy_->open();
        released_by_failure_ = group_failed_.wait_for(kPatience);
    }

    std::size_t mark() {
        std::lock_guard lock(mu_);
        return next_++;
    }

    struct Entry {
        std::size_t seq;
        std::string node_id;
        std::string type;
    };
    std::vector<Entry> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<std::string> types_of(const std::string& node_id) const {
        std::vector<std::string> out;
        for (const auto& e : events())
            if (e.node_id == node_id) out.push_back(e.type);
        return out;
    }
    bool released_by_failure() const { return released_by_failure_.load(); }

  private:
    std::string hold_on_;
    std::shared_ptr<kestrova::testing::Gate> b_busy_;
    std::atomic<bool> held_{false};
    kestrova::testing::Gate group_failed_;
    std::atomic<bool> released_by_failure_{false};
    mutable std::mutex mu_;
    std::size_t next_ = 0;
    std::vector<Entry> events_;
};

std::string sse(const Json& payload) {
    return "data: " + payload.dump() + "\n\n";
}

Json choice(Json delta, const char* finish = nullptr) {
    Json c{{"index", 0}, {"delta", std::move(delta)}};
    if (finish) c["finish_reason"] = finish;
    return Json{{"choices", Json::array({c})}};
}

// A slow reply of "b": text in pieces, then a call of the lookup tool, then the end.
kestrova::testing::ScriptedResponse slow_reply_with_tool_call() {
    const Json call{{"index", 0},
                    {"id", "call_1"},
                    {"type", "function"},
                    {"function", {{"name", "lookup"}, {"arguments", "{}"}}}};
    return kestrova::testing::ScriptedResponse::stream({
        kestrova::testing::Chunk{sse(choice(Json{{"content", "Let me"}})), 0ms},
        kestrova::testing::Chunk{sse(choice(Json{{"content", " look"}})), 40ms},
        kestrova::testing::Chunk{sse(choice(Json{{"content", " that up."}})), 40ms},
        kestrova::testing::Chunk{sse(choice(Json{{"tool_calls", Json::array({call})}})), 40ms},
        kestrova::testing::Chunk{sse(choice(Json::object(), "tool_calls")), 40ms},
        kestrova::testing::Chunk{"data: [DONE]\n\n", 0ms},
    });
}

// An agent whose id and name are `id`, asking the loopback endpoint for `model`.
std::shared_ptr<kestrova::agents::Agent> loopback_agent(
    const kestrova::testing::FakeOpenAiServer& server,
    const kestrova::agents::CallbackManager& callbacks, const std::string& id,
    const std::string& model, kestrova::sdk::ToolsManager tools = {}) {
    kestrova::agents::AgentConfig config;
    config.id = kestrova::agents::AgentId(id);
    config.name = id;
    config.provider = "local";
    config.model_id = model;
    return std::make_shared<kestrova::agents::Agent>(
        std::move(config), kestrova::testing::local_providers(server.base_url(), model),
        std::move(tools), callbacks);
}

struct Case {
    const char* name;
    // The event of "b" at which the group gives up on it.
    const char* abandoned_at;
    std::vector<std::string> b_events;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ParallelAbandon : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelAbandon, AbandonedBranchCallsAndReportsNothingMore) {
    const Case& c = GetParam();
    kestrova::testing::FakeOpenAiServer server;
    ASSERT_TRUE(server.start());
    auto b_busy = std::make_shared<kestrova::testing::Gate>();
    std::atomic<bool> a_waited{false};
    server.server().route(
        "POST", "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
            const Json body = Json::parse(req.body);
            if (body.value("model", "") == "model-a") {
                // "a" fails only once "b" is busy.
                a_waited = b_busy->wait_for(kPatience);
                server.server().apply(kestrova::testing::ScriptedResponse::json(
                                          500, R"({"error":{"message":"quota used up"}})"),
                                      res);
                return;
            }
            server.server().apply(slow_reply_with_tool_call(), res);
        });

    kestrova::agents::CallbackManager callbacks;
    auto rec = std::make_shared<Recorder>(c.abandoned_at, b_busy);
    callbacks.register_callback(rec);
    auto lookup = std::make_shared<LookupTool>();

    kestrova::sdk::ToolsManager b_tools;
    b_tools.register_tool(lookup);

    kestrova::agents::ParallelPipeline p("Fan", "");
    p.set_id("P");
    p.base().callbacks = callbacks;
    p.add_agent(loopback_agent(server, callbacks, "a", "model-a"))
        .add_agent(loopback_agent(server, callbacks, "b", "model-b", std::move(b_tools)));

    auto run = p.execute("go");
    const std::size_t returned_at = rec->mark();

    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, kestrova::agents::PipelineStatus::Failed);
    EXPECT_TRUE(a_waited.load());
    // "b" was let go once the group had failed, not by running out of patience.
    EXPECT_TRUE(rec->released_by_failure());

    server.stop();
    std::size_t from_a = 0;
    std::size_t from_b = 0;
    for (const auto& r : server.requests()) {
        const auto model = Json::parse(r.body).value("model", "");
        if (model == "model-a") ++from_a;
        if (model == "model-b") ++from_b;
    }
    EXPECT_EQ(from_a, 1u);
    // Without the stop, "b" would run the lookup and ask the model again.
    EXPECT_EQ(from_b, 1u);
    EXPECT_EQ(lookup->runs.load(), 0);

    EXPECT_EQ(rec->types_of("b"), c.b_events);
    for (const auto& e : rec->events()) {
        EXPECT_LT(e.seq, returned_at) << e.node_id << " " << e.type << " after execute returned";
    }
    // The group's own account ends with its failure.
    const auto events = rec->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "PipelineError");
}

INSTANTIATE_TEST_SUITE_P(
    Parallel, ParallelAbandon,
    ::testing::Values(
        // Mid-stream: the rest of the reply, with its tool call, is already on its way.
        Case{"MidStream",
             "LlmDelta",
             {"PipelineStepStart", "AgentInit", "BeforeLlmCall", "LlmDelta"}},
        // The reply is complete and its tool call is next.
        Case{"ToolCallPending",
             "AfterLlmCall",
             {"PipelineStepStart", "AgentInit", "BeforeLlmCall", "LlmDelta", "LlmDelta", "LlmDelta",
              "AfterLlmCall"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// One branch fails after 300 ms while the other is in the middle of a reply that would stream
// for 4 s more: the group gives up on it at once. Its connection is closed (the server notices
// long before the reply would have ended), the group returns soon after the failure instead of
// after the reply, and nothing is reported after the group's own failure. The group runs as a
// step of a pipeline with the run's stop attached, as flows run it, and the run ends cancelled.
TEST(ParallelAbandonStream, FailureClosesTheOtherBranchStream) {
    kestrova::testing::FakeOpenAiServer server;
    ASSERT_TRUE(server.start());
    using Clock = std::chrono::steady_clock;
    std::mutex mu;
    std::optional<Clock::time_point> failed_at;
    // "a" fails 300 ms after "b" has shown the first piece of its reply.
    auto b_streaming = std::make_shared<kestrova::testing::Gate>();
    server.server().route(
        "POST", "/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
            if (Json::parse(req.body).value("model", "") == "model-a") {
                b_streaming->wait_for(kPatience);
                server.server().sleep_unless_stopped(300ms);
                {
                    std::lock_guard lock(mu);
                    failed_at = Clock::now();
                }
                server.server().apply(kestrova::testing::ScriptedResponse::json(
                                          500, R"({"error":{"message":"quota used up"}})"),
                                      res);
                return;
            }
            auto reply = kestrova::testing::ScriptedResponse::stream({
                kestrova::testing::Chunk{sse(choice(Json{{"content", "Thinking"}})), 0ms},
                kestrova::testing::Chunk{sse(choice(Json{{"content", " hard."}})), 4s},
                kestrova::testing::Chunk{"data: [DONE]\n\n", 0ms},
            });
            reply.heartbeat = 50ms;
            server.server().apply(reply, res);
        });

    kestrova::agents::CallbackManager callbacks;
    auto rec = std::make_shared<Recorder>("", std::make_shared<kestrova::testing::Gate>());
    callbacks.register_callback(rec);
    struct OpensOnDelta : kestrova::agents::Callback {
        explicit OpensOnDelta(std::shared_ptr<kestrova::testing::Gate> g) : gate(std::move(g)) {}
        void on_event(const kestrova::agents::CallbackEvent& event) override {
            if (event.node_id().str() == "b" && event.type_name() == "LlmDelta") gate->open();
        }
        std::shared_ptr<kestrova::testing::Gate> gate;
    };
    callbacks.register_callback(std::make_shared<OpensOnDelta>(b_streaming));
    std::stop_source run_stop;
    auto group = std::make_shared<kestrova::agents::ParallelPipeline>("Fan", "");
    group->set_id("P").set_cancel(run_stop);
    group->base().callbacks = callbacks;
    group->add_agent(loopback_agent(server, callbacks, "a", "model-a"))
        .add_agent(loopback_agent(server, callbacks, "b", "model-b"));
    kestrova::agents::LinearFlowPipeline flow("Flow", "");
    flow.set_id("F").set_cancel(run_stop);
    flow.base().callbacks = callbacks;
    auto after = std::make_shared<kestrova::testing::FakeAgent>(
        "after", "after", [](const kestrova::agents::AgentInput&) {
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                kestrova::testing::reply("never"));
        });
    flow.add_node(std::make_shared<kestrova::agents::PipelineAsNode>(group)).add_agent(after);

    auto run = flow.execute("go", run_stop.get_token());
    const auto returned = Clock::now();
    const std::size_t returned_at = rec->mark();

    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "Flow cancelled");
    EXPECT_EQ(after->calls(), 0);
    {
        std::lock_guard lock(mu);
        ASSERT_TRUE(failed_at.has_value());
        // Generous, and still far below the 4 s the abandoned reply would have taken.
        EXPECT_LT(returned - *failed_at, 2s);
    }
    EXPECT_TRUE(server.server().wait_for_client_closes(1, 3s));

    // "b" got as far as its first piece of text and reported nothing after the group failed.
    EXPECT_EQ(rec->types_of("b"), (std::vector<std::string>{"PipelineStepStart", "AgentInit",
                                                            "BeforeLlmCall", "LlmDelta"}));
    EXPECT_EQ(rec->types_of("P"), (std::vector<std::string>{"PipelineStepStart", "PipelineStart",
                                                            "PipelineError", "PipelineStepDone"}));
    for (const auto& e : rec->events()) {
        EXPECT_LT(e.seq, returned_at) << e.node_id << " " << e.type << " after execute returned";
    }
    std::size_t group_error = 0;
    const auto events = rec->events();
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].node_id == "P" && events[i].type == "PipelineError") group_error = i;
    }
    for (std::size_t i = group_error + 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].node_id, "P")
            << events[i].type << " of " << events[i].node_id << " after the group failed";
    }
}

// A group nested in a branch of an abandoned group gives up on its own branches as well.
TEST(ParallelAbandonNested, InnerBranchesAreStoppedWithTheOuterBranch) {
    kestrova::agents::CallbackManager callbacks;
    auto rec = std::make_shared<Recorder>("", std::make_shared<kestrova::testing::Gate>());
    callbacks.register_callback(rec);
    auto deep_busy = std::make_shared<kestrova::testing::Gate>();
    std::atomic<bool> deep_saw_stop{false};
    std::atomic<bool> bad_waited{false};

    auto deep = std::make_shared<kestrova::testing::FakeAgent>(
        "deep", "deep", [&](const kestrova::agents::AgentInput&, std::stop_token stop) {
            deep_busy->open();
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            cv.wait_for(lock, stop, kPatience, [] { return false; });
            deep_saw_stop = stop.stop_requested();
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                kestrova::testing::reply("late"));
        });
    auto bad = std::make_shared<kestrova::testing::FakeAgent>(
        "bad", "bad", [&](const kestrova::agents::AgentInput&) {
            bad_waited = deep_busy->wait_for(kPatience);
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                std::unexpected(kestrova::agents::AgentError::other("boom")));
        });

    auto inner = std::make_shared<kestrova::agents::ParallelPipeline>("Inner", "");
    inner->set_id("I");
    inner->base().callbacks = callbacks;
    inner->add_agent(deep);
    kestrova::agents::ParallelPipeline outer("Outer", "");
    outer.set_id("O");
    outer.base().callbacks = callbacks;
    outer.add_agent(bad).add_node(std::make_shared<kestrova::agents::PipelineAsNode>(inner));

    auto run = outer.execute("go");
    const std::size_t returned_at = rec->mark();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, kestrova::agents::PipelineStatus::Failed);
    EXPECT_TRUE(bad_waited.load());
    EXPECT_TRUE(deep_saw_stop.load());
    for (const auto& e : rec->events()) {
        EXPECT_LT(e.seq, returned_at) << e.node_id << " " << e.type << " after execute returned";
    }
    // The inner group, abandoned with its branch, reports neither its branch's end nor its own.
    EXPECT_EQ(rec->types_of("deep"), std::vector<std::string>{"PipelineStepStart"});
    EXPECT_EQ(rec->types_of("I"), (std::vector<std::string>{"PipelineStepStart", "PipelineStart"}));
}

}  // namespace
