/*
 * Drives LlmCaller against scripted providers and compares three things: the request that was
 * sent, the reply that was put together and the events that were recorded. A test pushes a
 * scripted list of stream events, makes the call and then reads provider and recorder. One test
 * uses a second thread to show that a blocked listener slows the provider down, and the failure
 * table gives each case its own provider and recorder.
 */
#include "agents/agent/llm_caller.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/uuid.h"
#include "testing/recording_callback.h"
#include "testing/scripted_model.h"

namespace kestrova::agents {
namespace {

class LlmCallerTest : public testing::ScriptedModelTest {
  protected:
    // Built anew for each call, so a test can register listeners or push replies up to that
    // moment.
    LlmCaller caller() { return LlmCaller(scripted_providers(), callbacks); }

    [[nodiscard]] std::expected<llm::ChatResponse, AgentError> call(
        const std::string& provider_name = "p", const std::string& format = "none",
        const std::string& delta_type = "message",
        std::optional<float> temperature = std::nullopt) {
        AgentConfig config;
        config.id = AgentId("a1");
        config.provider = provider_name;
        config.model_id = "model-x";
        config.reasoning_format = ReasoningFormatSetting::parse(format);
        config.delta_type = DeltaTypeSetting::parse(delta_type);
        config.temperature = temperature;
        // Step 2 is a fixed value that the event checks look for; no tools are offered.
        return caller().call(config, {llm::ChatMessage::user("hi")}, std::nullopt, 2);
    }
};

TEST_F(LlmCallerTest, RequestShapeAndEvents) {
    testing::ScriptedReply reply;
    reply.events = {llm::StreamEvent::BlockStart{llm::StreamType::Reasoning},
                    llm::StreamEvent::Delta{"thinking", llm::StreamType::Reasoning},
                    llm::StreamEvent::BlockEnd{llm::StreamType::Reasoning},
                    llm::StreamEvent::BlockStart{llm::StreamType::Text},
                    llm::StreamEvent::Delta{"Hel", llm::StreamType::Text},
                    llm::StreamEvent::Delta{"lo", llm::StreamType::Text},
                    llm::StreamEvent::BlockEnd{llm::StreamType::Text},
                    llm::StreamEvent::Done{llm::Usage{3, 4, 7, {}, {}, {}, {}}, "served-model"}};
    provider->push(reply);
    auto result = call("p", "think_tags", "answer");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->content, "Hello");
    EXPECT_EQ(result->reasoning, "thinking");
    EXPECT_FALSE(result->tool_calls.has_value());
    EXPECT_EQ(result->model, "served-model");
    ASSERT_TRUE(result->usage.has_value());
    EXPECT_EQ(result->usage->total_tokens, 7u);

    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].model, "model-x");
    EXPECT_EQ(requests[0].max_tokens, 4096u);
    EXPECT_TRUE(requests[0].stream);
    EXPECT_FALSE(requests[0].temperature.has_value());
    EXPECT_FALSE(requests[0].tools.has_value());
    EXPECT_EQ(requests[0].reasoning_format, llm::ReasoningFormat::ThinkTags);

    // Eight stream events give three deltas: block starts, block ends and Done are not reported as
    // LlmDelta.
    EXPECT_EQ(recorder->types(), (std::vector<std::string>{"BeforeLlmCall", "LlmDelta", "LlmDelta",
                                                           "LlmDelta", "AfterLlmCall"}));
    auto events = recorder->events();
    EXPECT_EQ(events[0].get_if<CallbackEvent::BeforeLlmCall>()->step, 2u);
    // Reasoning keeps its own delta type; the configured "answer" applies to the text pieces.
    EXPECT_EQ(events[1].get_if<CallbackEvent::LlmDelta>()->delta_type, "reasoning");
    EXPECT_EQ(events[2].get_if<CallbackEvent::LlmDelta>()->delta_type, "answer");
    EXPECT_EQ(events[3].get_if<CallbackEvent::LlmDelta>()->content, "lo");
    auto after = events[4].to_json();
    EXPECT_EQ(after["step"], 2);
    EXPECT_EQ(after["is_final"], true);
    EXPECT_EQ(after["tool_count"], 0);
    EXPECT_EQ(after["content"], "Hello");
    EXPECT_EQ(after["reasoning"], "thinking");
    EXPECT_EQ(after["usage"]["input_tokens"], 3);
}

