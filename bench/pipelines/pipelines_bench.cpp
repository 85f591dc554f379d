// What the pipelines cost apart from the agents they run:
// - a linear run of 1,000 trivial steps (events to one listener, context, step records), shown
//   per step;
// - a fan-out of 64 trivial branches on the runtime's threads;
// - abandoning a parallel group: the time from a failing branch to execute returning, while the
//   other 63 branches are still inside their node (each finishes its node call first);
// beside the same chain and fan-out as LangGraph state graphs under node, in the same run, the
// two sides taking turns round by round, each timed inside its own process. Every step answers
// with a digit from its input's length and its place, so a step skipped, repeated or run out of
// order shows in the answers, which are compared round by round before a ratio is printed.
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
#include "agents/pipelines/linear.h"
#include "agents/pipelines/parallel.h"
#include "bench/node_worker.h"
#include "bench/ratio.h"

namespace {

using Clock = std::chrono::steady_clock;

// An agent that answers at once (the digit (length of its input + place) % 10), or after a
// pause, or fails.
class TrivialAgent final : public kestrova::agents::BaseAgent {
  public:
    TrivialAgent(std::string id, std::chrono::milliseconds pause = {}, bool fail = false,
                 std::size_t place = 0)
        : pause_(pause), fail_(fail), place_(place) {
        config_.id = kestrova::agents::AgentId(id);
        config_.name = std::move(id);
    }
    const kestrova::agents::AgentId& id() const override { return config_.id; }
    const std::string& name() const override { return config_.name; }
    const kestrova::agents::AgentConfig& config() const override { return config_; }
    [[nodiscard]] std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>
    run_input(kestrova::agents::AgentInput input, std::stop_token) override {
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        if (fail_) return std::unexpected(kestrova::agents::AgentError::other("branch failed"));
        kestrova::agents::AgentResult r;
        r.content = std::to_string((input.text.size() + place_) % 10);
        r.payload.text = r.content;
        return r;
    }
    void set_runtime_system_prompt(std::string) override {}
    void clear_memory() override {}

