// What the pipelines cost apart from the agents they run:
// - a linear run of 1,000 trivial steps (events to one listener, context, step records), shown
//   per step;
// - a fan-out of 64 trivial branches on the runtime's threads;
// - abandoning a parallel group: the time from a failing branch to execute returning, while the
//   other 63 branches are still inside their node (each finishes its node call first);
// beside the same chain and fan-out as LangGraph state graphs under node, in the same run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/callbacks/callback_manager.h"
#include "agents/pipelines/linear/linear.h"
#include "agents/pipelines/parallel/parallel.h"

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

// The same shapes under node.
std::vector<double> node_rounds(const std::string& kind, int size, int rounds) {
    const std::filesystem::path dir = KESTROVA_PIPELINES_BENCH_DIR;
    std::vector<double> out;
    if (!std::filesystem::exists(dir / "node_modules" / "@langchain" / "langgraph")) return out;
    const std::string command = "node '" + (dir / "graph_steps.mjs").string() + "' " + kind + " " +
                                std::to_string(size) + " " + std::to_string(rounds) +
                                " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("ns")) continue;
        out.push_back(static_cast<double>(std::stoll(j["ns"].get<std::string>())) / 1e9);
    }
    if (::pclose(pipe) != 0) out.clear();
    return out;
}

void report_node(benchmark::State& state, const std::vector<double>& samples, int steps) {
    if (samples.empty()) {
        state.SkipWithError(
            "run `npm ci --ignore-scripts` in bench/pipelines first (node and LangGraph)");
        return;
    }
    std::size_t i = 0;
    double total = 0;
    for (auto _ : state) {
        const double s = samples[i++ % samples.size()];
        total += s;
        state.SetIterationTime(s);
    }
    if (steps > 0) {
        state.counters["per_step_us"] =
            total / static_cast<double>(state.iterations()) / steps * 1e6;
    }
}

void BM_LangGraph_LinearRun(benchmark::State& state) {
    static const auto samples = node_rounds("linear", 1000, 5);
    report_node(state, samples, 1000);
}
BENCHMARK(BM_LangGraph_LinearRun)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LangGraph_FanOut(benchmark::State& state) {
    static const auto samples = node_rounds("fanout", 64, 20);
    report_node(state, samples, 0);
}
BENCHMARK(BM_LangGraph_FanOut)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
