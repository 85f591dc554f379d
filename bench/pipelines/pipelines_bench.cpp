// What the pipelines cost apart from the agents they run:
// - a linear run of 1,000 trivial steps (events to one listener, context, step records), shown
//   per step;
// - a fan-out of 64 trivial branches on the runtime's threads;
// - abandoning a parallel group: the time from a failing branch to execute returning, while the
//   other 63 branches are still inside their node (each finishes its node call first);
// beside the same chain and fan-out as LangGraph state graphs under node, in the same run, the
// two sides taking turns round by round.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/callbacks/callback_manager.h"
#include "agents/pipelines/linear/linear.h"
#include "agents/pipelines/parallel/parallel.h"
#include "bench/node_worker.h"
#include "bench/ratio.h"

namespace {

using kestrova_agents::agent::base::BaseAgent;
using kestrova_agents::callbacks::callback_events::CallbackEvent;
using kestrova_agents::callbacks::callback_manager::CallbackManager;
using kestrova_agents::callbacks::callback_trait::Callback;
using kestrova_agents::error::AgentError;
using kestrova_agents::pipelines::linear::LinearFlowPipeline;
using kestrova_agents::pipelines::parallel::ParallelPipeline;
using kestrova_agents::types::agent::AgentConfig;
using kestrova_agents::types::agent::AgentInput;
using kestrova_agents::types::agent::AgentResult;
using Clock = std::chrono::steady_clock;

// An agent that answers at once, or after a pause, or fails.
class TrivialAgent final : public BaseAgent {
  public:
    TrivialAgent(std::string id, std::chrono::milliseconds pause = {}, bool fail = false)
        : pause_(pause), fail_(fail) {
        config_.id = id;
        config_.name = std::move(id);
    }
    const std::string& id() const override { return config_.id; }
    const std::string& name() const override { return config_.name; }
    const AgentConfig& config() const override { return config_; }
    [[nodiscard]] std::expected<AgentResult, AgentError> run_input(AgentInput input,
                                                                   std::stop_token) override {
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        if (fail_) return std::unexpected(AgentError::other("branch failed"));
        AgentResult r;
        r.content = std::to_string(input.text.size() % 10);
        r.payload.text = r.content;
        return r;
    }
    void set_runtime_system_prompt(std::string) override {}
    void clear_memory() override {}

  private:
    AgentConfig config_;
    std::chrono::milliseconds pause_;
    bool fail_;
};

class Looking : public Callback {
  public:
    void on_event(const CallbackEvent& event) override {
        benchmark::DoNotOptimize(event.type_name());
    }
};

CallbackManager one_listener() {
    CallbackManager callbacks;
    callbacks.register_callback(std::make_shared<Looking>());
    return callbacks;
}

void BM_LinearRun(benchmark::State& state) {
    const auto steps = static_cast<int>(state.range(0));
    LinearFlowPipeline p("bench", "");
    p.base().callbacks = one_listener();
    for (int i = 0; i < steps; ++i)
        p.add_agent(std::make_shared<TrivialAgent>("s" + std::to_string(i)));
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto run = p.execute("go");
        total += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(run);
    }
    state.counters["per_step_us"] =
        total / static_cast<double>(state.iterations()) / static_cast<double>(steps) * 1e6;
}
BENCHMARK(BM_LinearRun)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanOut(benchmark::State& state) {
    const auto branches = static_cast<int>(state.range(0));
    ParallelPipeline p("fan", "");
    p.base().callbacks = one_listener();
    for (int i = 0; i < branches; ++i)
        p.add_agent(std::make_shared<TrivialAgent>("b" + std::to_string(i)));
    for (auto _ : state) {
        auto run = p.execute("go");
        benchmark::DoNotOptimize(run);
    }
}
BENCHMARK(BM_FanOut)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Notes when the group's failure is reported.
class FailureClock : public Callback {
  public:
    void on_event(const CallbackEvent& event) override {
        if (event.is<CallbackEvent::PipelineError>()) at = Clock::now();
    }
    Clock::time_point at;
};

void BM_AbandonParallelGroup(benchmark::State& state) {
    const auto pause = std::chrono::milliseconds(state.range(0));
    auto clock = std::make_shared<FailureClock>();
    ParallelPipeline p("fan", "");
    p.base().callbacks.register_callback(clock);
    p.add_agent(std::make_shared<TrivialAgent>("bad", std::chrono::milliseconds(1), true));
    for (int i = 0; i < 63; ++i)
        p.add_agent(std::make_shared<TrivialAgent>("b" + std::to_string(i), pause));
    for (auto _ : state) {
        p.set_cancel(std::stop_source{});
        auto run = p.execute("go");
        const auto returned = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(returned - clock->at).count());
        benchmark::DoNotOptimize(run);
    }
}
BENCHMARK(BM_AbandonParallelGroup)->Arg(0)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same shapes as LangGraph graphs under node, taking turns with ours (one run of ours, one
// of theirs, ...) so both meet the same machine load; the ratio is the median of the rounds'
// ratios.
void interleaved(benchmark::State& state, const std::string& kind, int size,
                 const std::function<void()>& ours_round, const std::string& what) {
    const std::filesystem::path dir = KESTROVA_PIPELINES_BENCH_DIR;
    if (!std::filesystem::exists(dir / "node_modules" / "@langchain" / "langgraph")) {
        return state.SkipWithError(
            "run `npm ci --ignore-scripts` in bench/pipelines first (node and LangGraph)");
    }
    kestrova_bench::NodeWorker node(
        {(dir / "graph_steps.mjs").string(), kind, std::to_string(size), "serve"});
    ours_round();
    ours_round();
    kestrova_bench::Interleaved result{what, "LangGraph (node)", {}, {}};
    const bool done = kestrova_bench::take_turns_with_node(
        state, node,
        [&]() -> std::optional<std::string> {
            ours_round();
            return std::nullopt;
        },
        result);
    if (!done) return;
    state.counters["ours_ms"] = kestrova_bench::median(result.ours_s) * 1e3;
    state.counters["langgraph_ms"] = kestrova_bench::median(result.theirs_s) * 1e3;
    kestrova_bench::record_interleaved(std::move(result));
}

void BM_Interleaved_LinearVsLangGraph(benchmark::State& state) {
    LinearFlowPipeline p("bench", "");
    p.base().callbacks = one_listener();
    for (int i = 0; i < 1000; ++i)
        p.add_agent(std::make_shared<TrivialAgent>("s" + std::to_string(i)));
    interleaved(
        state, "linear", 1000, [&] { benchmark::DoNotOptimize(p.execute("go")); },
        "linear run of 1,000 trivial steps");
}
BENCHMARK(BM_Interleaved_LinearVsLangGraph)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

void BM_Interleaved_FanOutVsLangGraph(benchmark::State& state) {
    ParallelPipeline p("fan", "");
    p.base().callbacks = one_listener();
    for (int i = 0; i < 64; ++i)
        p.add_agent(std::make_shared<TrivialAgent>("b" + std::to_string(i)));
    interleaved(
        state, "fanout", 64, [&] { benchmark::DoNotOptimize(p.execute("go")); },
        "fan-out of 64 trivial branches");
}
BENCHMARK(BM_Interleaved_FanOutVsLangGraph)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kestrova_bench::run_and_print_ratios(argc, argv, {});
}