TEST_F(LlmCallerTest, ToolOnlyReplyAndIds) {
    // The first and third calls come without an id and the second with an empty one, to tell
    // absent from empty.
    provider->push(testing::ScriptedReply::tools(
        {llm::StreamEvent::ToolCall{"a", "{}", std::nullopt},
         llm::StreamEvent::ToolCall{"b", "{\"x\":1}", std::string("")},
         llm::StreamEvent::ToolCall{"c", "{}", std::nullopt}}));
    auto result = call("p", "none", "message", 0.5f);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "");
    EXPECT_FALSE(result->reasoning.has_value());
    ASSERT_TRUE(result->tool_calls.has_value());
    const auto& calls = *result->tool_calls;
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t i : {0u, 2u}) {
        // The 5 characters of call_ and the 36 of a UUID make 41.
        ASSERT_EQ(calls[i].id.size(), 41u);
        EXPECT_TRUE(calls[i].id.starts_with("call_"));
        EXPECT_TRUE(platform::uuid::is_v4(calls[i].id.substr(5)));
    }
    EXPECT_NE(calls[0].id, calls[2].id);
    // The empty id was present, so it is kept; only absent ids are generated.
    EXPECT_EQ(calls[1].id, "");
    EXPECT_EQ(calls[1].function.arguments, "{\"x\":1}");
    EXPECT_EQ(calls[1].type, "function");
    EXPECT_EQ(provider->requests()[0].temperature, 0.5f);

    auto after = recorder->events().back().to_json();
    EXPECT_EQ(after["is_final"], false);
    EXPECT_EQ(after["tool_count"], 3);
    EXPECT_EQ(after["content"], "");
    // Absent values are left out of the JSON rather than written as null, and the exact key count
    // below would catch an extra one.
    EXPECT_FALSE(after.contains("reasoning"));
    EXPECT_FALSE(after.contains("usage"));
    EXPECT_EQ(after.size(), 8u);
}

TEST_F(LlmCallerTest, DoneHandling) {
    // No done at all: the request's model, no usage.
    testing::ScriptedReply no_done;
    no_done.events = {llm::StreamEvent::Delta{"x", llm::StreamType::Text}};
    provider->push(no_done);
    auto first = call();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->model, "model-x");
    EXPECT_FALSE(first->usage.has_value());

    // A later done without usage clears an earlier usage.
    testing::ScriptedReply two_dones;
    two_dones.events = {llm::StreamEvent::Done{llm::Usage{1, 1, {}, {}, {}, {}, {}}, "m1"},
                        llm::StreamEvent::Done{std::nullopt, "m2"}};
    provider->push(two_dones);
    auto second = call();
    ASSERT_TRUE(second);
    // The last Done supplies the model as well as the usage.
    EXPECT_EQ(second->model, "m2");
    EXPECT_FALSE(second->usage.has_value());
}

TEST_F(LlmCallerTest, SystemDeltasCountAsAnswerText) {
    testing::ScriptedReply reply;
    reply.events = {llm::StreamEvent::Delta{"sys", llm::StreamType::System},
                    llm::StreamEvent::Delta{"t", llm::StreamType::Text}};
    provider->push(reply);
    auto result = call();
    ASSERT_TRUE(result);
    // System and text pieces are joined in order of arrival, "sys" then "t", though the delta
    // event of the first keeps the type "system".
    EXPECT_EQ(result->content, "syst");
    EXPECT_EQ(recorder->events()[1].get_if<CallbackEvent::LlmDelta>()->delta_type, "system");
}

