// Whole flows through the runner: a chain of ten agents and a parallel pipeline of ten branches.
// Each is run against a loopback endpoint that answers at once (the HTTP client and the event
// stream included) and against an in-process provider (the framework alone: building the tree
// once, then per step the context, templates, events, the agent loop and the stream channel).
// Reported per agent step, with the process's peak resident memory during the runs.
// Beside them, the same two flows as LangGraph graphs under node against the same loopback
// endpoint (bench/flow_runner/flow_graph.mjs), the two sides taking turns run by run, each timed
// inside its own process; the ratio is the median of the runs' ratios, given once every round's
// answers of the two sides (each agent's reply, by agent) were found the same.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/callbacks/callback_trait.h"
#include "agents/flows/runner/flow_runner.h"
#include "bench/node_worker.h"
#include "bench/ratio.h"
#include "platform/json.h"
#include "sdk/llm_providers/llm_providers.h"
#include "testing/echo_chat_server.h"
#include "testing/scripted_provider.h"

namespace {

using Json = nlohmann::json;

// Both flows have this many agents, and it is also the divisor of the per-step figures and the
// number of answers a complete run must give, so the figures and checks follow when it changes.
constexpr int kAgents = 10;

// Builds an agent's node. An empty parent leaves out the parentPipeline key altogether, which is
// how the chain's agents differ from the branches of the parallel flow.
Json agent_node(const std::string& id, const std::string& parent) {
    Json data{{"name", id},
              {"agentConfig",
               {{"systemPrompt", id + " is one agent of the benchmark."},
                {"provider", "local"},
                {"modelId", "bench-model"}}}};
    if (!parent.empty()) data["parentPipeline"] = parent;
    return Json{{"id", id}, {"type", "agent"}, {"position", {{"x", 0}, {"y", 0}}}, {"data", data}};
}

Json node(const std::string& id, const std::string& type) {
    return Json{
        {"id", id}, {"type", type}, {"position", {{"x", 0}, {"y", 0}}}, {"data", {{"name", id}}}};
}

Json edge(const std::string& source, const std::string& target) {
    return Json{{"id", source + "-" + target}, {"source", source}, {"target", target}};
}

// Links the nodes one after another: previous starts at the trigger and moves on to each new
// agent, giving trigger-agent0, agent0-agent1 and so on to agent8-agent9. That makes eleven nodes
// and ten edges.
kestrova::agents::FlowDefinition chain_flow() {
    Json doc{{"id", "chain"},
             {"name", "Chain"},
             {"description", ""},
             {"nodes", Json::array()},
             {"edges", Json::array()}};
    doc["nodes"].push_back(node("trigger", "message_trigger"));
    std::string previous = "trigger";
    for (int i = 0; i < kAgents; ++i) {
        const std::string id = "agent" + std::to_string(i);
        doc["nodes"].push_back(agent_node(id, ""));
        doc["edges"].push_back(edge(previous, id));
        previous = id;
    }
    return *kestrova::agents::FlowDefinition::from_json(doc);
}

// The only edge goes from the trigger to the pipeline node. The branches have no edges and belong
// to the pipeline through their parentPipeline value "par", which must equal that node's id.
kestrova::agents::FlowDefinition parallel_flow() {
    Json doc{{"id", "fan"},
             {"name", "Fan"},
             {"description", ""},
             {"nodes", Json::array()},
             {"edges", Json::array()}};
    doc["nodes"].push_back(node("trigger", "message_trigger"));
    doc["nodes"].push_back(node("par", "parallel_pipeline"));
    doc["edges"].push_back(edge("trigger", "par"));
    for (int i = 0; i < kAgents; ++i)
        doc["nodes"].push_back(agent_node("branch" + std::to_string(i), "par"));
    return *kestrova::agents::FlowDefinition::from_json(doc);
}

// The forwarder's work per event: a JSON value, then its text.
class Forwarding : public kestrova::agents::Callback {
  public:
    void on_event(const kestrova::agents::CallbackEvent& event) override {
        // The text is thrown away, but DoNotOptimize keeps the compiler from dropping the work, so
        // the cost of turning events into text stays in the timings of both sorts of provider.
        auto text = kestrova::platform::json::dump(event.to_json());
        benchmark::DoNotOptimize(text);
    }
};

kestrova::testing::EchoChatServer& endpoint() {
    // Started on first use and shared by the loopback benchmarks. The pointer is never deleted, so
    // the server lasts until the process ends and no destructor of it runs at exit.
    static auto* server = [] {
        auto* made = new kestrova::testing::EchoChatServer();
        if (!made->start()) std::abort();
        return made;
    }();
    return *server;
}

// The provider name "local" and the model "bench-model" are the ones agent_node writes into every
// agent, so a change here needs the same change there. The name in in_process_providers is bound
// in the same way.
kestrova::llm::LlmProviderManager loopback_providers() {
    kestrova::llm::LlmProviderManager providers;
    kestrova::sdk::register_provider(providers,
                                     {"local", endpoint().base_url(), "sk-bench", "bench-model"});
    return providers;
}

kestrova::llm::LlmProviderManager in_process_providers() {
    auto provider = std::make_shared<kestrova::testing::ScriptedProvider>("local");
    provider->set_default(kestrova::testing::ScriptedReply::text("an answer of a few words"));
    kestrova::llm::LlmProviderManager providers;
    providers.register_provider(provider);
    return providers;
}

// Peak resident memory since the last reset, in KiB (Linux keeps it in /proc/self/status).
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "VmHWM:   51200 kB". Cutting the six characters of the label leaves
        // the number, as stol skips the leading blanks and stops at the unit. Without such a line
        // the result is 0.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Writing 5 to clear_refs makes Linux set the process's peak back to its present resident size.
// Memory still held from the set-up therefore counts in the next reading, but an earlier, higher
// peak does not.
void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// What a run answered: each agent's reply, by agent, as the agents report their completion
// (a parallel group's branches run inside the flow's step and leave no step of their own).
class Answers : public kestrova::agents::Callback {
  public:
    void on_event(const kestrova::agents::CallbackEvent& event) override {
        if (const auto* done = event.get_if<kestrova::agents::CallbackEvent::AgentCompleted>()) {
            // The lock guards the map between on_event and take when they are called from
            // different threads. A second completion of the same agent replaces its first, so the
            // size of the map counts distinct agents.
            std::lock_guard lock(mu_);
            answers_[done->node_id.str()] = done->payload.text;
        }
    }
    // The answers since the last take.
    Json take() {
        std::lock_guard lock(mu_);
        // Hands over the collected answers and leaves an empty object in one locked step, so no
        // answer can fall between the reading and the clearing.
        return std::exchange(answers_, Json::object());
    }