  private:
    kestrova::agents::AgentConfig config_;
    std::chrono::milliseconds pause_;
    bool fail_;
    std::size_t place_;
};

std::shared_ptr<TrivialAgent> step_agent(const std::string& prefix, int place) {
    return std::make_shared<TrivialAgent>(prefix + std::to_string(place),
                                          std::chrono::milliseconds{}, false,
                                          static_cast<std::size_t>(place));
}

class Looking : public kestrova::agents::Callback {
  public:
    void on_event(const kestrova::agents::CallbackEvent& event) override {
        benchmark::DoNotOptimize(event.type_name());
    }
};

kestrova::agents::CallbackManager one_listener() {
    kestrova::agents::CallbackManager callbacks;
    callbacks.register_callback(std::make_shared<Looking>());
    return callbacks;
}

void BM_LinearRun(benchmark::State& state) {
    const auto steps = static_cast<int>(state.range(0));
    kestrova::agents::LinearFlowPipeline p("bench", "");
    p.base().callbacks = one_listener();
    for (int i = 0; i < steps; ++i) p.add_agent(step_agent("s", i));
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
    kestrova::agents::ParallelPipeline p("fan", "");
    p.base().callbacks = one_listener();
    for (int i = 0; i < branches; ++i) p.add_agent(step_agent("b", i));
    for (auto _ : state) {
        auto run = p.execute("go");
        benchmark::DoNotOptimize(run);
    }
}
BENCHMARK(BM_FanOut)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Notes when the group's failure is reported.
class FailureClock : public kestrova::agents::Callback {
  public:
    void on_event(const kestrova::agents::CallbackEvent& event) override {
        if (event.is<kestrova::agents::CallbackEvent::PipelineError>()) at = Clock::now();
    }
    Clock::time_point at;
};

void BM_AbandonParallelGroup(benchmark::State& state) {
    const auto pause = std::chrono::milliseconds(state.range(0));
    auto clock = std::make_shared<FailureClock>();
    kestrova::agents::ParallelPipeline p("fan", "");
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
// A fixed count of rounds: the timed part is far shorter than a round (which waits for every
// branch), so the library's own choice ran tens of thousands of rounds for over a minute.
BENCHMARK(BM_AbandonParallelGroup)
    ->Arg(0)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// Where two rounds' answers part: the first step whose answer differs, or the counts.
std::string where_differ(const nlohmann::json& ours, const nlohmann::json& theirs) {
    if (ours.size() != theirs.size()) {
        return "ours answered " + std::to_string(ours.size()) + " steps, LangGraph " +
               std::to_string(theirs.size());
    }
    if (ours.is_array() && theirs.is_array()) {
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (ours[i] != theirs[i]) {
                return "at step " + std::to_string(i) + " ours " + ours[i].dump() + ", LangGraph " +
                       theirs[i].dump();
            }
        }
    }
    if (ours.is_object() && theirs.is_object()) {
        for (const auto& [name, answer] : ours.items()) {
            if (!theirs.contains(name)) return "LangGraph has no answer of " + name;
            if (theirs[name] != answer) {
                return name + ": ours " + answer.dump() + ", LangGraph " + theirs[name].dump();
            }
        }
    }
    return "ours " + ours.dump().substr(0, 200) + ", LangGraph " + theirs.dump().substr(0, 200);
}

// The same shapes as LangGraph graphs under node, taking turns with ours (one run of ours, one
// of theirs, ...) so both meet the same machine load; the ratio is the median of the rounds'
// ratios. A round's answers: [step name, its answer] in the order the steps ran (linear), or
// {branch name: its answer} (fan-out). `ours_round` times its run alone, into its argument, and
// then gives the answers.
void interleaved(benchmark::State& state, const std::string& kind, int size,
                 const std::function<nlohmann::json(double&)>& ours_round,
                 const std::string& what) {
    const std::filesystem::path dir = KESTROVA_PIPELINES_BENCH_DIR;
    if (!std::filesystem::exists(dir / "node_modules" / "@langchain" / "langgraph")) {
        return state.SkipWithError(
            "run `npm ci --ignore-scripts` in bench/pipelines first (node and LangGraph)");
    }
    kestrova::bench::NodeWorker node(
        {(dir / "graph_steps.mjs").string(), kind, std::to_string(size), "serve"});
    double warm = 0;
    ours_round(warm);
    ours_round(warm);
    kestrova::bench::Interleaved result{what, "LangGraph (node)", {}, {}};
    const auto compared = kestrova::bench::take_turns_comparing_answers(
        state, node, ours_round,
        [&](const nlohmann::json& ours,
            const nlohmann::json& theirs) -> std::optional<std::string> {
            if (ours.size() == static_cast<std::size_t>(size) && ours == theirs) {
                return std::nullopt;
            }
            return where_differ(ours, theirs);
        },
        result);
    if (!compared) return;
    kestrova::bench::record_check(
        what, compared->differing == 0,
        compared->differing == 0
            ? std::to_string(compared->rounds) + " rounds, the " + std::to_string(size) +
                  " steps' answers identical in every round"
            : std::to_string(compared->differing) + " of " + std::to_string(compared->rounds) +
                  " rounds differ; first: " + compared->first_difference);
    state.counters["ours_ms"] = kestrova::bench::median(result.ours_s) * 1e3;
    state.counters["langgraph_ms"] = kestrova::bench::median(result.theirs_s) * 1e3;
    kestrova::bench::record_interleaved(std::move(result));
}

void BM_Interleaved_LinearVsLangGraph(benchmark::State& state) {
    kestrova::agents::LinearFlowPipeline p("bench", "");
    p.base().callbacks = one_listener();
    for (int i = 0; i < 1000; ++i) p.add_agent(step_agent("s", i));
    interleaved(
        state, "linear", 1000,
        [&](double& seconds) {
            nlohmann::json answers = nlohmann::json::array();
            const auto start = Clock::now();
            auto run = p.execute("go");
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!run) return answers;
            for (const auto& step : run->steps) answers.push_back({step.node_name, step.output});
            return answers;
        },
        "linear run of 1,000 trivial steps");
}
BENCHMARK(BM_Interleaved_LinearVsLangGraph)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

void BM_Interleaved_FanOutVsLangGraph(benchmark::State& state) {
    kestrova::agents::ParallelPipeline p("fan", "");
    p.base().callbacks = one_listener();
    for (int i = 0; i < 64; ++i) p.add_agent(step_agent("b", i));
    interleaved(
        state, "fanout", 64,
        [&](double& seconds) {
            nlohmann::json answers = nlohmann::json::object();
            const auto start = Clock::now();
            auto run = p.execute("go");
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!run) return answers;
            for (const auto& step : run->steps) answers[step.node_name] = step.output;
            return answers;
        },
        "fan-out of 64 trivial branches");
}
BENCHMARK(BM_Interleaved_FanOutVsLangGraph)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kestrova::bench::run_and_print_ratios(argc, argv, {});
}