// Deltas reach the listeners one at a time, each before the next event is read: a listener
// that holds the first delta holds the provider back once the channel of 64 is full.
TEST_F(LlmCallerTest, SlowListenerHoldsTheProviderBack) {
    testing::ScriptedReply reply;
    const llm::StreamEvent delta = llm::StreamEvent::Delta{"x", llm::StreamType::Text};
    // 300 is far more than the 65 events the provider can hand over while the listener is held, so
    // running ahead would show in the sent counter.
    reply.events.assign(300, delta);
    provider->push(reply);

    struct Holding : Callback {
        void on_event(const CallbackEvent& event) override {
            if (!event.is<CallbackEvent::LlmDelta>()) return;
            std::unique_lock lock(mu);
            ++deltas;
            if (deltas == 1) {
                held = true;
                cv.notify_all();
                // Waiting gives up mu, which lets the test thread lock it to see held and later to
                // set released. One condition variable serves both flags, hence the predicates and
                // notify_all.
                cv.wait(lock, [&] { return released; });
            }
        }
        std::mutex mu;
        std::condition_variable cv;
        bool held = false;
        bool released = false;
        int deltas = 0;
    };
    auto holding = std::make_shared<Holding>();
    callbacks.register_callback(holding);

    // Starts as a failure so that the final check cannot pass unless call() stored a result. It is
    // declared before the thread that writes it, and so outlives that thread.
    std::expected<llm::ChatResponse, AgentError> result =
        std::unexpected(AgentError::other("not run"));
    std::jthread caller_thread([&] { result = call(); });
    {
        std::unique_lock lock(holding->mu);
        // The predicate covers the case where the listener set held before this wait began.
        holding->cv.wait(lock, [&] { return holding->held; });
    }
    // Give the provider every chance to run ahead; it cannot pass the channel's capacity plus
    // the event the consumer holds.
    for (int i = 0; i < 50 && provider->sent.load() < 300; ++i) {
        // 50 rounds of 2 ms give the provider about 100 ms. The loop ends early once all 300 are
        // sent, which already fails the check below.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The checks stay non-fatal until released is set: returning early would leave the jthread
    // destructor joining a thread whose listener still waits.
    EXPECT_LE(provider->sent.load(), 64u + 1u);
    {
        std::lock_guard lock(holding->mu);
        EXPECT_EQ(holding->deltas, 1);
        holding->released = true;
    }
    holding->cv.notify_all();
    // Joined before result and deltas are read, because those reads take no lock.
    caller_thread.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, std::string(300, 'x'));
    EXPECT_EQ(holding->deltas, 300);
}

TEST_F(LlmCallerTest, Failures) {
    struct Case {
        std::string name;
        testing::ScriptedReply reply;
        std::string provider;
        std::string message;
        // Number of LlmDelta events expected before the failure; pieces already delivered are not
        // taken back.
        std::size_t deltas;
    };
    testing::ScriptedReply api;
    api.events = {llm::StreamEvent::Delta{"partial", llm::StreamType::Text}};
    api.result = llm::LlmError::api(500, "boom");
    testing::ScriptedReply error_event;
    error_event.events = {llm::StreamEvent::Delta{"partial", llm::StreamType::Text},
                          llm::StreamEvent::Error{"upstream said no"}};
    // This result differs from the error event, and the expected message shows that the event's
    // text is the one reported.
    error_event.result = llm::LlmError::http("ignored");
    // The endpoint refused: the same body as the event and, with its status, as the result.
    testing::ScriptedReply refused;
    refused.events = {llm::StreamEvent::Error{R"({"error":"nope"})"}};
    // Here the result is the one reported, since it adds the status 404 to the same body.
    refused.result = llm::LlmError::api(404, R"({"error":"nope"})");
    testing::ScriptedReply thrown;
    thrown.events = {llm::StreamEvent::Delta{"partial", llm::StreamType::Text}};
    // An exception in the provider must come back as an error value and not escape from call().
    thrown.throw_after_events = true;
    const std::vector<Case> cases = {
        {"unregistered", testing::ScriptedReply{}, "nobody",
         "LLM error: Provider 'nobody' not found", 0},
        {"api", api, "p", "LLM error: API error (500): boom", 1},
        {"error event", error_event, "p", "LLM error: upstream said no", 1},
        {"refused", refused, "p", R"(LLM error: API error (404): {"error":"nope"})", 0},
        {"panic", thrown, "p", "LLM error: Stream task panicked: provider blew up", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto local_recorder = std::make_shared<testing::RecordingCallback>();
        CallbackManager local_callbacks;
        local_callbacks.register_callback(local_recorder);
        // The provider is registered as "p" in each case, so the lookup of "nobody" fails.
        auto local_provider =
            std::make_shared<testing::ScriptedProvider>("p", std::vector{c.reply});
        llm::LlmProviderManager providers;
        providers.register_provider(local_provider);
        LlmCaller local(std::move(providers), local_callbacks);
        AgentConfig config;
        config.id = AgentId("a1");
        config.provider = c.provider;
        config.model_id = "m";
        auto result = local.call(config, {llm::ChatMessage::user("hi")}, std::nullopt, 0);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        // BeforeLlmCall is expected even for the unregistered name, as it is emitted before the
        // provider is looked up. AfterLlmCall is absent from the list because call returns the
        // error first.
        std::vector<std::string> expected{"BeforeLlmCall"};
        for (std::size_t i = 0; i < c.deltas; ++i) expected.push_back("LlmDelta");
        EXPECT_EQ(local_recorder->types(), expected);
    }
}

}  // namespace
}  // namespace kestrova::agents
