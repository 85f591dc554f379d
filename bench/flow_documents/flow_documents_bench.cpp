// Flow documents at size:
// - reading a 2,000-node, 4,000-edge document (JSON parse, then the typed reader), and reading
//   plus putting its roots in wiring order;
// - listing a store of 1,000 flows (every file read, parsed and checked);
// - reading a document of 53,012 agents in one chain (about 50 MB), with the peak memory;
// each as a process (ours through bench/cli) beside a jq process reading the same files in the
// same run; before a ratio is printed, both sides' answers (node and edge counts, the listed ids
// and names) are compared. The in-process figures stand alone, for orientation;
// - the run's graph queries over every node (roots in wiring order, every node's children) at
//   5,301 and at 53,012 agents: linear growth gives a ratio near 10.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/flows/runner/context_resolver.h"
#include "agents/flows/store.h"
#include "agents/flows/types/definition.h"
#include "agents/flows/types/graph.h"
#include "bench/process_run.h"
#include "bench/ratio.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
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
        kestrova::agents::FsFlowStore s(store);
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

// One process run with its output kept, and its own peak memory (through GNU time, as
// run_process takes it: a child started from this large process would carry our peak).
struct KeptRun {
    bool ok = false;
    std::string out;
    long peak_rss_kib = 0;
};

KeptRun run_keeping(const std::vector<std::string>& command) {
    KeptRun run;
    std::string peak_file = (fs::temp_directory_path() / "kestrova-bench-peak-XXXXXX").string();
    const int peak_fd = ::mkstemp(peak_file.data());
    if (peak_fd < 0) return run;
    ::close(peak_fd);
    std::vector<std::string> args{"/usr/bin/time", "-f", "%M", "-o", peak_file};
    args.insert(args.end(), command.begin(), command.end());
    const auto status = kestrova::bench::run_draining(
        args, {}, [&](const char* bytes, std::size_t n) { run.out.append(bytes, n); });
    run.ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (std::FILE* f = std::fopen(peak_file.c_str(), "r")) {
        if (std::fscanf(f, "%ld", &run.peak_rss_kib) != 1) run.peak_rss_kib = 0;
        std::fclose(f);
    }
    ::unlink(peak_file.c_str());
    return run;
}

// Each comparison's answers, by side, from the last round of each side.
std::map<std::string, std::map<std::string, std::string>>& answers() {
    static std::map<std::string, std::map<std::string, std::string>> all;
    return all;
}

