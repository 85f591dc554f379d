// Flow documents at size:
// - reading a 2,000-node, 4,000-edge document (JSON parse, then the typed reader), and reading
//   plus putting its roots in wiring order;
// - listing a store of 1,000 flows (every file read, parsed and checked);
// beside jq reading the same files in the same run (one jq process per round, so its time
// includes starting the process, which is what a script doing the same read pays).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/flows/store.h"
#include "agents/flows/types/definition.h"
#include "agents/flows/types/graph.h"
#include "platform/json/json.h"

namespace {

namespace fs = std::filesystem;
using kestrova_agents::flows::store::FsFlowStore;
using kestrova_agents::flows::types::definition::FlowDefinition;
using Json = nlohmann::json;

// A document drawn like a large canvas: one trigger, agents wired in a chain with extra forward
// edges (about two edges per node), listed in a shuffled order so the wiring order has work.
Json big_document(int nodes, std::uint64_t seed) {
    Json doc{{"id", "big"}, {"name", "Big flow"}, {"description", "generated"}, {"version", "1.0"}};
    Json list = Json::array();
    Json edges = Json::array();
    std::uint64_t s = seed;
    auto next = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return s >> 33;
    };
    list.push_back({{"id", "n0"},
                    {"type", "message_trigger"},
                    {"position", {{"x", 0}, {"y", 0}}},
                    {"data", {{"name", "Start"}, {"payload", {{"message", "go"}}}}}});
    for (int i = 1; i < nodes; ++i) {
        list.push_back(
            {{"id", "n" + std::to_string(i)},
             {"type", "agent"},
             {"position", {{"x", i * 10}, {"y", i % 7}}},
             {"data",
              {{"name", "Agent " + std::to_string(i)},
               {"description", "step"},
               {"agentConfig",
                {{"systemPrompt", "You are step {n" + std::to_string(i - 1) + "}."},
                 {"provider", "p"},
                 {"modelId", "m"},
                 {"maxSteps", "12"},
                 {"temperature", 0.3},
                 {"tools", {"read_file", {{"id", "list_dir"}, {"config", {{"depth", 2}}}}}}}}}}});
    }
    int edge = 0;
    for (int i = 1; i < nodes; ++i) {
        edges.push_back({{"id", "e" + std::to_string(edge++)},
                         {"source", "n" + std::to_string(i - 1)},
                         {"target", "n" + std::to_string(i)}});
        const int j = static_cast<int>(next() % static_cast<std::uint64_t>(i));
        edges.push_back({{"id", "e" + std::to_string(edge++)},
                         {"source", "n" + std::to_string(j)},
                         {"target", "n" + std::to_string(i)},
                         {"animated", true}});
    }
    // Shuffle the node list (the trigger stays first so the document stays readable).
    for (std::size_t i = list.size() - 1; i > 1; --i) {
        std::swap(list[i], list[1 + next() % i]);
    }
    doc["nodes"] = std::move(list);
    doc["edges"] = std::move(edges);
    return doc;
}

struct Files {
    fs::path dir;
    fs::path big;
    fs::path store;
    std::string big_text;

    Files() {
        std::string pattern = (fs::temp_directory_path() / "flowbench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        big = dir / "big.json";
        big_text = big_document(2000, 7).dump();
        std::ofstream(big) << big_text;
        store = dir / "store";
        FsFlowStore s(store);
        for (int i = 0; i < 1000; ++i) {
            Json doc = big_document(20, static_cast<std::uint64_t>(i));
            doc["name"] = "Flow " + std::to_string(i);
            (void)s.put("flow-" + std::to_string(i), std::move(doc));
        }
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

bool have_jq() {
    return std::system("command -v jq > /dev/null 2>&1") == 0;
}

void run_shell(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        const int rc = std::system(command.c_str());
        if (rc != 0) {
            state.SkipWithError("jq failed");
            return;
        }
    }
}

void BM_ReadFlowDocument2000(benchmark::State& state) {
    const auto& text = files().big_text;
    for (auto _ : state) {
        auto parsed = kestrova_platform::json::parse(text);
        auto flow = FlowDefinition::from_json(*parsed);
        if (!flow) state.SkipWithError(flow.error().c_str());
        benchmark::DoNotOptimize(flow);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFlowDocument2000)->Unit(benchmark::kMillisecond);

void BM_ReadAndOrderFlowDocument2000(benchmark::State& state) {
    const auto& text = files().big_text;
    for (auto _ : state) {
        auto parsed = kestrova_platform::json::parse(text);
        auto flow = FlowDefinition::from_json(*parsed);
        auto roots = flow->root_nodes();
        if (roots.size() != 2000) state.SkipWithError("unexpected root count");
        benchmark::DoNotOptimize(roots);
    }
}
BENCHMARK(BM_ReadAndOrderFlowDocument2000)->Unit(benchmark::kMillisecond);

void BM_OrderOnly2000(benchmark::State& state) {
    auto flow = FlowDefinition::from_json(*kestrova_platform::json::parse(files().big_text));
    for (auto _ : state) {
        auto roots = flow->root_nodes();
        benchmark::DoNotOptimize(roots);
    }
}
BENCHMARK(BM_OrderOnly2000)->Unit(benchmark::kMillisecond);

void BM_Jq_ReadFlowDocument2000(benchmark::State& state) {
    if (!have_jq()) return state.SkipWithError("jq is not installed");
    run_shell(state, "jq -c '{id, name, nodes: (.nodes | length), edges: (.edges | length)}' '" +
                         files().big.string() + "' > /dev/null");
}
BENCHMARK(BM_Jq_ReadFlowDocument2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListStore1000(benchmark::State& state) {
    FsFlowStore store(files().store);
    for (auto _ : state) {
        auto list = store.list();
        if (!list || list->size() != 1000) state.SkipWithError("unexpected listing");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListStore1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Jq_ListStore1000(benchmark::State& state) {
    if (!have_jq()) return state.SkipWithError("jq is not installed");
    run_shell(state, "jq -c '{id, name}' '" + files().store.string() + "'/*.json > /dev/null");
}
BENCHMARK(BM_Jq_ListStore1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