  private:
    std::mutex mu_;
    Json answers_ = Json::object();
};

// Shared by the check recorded in run_flow and the ratio asked for in main, so that both carry the
// same label.
const char* const kShapesWhat =
    "ten-branch parallel vs ten-agent chain, per step, loopback (goal <= 2)";

// The chain's and the parallel flow's runs on the loopback endpoint, each checked to have given
// every one of its agents an answer, before their per-step times are compared.
std::map<std::string, std::size_t>& loopback_answered() {
    // Static because the library calls each benchmark function separately, and may call one
    // several times: the map carries one shape's result over to the other's call, and a later call
    // for a shape overwrites its earlier result.
    static std::map<std::string, std::size_t> all;
    return all;
}

// Times one flow with one set of providers. A non-empty loopback_shape turns on the collecting and
// checking of answers; the in-process benchmarks leave it empty, so the collector is not
// registered and their timings hold no checking.
void run_flow(benchmark::State& state, kestrova::agents::FlowDefinition flow,
              kestrova::llm::LlmProviderManager providers, const std::string& loopback_shape = {}) {
    kestrova::agents::CallbackManager callbacks;
    callbacks.register_callback(std::make_shared<Forwarding>());
    auto answers = std::make_shared<Answers>();
    if (!loopback_shape.empty()) callbacks.register_callback(answers);
    kestrova::agents::FlowRunner runner(std::move(flow), std::move(providers),
                                        kestrova::sdk::ToolsManager{}, callbacks, false);
    // This first run stays outside the timed loop. The peak memory and the collected answers are
    // reset after it, so neither carries over into the measured runs.
    if (!runner.run("warm up")) {
        state.SkipWithError("the flow failed");
        return;
    }
    reset_peak_rss();
    answers->take();
    // Holds the fewest answers given by any run, starting from the full count: runs with 10, 9 and
    // 10 answers leave 9, so one incomplete run is enough to fail the check.
    std::size_t answered = kAgents;
    for (auto _ : state) {
        auto run = runner.run("a short input for every agent");
        if (!run) {
            state.SkipWithError(run.error().message().c_str());
            return;
        }
        if (!loopback_shape.empty()) {
            std::size_t given = 0;
            for (const auto& text : answers->take()) given += !text.get<std::string>().empty();
            // A run that did not end as Completed counts as no answers at all, even if each agent
            // replied.
            if (run->status != kestrova::agents::PipelineStatus::Completed) given = 0;
            answered = std::min(answered, given);
        }
        benchmark::DoNotOptimize(run);
    }
    if (!loopback_shape.empty()) {
        auto& all = loopback_answered();
        all[loopback_shape] = answered;
        // The check needs both shapes. If a filter selects just one of them, the map keeps a
        // single entry and nothing is recorded.
        if (all.size() == 2) {
            const bool every = all["chain"] == kAgents && all["parallel"] == kAgents;
            kestrova::bench::record_check(
                kShapesWhat, every,
                "every run of each shape answered by its " + std::to_string(kAgents) + " agents" +
                    (every ? ""
                           : " (fewest: chain " + std::to_string(all["chain"]) + ", parallel " +
                                 std::to_string(all["parallel"]) + ")"));
        }
    }
    // The rate is agent steps per second and kInvert turns it into seconds per step: 100
    // iterations in 2 s are 1000 steps, 500 a second, hence 2 ms each. For the parallel flow this
    // is elapsed time shared out over ten branches, not the duration of one branch.
    state.counters["per_agent_step"] =
        benchmark::Counter(static_cast<double>(kAgents) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}

void BM_TenAgentChain_Loopback(benchmark::State& state) {
    run_flow(state, chain_flow(), loopback_providers(), "chain");
}
// Wall time is used because a step's waiting, and work done on other threads, would be missing
// from the CPU time of the benchmark's own thread.
BENCHMARK(BM_TenAgentChain_Loopback)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TenBranchParallel_Loopback(benchmark::State& state) {
    run_flow(state, parallel_flow(), loopback_providers(), "parallel");
}
BENCHMARK(BM_TenBranchParallel_Loopback)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TenAgentChain_InProcess(benchmark::State& state) {
    run_flow(state, chain_flow(), in_process_providers());
}
BENCHMARK(BM_TenAgentChain_InProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TenBranchParallel_InProcess(benchmark::State& state) {
    run_flow(state, parallel_flow(), in_process_providers());
}
BENCHMARK(BM_TenBranchParallel_InProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Runs the flow here and its LangGraph counterpart in one node process that is started once,
// before the rounds, so the start of node is not part of a round's time on our side.
void interleaved_with_langgraph(benchmark::State& state, kestrova::agents::FlowDefinition flow,
                                const std::string& kind, const std::string& what) {
    const std::filesystem::path dir = KESTROVA_FLOW_RUNNER_BENCH_DIR;
    if (!std::filesystem::exists(dir / "node_modules" / "@langchain" / "langgraph")) {
        return state.SkipWithError("run `npm ci --ignore-scripts` in bench/flow_runner first");
    }
    kestrova::bench::NodeWorker node(
        {(dir / "flow_graph.mjs").string(), kind, endpoint().base_url(), "serve"});
    kestrova::agents::CallbackManager callbacks;
    callbacks.register_callback(std::make_shared<Forwarding>());
    auto answers = std::make_shared<Answers>();
    callbacks.register_callback(answers);
    kestrova::agents::FlowRunner runner(std::move(flow), loopback_providers(),
                                        kestrova::sdk::ToolsManager{}, callbacks, false);
    for (int i = 0; i < 2; ++i) {
        if (!runner.run("warm up")) return state.SkipWithError("the flow failed");
    }
    // Drops the warm-up answers. Left in the map, they would stand in for an agent that gave no
    // reply in the first round.
    answers->take();
    kestrova::bench::Interleaved result{what, "LangGraph (node)", {}, {}};
    const auto compared = kestrova::bench::take_turns_comparing_answers(
        state, node,
        [&](double& seconds) -> std::expected<Json, std::string> {
            const auto start = std::chrono::steady_clock::now();
            auto run = runner.run("a short input for every agent");
            // The clock is read before the error check and before the answers are taken, so
            // neither counts as flow time.
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!run) return std::unexpected(run.error().message());
            return answers->take();
        },
        [](const Json& ours, const Json& theirs) -> std::optional<std::string> {
            // Equal answers alone are not enough: two empty objects would also be equal, so the
            // full count of agents is required too. Agents are matched by id, so both sides must
            // use the same ones, such as agent0 or branch0.
            if (ours == theirs && ours.size() == kAgents) return std::nullopt;
            return "ours " + ours.dump().substr(0, 300) + ", LangGraph " +
                   theirs.dump().substr(0, 300);
        },
        result);
    if (!compared) return;
    kestrova::bench::record_check(what, compared->differing == 0,
                                  compared->differing == 0
                                      ? std::to_string(compared->rounds) +
                                            " rounds, each agent's reply identical in every round"
                                      : std::to_string(compared->differing) + " of " +
                                            std::to_string(compared->rounds) +
                                            " rounds differ; first: " + compared->first_difference);
    // The median run time in seconds is divided by the ten agents and scaled to microseconds: a
    // median of 0.02 s gives 2000.
    state.counters["ours_per_step_us"] = kestrova::bench::median(result.ours_s) / kAgents * 1e6;
    state.counters["langgraph_per_step_us"] =
        kestrova::bench::median(result.theirs_s) / kAgents * 1e6;
    kestrova::bench::record_interleaved(std::move(result));
}

void BM_Interleaved_ChainVsLangGraph(benchmark::State& state) {
    interleaved_with_langgraph(state, chain_flow(), "chain",
                               "ten-agent chain on the loopback endpoint");
}
// With the iteration count fixed, the library does not call the function repeatedly to find one,
// which would start a node process and warm up again each time.
BENCHMARK(BM_Interleaved_ChainVsLangGraph)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

void BM_Interleaved_ParallelVsLangGraph(benchmark::State& state) {
    interleaved_with_langgraph(state, parallel_flow(), "parallel",
                               "ten-branch parallel flow on the loopback endpoint");
}
BENCHMARK(BM_Interleaved_ParallelVsLangGraph)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kestrova::bench::run_and_print_ratios(
        argc, argv, {{kShapesWhat, "BM_TenBranchParallel_Loopback", "BM_TenAgentChain_Loopback"}});
}
