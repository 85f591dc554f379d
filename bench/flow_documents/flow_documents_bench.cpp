// Flow documents at size:
// - reading a 2,000-node, 4,000-edge document (JSON parse, then the typed reader), and reading
//   plus putting its roots in wiring order;
// - listing a store of 1,000 flows (every file read, parsed and checked);
// beside jq reading the same files in the same run (one jq process per round, so its time
// includes starting the process, which is what a script doing the same read pays);
// - reading a document of 53,012 agents in one chain (about 50 MB) in-process and as a process
//   (bench/cli), beside `jq .` printing the same file, with the peak memory of both processes;
// - the run's graph queries over every node (roots in wiring order, every node's children) at
//   5,301 and at 53,012 agents: linear growth gives a ratio near 10.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/flows/runner/context_resolver.h"
#include "agents/flows/store.h"
#include "agents/flows/types/definition.h"
#include "agents/flows/types/graph.h"
#include "bench/process_run.h"
#include "bench/ratio.h"
#include "platform/json/json.h"
#include "platform/os/os.h"
#include "platform/text/text.h"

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

// A document of `agents` agents in one chain from a trigger, each with a prompt and settings
// of a few hundred bytes, as a long generated flow is drawn.
Json chain_document(int agents) {
    Json nodes = Json::array();
    Json edges = Json::array();
    nodes.push_back({{"id", "trigger"},
                     {"type", "message_trigger"},
                     {"position", {{"x", 0}, {"y", 0}}},
                     {"data", {{"name", "Start"}, {"payload", {{"message", "go"}}}}}});
    std::string previous = "trigger";
    std::string tone;
    for (int k = 0; k < 7; ++k) tone += "Keep the tone plain and the facts exact. ";
    for (int i = 0; i < agents; ++i) {
        const std::string id = "agent-" + std::to_string(i);
        nodes.push_back(
            {{"id", id},
             {"type", "agent"},
             {"position", {{"x", i * 240.5}, {"y", (i % 9) * 80.25}}},
             {"data",
              {{"name", "Agent " + std::to_string(i)},
               {"description",
                "Reads the previous step and writes a short answer for the next one in the chain."},
               {"agentConfig",
                {{"systemPrompt", "You are step " + std::to_string(i) + " of a long chain. Read {" +
                                      previous + "} and answer briefly. " + tone},
                 {"provider", "local"},
                 {"modelId", "test-model"},
                 {"maxSteps", "12"},
                 {"temperature", 0.3},
                 {"tools", {"read_file", {{"id", "list_dir"}, {"config", {{"depth", 2}}}}}}}}}},
             {"style", {{"width", 220}, {"height", 96}}}});
        edges.push_back({{"id", "e-" + std::to_string(i)},
                         {"source", previous},
                         {"target", id},
                         {"type", "default"},
                         {"animated", true}});
        previous = id;
    }
    return Json{{"id", "chain"},    {"name", "Long chain"},      {"description", "generated"},
                {"version", "1.0"}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

constexpr int kChainAgents = 53'012;

struct Files {
    fs::path dir;
    fs::path big;
    fs::path store;
    fs::path chain;
    std::string big_text;

    Files() {
        std::string pattern = (fs::temp_directory_path() / "flowbench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        big = dir / "big.json";
        big_text = big_document(2000, 7).dump();
        std::ofstream(big) << big_text;
        chain = dir / "chain.json";
        std::ofstream(chain) << chain_document(kChainAgents).dump();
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

// Reading as the flow store does: the file's bytes, the UTF-8 check, JSON, the typed reader.
void BM_ReadChainDocument(benchmark::State& state) {
    const auto path = files().chain;
    for (auto _ : state) {
        auto bytes = kestrova_platform::os::read_all(path);
        if (!bytes || !kestrova_platform::text::is_valid_utf8(*bytes)) {
            return state.SkipWithError("could not read the document");
        }
        auto parsed = kestrova_platform::json::parse(*bytes);
        auto flow = FlowDefinition::from_json(*parsed);
        if (!flow || flow->nodes.size() != kChainAgents + 1) {
            return state.SkipWithError("unexpected document");
        }
        benchmark::DoNotOptimize(flow);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_ReadChainDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void run_process_bench(benchmark::State& state, const std::vector<std::string>& args) {
    long peak = 0;
    for (auto _ : state) {
        auto run = kestrova_bench::run_process(args);
        if (!run.ok) return state.SkipWithError("the process failed");
        peak = std::max(peak, run.peak_rss_kib);
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_ReadChainDocument_Process(benchmark::State& state) {
    run_process_bench(state, {KESTROVA_BENCH_CLI, "flow_read", files().chain.string()});
}
BENCHMARK(BM_ReadChainDocument_Process)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_Jq_Dot_ChainDocument(benchmark::State& state) {
    if (!have_jq()) return state.SkipWithError("jq is not installed");
    run_process_bench(state, {"jq", ".", files().chain.string()});
}
BENCHMARK(BM_Jq_Dot_ChainDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The queries a run asks of its document: the roots in wiring order, then every node's children
// (numbered child handles, else the nodes parented by it), on one resolver.
void graph_queries(benchmark::State& state, int agents) {
    auto flow = FlowDefinition::from_json(chain_document(agents));
    if (!flow) return state.SkipWithError(flow.error().c_str());
    std::size_t answers = 0;
    for (auto _ : state) {
        kestrova_agents::flows::runner::context_resolver::ContextResolver resolver(*flow);
        answers = resolver.root_nodes().size();
        for (const auto& node : flow->nodes) answers += resolver.resolve_children(node).size();
        benchmark::DoNotOptimize(answers);
    }
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(flow->nodes.size()) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same questions asked of the document itself, which builds its lookups for every call (as
// every query did before the resolver kept one index): the cost of a query grows with the
// document, so asking every node grows with its square.
void BM_GraphQueriesEveryNode_PerCallLookups_5301(benchmark::State& state) {
    auto flow = FlowDefinition::from_json(chain_document(5'301));
    if (!flow) return state.SkipWithError(flow.error().c_str());
    for (auto _ : state) {
        std::size_t answers = flow->root_nodes().size();
        for (const auto& node : flow->nodes) answers += flow->children_via_edges(node.id).size();
        benchmark::DoNotOptimize(answers);
    }
}
BENCHMARK(BM_GraphQueriesEveryNode_PerCallLookups_5301)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_GraphQueriesEveryNode_5301(benchmark::State& state) {
    graph_queries(state, 5'301);
}
BENCHMARK(BM_GraphQueriesEveryNode_5301)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GraphQueriesEveryNode_53012(benchmark::State& state) {
    graph_queries(state, 53'012);
}
BENCHMARK(BM_GraphQueriesEveryNode_53012)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return kestrova_bench::run_and_print_ratios(
        argc, argv,
        {{"read 2,000-node document (in-process vs jq process)", "BM_ReadFlowDocument2000",
          "BM_Jq_ReadFlowDocument2000"},
         {"list store of 1,000 flows (in-process vs jq process)", "BM_ListStore1000",
          "BM_Jq_ListStore1000"},
         {"read 53,012-agent chain document, in-process vs `jq .`", "BM_ReadChainDocument",
          "BM_Jq_Dot_ChainDocument"},
         {"read 53,012-agent chain document, process vs `jq .`", "BM_ReadChainDocument_Process",
          "BM_Jq_Dot_ChainDocument"},
         {"graph queries over every node, 53,012 vs 5,301 agents (10 = linear)",
          "BM_GraphQueriesEveryNode_53012", "BM_GraphQueriesEveryNode_5301"},
         {"graph queries over every node at 5,301 agents, one index vs lookups per call",
          "BM_GraphQueriesEveryNode_5301", "BM_GraphQueriesEveryNode_PerCallLookups_5301"}});
}