// Times `command` as a process, round after round, and keeps the last round's answer (the
// output made comparable by `answer`) under the comparison `what`, side `side`.
void process_rounds(benchmark::State& state, const std::vector<std::string>& command,
                    const std::string& what, const std::string& side,
                    std::string (*answer)(const std::string&)) {
    long peak = 0;
    std::string last;
    for (auto _ : state) {
        auto run = run_keeping(command);
        if (!run.ok) return state.SkipWithError("the process failed");
        peak = std::max(peak, run.peak_rss_kib);
        last = std::move(run.out);
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    auto& sides = answers()[what];
    sides[side] = answer(last);
    if (sides.size() == 2) {
        const std::string& ours = sides["ours"];
        const std::string& theirs = sides["jq"];
        if (ours.empty() || ours != theirs) {
            kestrova::bench::record_check(what, false,
                                          "ours answered \"" + ours.substr(0, 200) + "\", jq \"" +
                                              theirs.substr(0, 200) + "\"");
        } else {
            kestrova::bench::record_check(what, true, "both: " + ours.substr(0, ours.find('\n')));
        }
    }
}

// "<nodes> nodes, <edges> edges" from our driver's "N nodes, M edges, K answers" line.
std::string ours_counts(const std::string& out) {
    std::size_t nodes = 0, edges = 0;
    if (std::sscanf(out.c_str(), "%zu nodes, %zu edges", &nodes, &edges) != 2) return {};
    return std::to_string(nodes) + " nodes, " + std::to_string(edges) + " edges";
}

// jq prints the same line itself.
std::string as_printed(const std::string& out) {
    std::string line = out;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// The listed "id<TAB>name" lines, sorted (ours lists newest first, jq in file-name order).
std::string sorted_listing(const std::string& out) {
    std::string joined;
    std::size_t lines = 0;
    for (const auto& line : kestrova::bench::sorted_lines(out)) {
        if (line.empty()) continue;
        joined += line + "\n";
        ++lines;
    }
    return std::to_string(lines) + " identical ids and names\n" + joined;
}

const char* const kJqCounts = R"jq("\(.nodes | length) nodes, \(.edges | length) edges")jq";

void BM_ReadFlowDocument2000(benchmark::State& state) {
    const auto& text = files().big_text;
    for (auto _ : state) {
        auto parsed = kestrova::platform::json::parse(text);
        auto flow = kestrova::agents::FlowDefinition::from_json(*parsed);
        if (!flow) state.SkipWithError(flow.error().c_str());
        benchmark::DoNotOptimize(flow);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFlowDocument2000)->Unit(benchmark::kMillisecond);

void BM_ReadAndOrderFlowDocument2000(benchmark::State& state) {
    const auto& text = files().big_text;
    for (auto _ : state) {
        auto parsed = kestrova::platform::json::parse(text);
        auto flow = kestrova::agents::FlowDefinition::from_json(*parsed);
        auto roots = flow->root_nodes();
        if (roots.size() != 2000) state.SkipWithError("unexpected root count");
        benchmark::DoNotOptimize(roots);
    }
}
BENCHMARK(BM_ReadAndOrderFlowDocument2000)->Unit(benchmark::kMillisecond);

void BM_OrderOnly2000(benchmark::State& state) {
    auto flow = kestrova::agents::FlowDefinition::from_json(
        *kestrova::platform::json::parse(files().big_text));
    for (auto _ : state) {
        auto roots = flow->root_nodes();
        benchmark::DoNotOptimize(roots);
    }
}
BENCHMARK(BM_OrderOnly2000)->Unit(benchmark::kMillisecond);

void BM_ReadFlowDocument2000_Process(benchmark::State& state) {
    process_rounds(state, {KESTROVA_BENCH_CLI, "flow_read", files().big.string()},
                   "read 2,000-node document, both processes", "ours", ours_counts);
}
BENCHMARK(BM_ReadFlowDocument2000_Process)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Jq_ReadFlowDocument2000(benchmark::State& state) {
    if (!have_jq()) return state.SkipWithError("jq is not installed");
    process_rounds(state, {"jq", "-r", kJqCounts, files().big.string()},
                   "read 2,000-node document, both processes", "jq", as_printed);
}
BENCHMARK(BM_Jq_ReadFlowDocument2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListStore1000(benchmark::State& state) {
    kestrova::agents::FsFlowStore store(files().store);
    for (auto _ : state) {
        auto list = store.list();
        if (!list || list->size() != 1000) state.SkipWithError("unexpected listing");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_ListStore1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListStore1000_Process(benchmark::State& state) {
    process_rounds(state, {KESTROVA_BENCH_CLI, "flow_list", files().store.string()},
                   "list store of 1,000 flows, both processes", "ours", sorted_listing);
}
BENCHMARK(BM_ListStore1000_Process)->Unit(benchmark::kMillisecond)->UseRealTime();

// jq started without a shell, as ours is, with the store's files named on its command line.
void BM_Jq_ListStore1000(benchmark::State& state) {
    if (!have_jq()) return state.SkipWithError("jq is not installed");
    std::vector<std::string> command{"jq", "-r", R"jq("\(.id)\t\(.name)")jq"};
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(files().store)) {
        if (entry.path().extension() == ".json") names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    command.insert(command.end(), names.begin(), names.end());
    process_rounds(state, command, "list store of 1,000 flows, both processes", "jq",
                   sorted_listing);
}
BENCHMARK(BM_Jq_ListStore1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading as the flow store does: the file's bytes, the UTF-8 check, JSON, the typed reader.
void BM_ReadChainDocument(benchmark::State& state) {
    const auto path = files().chain;
    for (auto _ : state) {
        auto bytes = kestrova::platform::os::read_all(path);
        if (!bytes || !kestrova::platform::text::is_valid_utf8(*bytes)) {
            return state.SkipWithError("could not read the document");
        }
        auto parsed = kestrova::platform::json::parse(*bytes);
        auto flow = kestrova::agents::FlowDefinition::from_json(*parsed);
        if (!flow || flow->nodes.size() != kChainAgents + 1) {
            return state.SkipWithError("unexpected document");
        }
        benchmark::DoNotOptimize(flow);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_ReadChainDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReadChainDocument_Process(benchmark::State& state) {
    process_rounds(state, {KESTROVA_BENCH_CLI, "flow_read", files().chain.string()},
                   "read 53,012-agent chain document, both processes", "ours", ours_counts);
}
BENCHMARK(BM_ReadChainDocument_Process)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// jq reads the whole document too (it keeps the parsed tree, as ours does) and prints the counts.
void BM_Jq_ChainDocument(benchmark::State& state) {
    if (!have_jq()) return state.SkipWithError("jq is not installed");
    process_rounds(state, {"jq", "-r", kJqCounts, files().chain.string()},
                   "read 53,012-agent chain document, both processes", "jq", as_printed);
}
BENCHMARK(BM_Jq_ChainDocument)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Every answer of one pass of the graph queries, as ids: the roots, then each node's children.
struct GraphAnswers {
    std::size_t count = 0;
    std::string ids;
    void add(const std::vector<const kestrova::agents::FlowNode*>& nodes) {
        count += nodes.size();
        for (const auto* n : nodes) ids += n->id + ",";
        ids += ";";
    }
};

std::map<std::string, GraphAnswers>& graph_answers() {
    static std::map<std::string, GraphAnswers> all;
    return all;
}

const char* const kLinearWhat =
    "graph queries over every node, 53,012 vs 5,301 agents (10 = linear)";
const char* const kIndexWhat =
    "graph queries over every node at 5,301 agents, one index vs lookups per call";

// Checks what the graph comparisons compare once both of their sides ran: one index and lookups
// per call give the same children for every node; at either size every query was answered as
// the chain has it (one root, one child for every node but the last).
void check_graph_answers() {
    const auto& all = graph_answers();
    const auto index = all.find("index/5301");
    const auto per_call = all.find("per_call/5301");
    if (index != all.end() && per_call != all.end()) {
        const bool same = index->second.ids == per_call->second.ids;
        kestrova::bench::record_check(
            kIndexWhat, same,
            same ? std::to_string(index->second.count) + " identical answers"
                 : "the children of some node differ between the two ways");
    }
    const auto large = all.find("index/53012");
    if (index != all.end() && large != all.end()) {
        const bool same = index->second.count == 5'301 + 1 && large->second.count == 53'012 + 1;
        kestrova::bench::record_check(kLinearWhat, same,
                                      "answers " + std::to_string(index->second.count) + " and " +
                                          std::to_string(large->second.count) +
                                          " (the chain has agents + 1)");
    }
}

// The queries a run asks of its document: the roots in wiring order, then every node's children
// (numbered child handles, else the nodes parented by it), on one resolver.
void graph_queries(benchmark::State& state, int agents) {
    auto flow = kestrova::agents::FlowDefinition::from_json(chain_document(agents));
    if (!flow) return state.SkipWithError(flow.error().c_str());
    GraphAnswers answers;
    for (auto _ : state) {
        answers = {};
        kestrova::agents::ContextResolver resolver(*flow);
        answers.add(resolver.root_nodes());
        for (const auto& node : flow->nodes) answers.add(resolver.resolve_children(node));
        benchmark::DoNotOptimize(answers);
    }
    state.counters["per_node"] =
        benchmark::Counter(static_cast<double>(flow->nodes.size()) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    graph_answers()["index/" + std::to_string(agents)] = std::move(answers);
    check_graph_answers();
}

// The same questions asked of the document itself, which builds its lookups for every call (as
// every query did before the resolver kept one index): the cost of a query grows with the
// document, so asking every node grows with its square.
void BM_GraphQueriesEveryNode_PerCallLookups_5301(benchmark::State& state) {
    auto flow = kestrova::agents::FlowDefinition::from_json(chain_document(5'301));
    if (!flow) return state.SkipWithError(flow.error().c_str());
    GraphAnswers answers;
    for (auto _ : state) {
        answers = {};
        answers.add(flow->root_nodes());
        for (const auto& node : flow->nodes) answers.add(flow->children_via_edges(node.id));
        benchmark::DoNotOptimize(answers);
    }
    graph_answers()["per_call/5301"] = std::move(answers);
    check_graph_answers();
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
    return kestrova::bench::run_and_print_ratios(
        argc, argv,
        {{"read 2,000-node document, both processes", "BM_ReadFlowDocument2000_Process",
          "BM_Jq_ReadFlowDocument2000"},
         {"list store of 1,000 flows, both processes", "BM_ListStore1000_Process",
          "BM_Jq_ListStore1000"},
         {"read 53,012-agent chain document, both processes", "BM_ReadChainDocument_Process",
          "BM_Jq_ChainDocument"},
         {kLinearWhat, "BM_GraphQueriesEveryNode_53012", "BM_GraphQueriesEveryNode_5301"},
         {kIndexWhat, "BM_GraphQueriesEveryNode_5301",
          "BM_GraphQueriesEveryNode_PerCallLookups_5301"}});
}
