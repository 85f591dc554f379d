// What the agent loop itself costs, apart from the model and the network:
// - the time from a tool's result to the first request of the next model call arriving at a
//   loopback endpoint (building the messages and the request, the events in between, the HTTP
//   client), for our agent and for the openai client's streaming helper under node driving the
//   same two-step conversation against the same endpoint;
// - the whole two-step conversation, both ways, the two sides taking turns round by round;
// - the cost of one streamed delta through three registered listeners, with no network at all.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/agent/agent.h"
#include "bench/node_worker.h"
#include "bench/ratio.h"
#include "platform/json.h"
#include "sdk/llm_providers/llm_providers.h"
#include "testing/http_server.h"
#include "testing/scripted_provider.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string chunk(const Json& delta, const Json& finish = nullptr) {
    Json c{{"id", "chatcmpl-bench"},
           {"object", "chat.completion.chunk"},
           {"created", 1700000000},
           {"model", "bench-model"},
           {"choices",
            Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + c.dump() + "\n\n";
}

// An endpoint that answers at once: a tool call when the conversation has no tool message yet,
// otherwise the final text. It notes when each second-step request arrived, and the tool result
// that request carried (what the client made of the tool call).
class BenchEndpoint {
  public:
    BenchEndpoint() {
        const Json call{
            {"index", 0},
            {"id", "call_bench"},
            {"type", "function"},
            {"function", Json{{"name", "upper"}, {"arguments", R"({"text":"hello"})"}}}};
        tool_reply_ =
            chunk(Json{
                {"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}) +
            chunk(Json::object(), "tool_calls") + "data: [DONE]\n\n";
        text_reply_ = chunk(Json{{"role", "assistant"}, {"content", "Done: "}}) +
                      chunk(Json{{"content", "HELLO"}}) + chunk(Json::object(), "stop") +
                      "data: [DONE]\n\n";
        server_.route(
            "POST", "/v1/chat/completions",
            [this](const httplib::Request& req, httplib::Response& res) {
                const auto arrived = Clock::now();
                const bool second_step = req.body.find(R"("role":"tool")") != std::string::npos;
                if (second_step) {
                    std::string tool_result;
                    const auto body = Json::parse(req.body, nullptr, false);
                    if (!body.is_discarded() && body.contains("messages")) {
                        for (const auto& m : body["messages"]) {
                            if (m.value("role", "") == "tool" && m.contains("content"))
                                tool_result = m["content"].dump();
                        }
                    }
                    std::lock_guard lock(mu_);
                    arrivals_.push_back(arrived);
                    tool_results_.push_back(std::move(tool_result));
                }
                res.set_content(second_step ? text_reply_ : tool_reply_, "text/event-stream");
            });
    }
    bool start() { return server_.start(); }
    std::string base_url() const { return server_.base_url() + "/v1"; }
    std::vector<Clock::time_point> take_arrivals() {
        std::lock_guard lock(mu_);
        return std::exchange(arrivals_, {});
    }
    // The tool results the second-step requests carried (as JSON text), since the last take.
    std::vector<std::string> take_tool_results() {
        std::lock_guard lock(mu_);
        return std::exchange(tool_results_, {});
    }

  private:
    kestrova::testing::LoopbackServer server_;
    std::string tool_reply_;
    std::string text_reply_;
    std::mutex mu_;
    std::vector<Clock::time_point> arrivals_;
    std::vector<std::string> tool_results_;
};

BenchEndpoint& endpoint() {
    static BenchEndpoint* e = [] {
        auto* made = new BenchEndpoint();
        if (!made->start()) std::abort();
        return made;
    }();
    return *e;
}

class UpperTool : public kestrova::sdk::Tool {
  public:
    std::string_view id() const override { return "upper"; }
    std::string_view name() const override { return "upper"; }
    std::string_view description() const override { return "upper-cases a text"; }
    Json schema() const override {
        return Json::parse(
            R"({"type":"function","function":{"name":"upper","description":"upper-cases a text",)"
            R"("parameters":{"type":"object","properties":{"text":{"type":"string"}}}}})");
    }
    [[nodiscard]] std::expected<std::string, kestrova::sdk::ToolError> execute(
        std::string_view arguments) override {
        auto args = kestrova::platform::json::parse(arguments);
        std::string text = args ? args->value("text", std::string()) : std::string();
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        done = Clock::now();
        return text;
    }
    Clock::time_point done;
};

std::shared_ptr<kestrova::agents::Agent> loopback_agent(
    std::shared_ptr<UpperTool> tool, kestrova::agents::CallbackManager callbacks) {
    kestrova::llm::LlmProviderManager providers;
    kestrova::sdk::register_provider(providers,
                                     {"local", endpoint().base_url(), "sk-bench", "bench-model"});
    kestrova::sdk::ToolsManager tools;
    tools.register_tool(std::move(tool));
    kestrova::agents::AgentConfig config;
    config.name = "Shouter";
    config.system_prompt = "Shout.";
    config.provider = "local";
    config.model_id = "bench-model";
    return std::make_shared<kestrova::agents::Agent>(std::move(config), std::move(providers), tools,
                                                     std::move(callbacks));
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_Agent_ToolResultToNextRequest(benchmark::State& state) {
    auto tool = std::make_shared<UpperTool>();
    auto agent = loopback_agent(tool, kestrova::agents::CallbackManager{});
    endpoint().take_arrivals();
    for (auto _ : state) {
        auto result = agent->run("make it loud");
        if (!result || result->content != "Done: HELLO") {
            state.SkipWithError("conversation failed");
            return;
        }
        auto arrivals = endpoint().take_arrivals();
        state.SetIterationTime(seconds(arrivals.at(0) - tool->done));
    }
}
BENCHMARK(BM_Agent_ToolResultToNextRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_Agent_TwoStepConversation(benchmark::State& state) {
    auto agent = loopback_agent(std::make_shared<UpperTool>(), kestrova::agents::CallbackManager{});
    for (auto _ : state) {
        auto result = agent->run("make it loud");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_Agent_TwoStepConversation)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same conversation from node, taking turns with ours: one round of ours, one of node's,
// and so on, so both sides meet the same machine load; the ratio is the median of the rounds'
// ratios. Both processes read CLOCK_MONOTONIC (libuv's hrtime and steady_clock), so the script's
// "tool result ready" instants compare with the endpoint's arrival instants directly. Each round
// of each side must end with the same answer after handing the endpoint the same tool result;
// the ratios are printed only when every round did.
void BM_Interleaved_AgentVsNodeOpenAi(benchmark::State& state) {
    const std::filesystem::path dir = KESTROVA_AGENT_LOOP_BENCH_DIR;
    if (!std::filesystem::exists(dir / "node_modules" / "openai")) {
        return state.SkipWithError("run `npm ci` in bench/agent_loop first");
    }
    kestrova::bench::NodeWorker node(
        {(dir / "two_step_openai.mjs").string(), endpoint().base_url(), "serve"});
    auto tool = std::make_shared<UpperTool>();
    auto agent = loopback_agent(tool, kestrova::agents::CallbackManager{});
    // Warm both up: connections, the JIT, first allocations.
    for (int i = 0; i < 3; ++i) {
        (void)agent->run("make it loud");
        if (!node.round()) return state.SkipWithError("node failed");
    }
    endpoint().take_arrivals();
    endpoint().take_tool_results();
    std::size_t differing = 0;
    std::string first_difference;
    kestrova::bench::Interleaved total{
        "agent two-step tool conversation", "openai client (node)", {}, {}};
    kestrova::bench::Interleaved gap{"tool result to next request", "openai client (node)", {}, {}};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto result = agent->run("make it loud");
        const double ours = seconds(Clock::now() - start);
        auto arrivals = endpoint().take_arrivals();
        const auto ours_tool = endpoint().take_tool_results();
        if (!result || arrivals.empty()) return state.SkipWithError("conversation failed");
        total.ours_s.push_back(ours);
        gap.ours_s.push_back(seconds(arrivals[0] - tool->done));

        auto row = node.round();
        arrivals = endpoint().take_arrivals();
        const auto theirs_tool = endpoint().take_tool_results();
        if (!row || arrivals.empty()) return state.SkipWithError("node failed");
        const std::string theirs_answer = row->value("answer", std::string());
        if (result->content.empty() || result->content != theirs_answer ||
            ours_tool != theirs_tool || ours_tool.size() != 1) {
            if (differing++ == 0) {
                first_difference =
                    "ours answered \"" + result->content + "\" after the tool result " +
                    (ours_tool.empty() ? "(none)" : ours_tool[0]) + ", node answered \"" +
                    theirs_answer + "\" after " + (theirs_tool.empty() ? "(none)" : theirs_tool[0]);
            }
        }
        const auto arrived_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(arrivals[0].time_since_epoch())
                .count();
        const double theirs =
            static_cast<double>(std::stoll((*row)["total_ns"].get<std::string>())) / 1e9;
        total.theirs_s.push_back(theirs);
        gap.theirs_s.push_back(
            static_cast<double>(arrived_ns -
                                std::stoll((*row)["tool_done_ns"].get<std::string>())) /
            1e9);
        state.SetIterationTime(ours + theirs);
    }
    const std::string detail =
        differing == 0 ? std::to_string(total.ours_s.size()) +
                             " rounds, each ending in the same answer after the same tool result"
                       : std::to_string(differing) + " rounds differ; first: " + first_difference;
    kestrova::bench::record_check(total.what, differing == 0, detail);
    kestrova::bench::record_check(gap.what, differing == 0, detail);
    state.counters["ours_us"] = kestrova::bench::median(total.ours_s) * 1e6;
    state.counters["node_us"] = kestrova::bench::median(total.theirs_s) * 1e6;
    state.counters["ours_gap_us"] = kestrova::bench::median(gap.ours_s) * 1e6;
    state.counters["node_gap_us"] = kestrova::bench::median(gap.theirs_s) * 1e6;
    kestrova::bench::record_interleaved(std::move(total));
    kestrova::bench::record_interleaved(std::move(gap));
}
BENCHMARK(BM_Interleaved_AgentVsNodeOpenAi)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// Listeners: one that only looks at the event, and one that does what the composer's forwarder
// does with every event (JSON value, then text).
class Looking : public kestrova::agents::Callback {
  public:
    void on_event(const kestrova::agents::CallbackEvent& event) override {
        benchmark::DoNotOptimize(event.type_name());
    }
};
class Forwarding : public kestrova::agents::Callback {
  public:
    void on_event(const kestrova::agents::CallbackEvent& event) override {
        auto text = kestrova::platform::json::dump(event.to_json());
        benchmark::DoNotOptimize(text);
    }
};

// One model call streaming `deltas` pieces in process (no network), with three listeners.
void BM_DeltaThroughThreeListeners(benchmark::State& state) {
    const auto deltas = static_cast<std::size_t>(state.range(0));
    const bool forwarding = state.range(1) != 0;
    kestrova::testing::ScriptedReply reply;
    reply.events.push_back(kestrova::llm::StreamEvent::BlockStart{kestrova::llm::StreamType::Text});
    for (std::size_t i = 0; i < deltas; ++i)
        reply.events.push_back(
            kestrova::llm::StreamEvent::Delta{"token ", kestrova::llm::StreamType::Text});
    reply.events.push_back(kestrova::llm::StreamEvent::BlockEnd{kestrova::llm::StreamType::Text});
    reply.events.push_back(kestrova::llm::StreamEvent::Done{std::nullopt, "m"});
    auto provider = std::make_shared<kestrova::testing::ScriptedProvider>("p");
    provider->set_default(reply);

    kestrova::agents::CallbackManager callbacks;
    for (int i = 0; i < 3; ++i) {
        if (forwarding) {
            callbacks.register_callback(std::make_shared<Forwarding>());
        } else {
            callbacks.register_callback(std::make_shared<Looking>());
        }
    }
    kestrova::llm::LlmProviderManager providers;
    providers.register_provider(provider);
    kestrova::agents::AgentConfig config;
    config.provider = "p";
    config.model_id = "m";
    kestrova::agents::Agent agent(config, std::move(providers), kestrova::sdk::ToolsManager{},
                                  callbacks);
    for (auto _ : state) {
        auto result = agent.run("go");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(deltas) * state.iterations());
    state.counters["per_delta"] =
        benchmark::Counter(static_cast<double>(deltas) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeltaThroughThreeListeners)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"deltas", "forwarding"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kestrova::bench::run_and_print_ratios(argc, argv, {});
}
