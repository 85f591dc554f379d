// kestrova_bench_cli read_file <root> <path>   read_file of the whole file (no line or byte cap);
//                                              prints the tool's JSON result.
// kestrova_bench_cli flow_read <file>          reads a flow document as the flow store does
//                                              (bytes, UTF-8 check, JSON, typed reader); prints
//                                              the node and edge counts.
// kestrova_bench_cli flow_graph <file>         as flow_read, then the run's graph queries: the
//                                              roots in wiring order and every node's children.
#include <cstdio>
#include <string>
#include <string_view>

#include "agent_tools/executor/dispatcher.h"
#include "agents/flows/runner/context_resolver.h"
#include "agents/flows/types/definition.h"
#include "platform/json/json.h"
#include "platform/os/os.h"
#include "platform/text/text.h"

namespace {

using kestrova_agent_tools::executor::context::ExecutionContext;
using kestrova_agent_tools::executor::dispatcher::ToolExecutor;
using kestrova_agents::flows::runner::context_resolver::ContextResolver;
using kestrova_agents::flows::types::definition::FlowDefinition;

int usage() {
    std::fputs(
        "usage: kestrova_bench_cli read_file <root> <path> | flow_read <file> | "
        "flow_graph <file>\n",
        stderr);
    return 2;
}

int read_file(const char* root, const char* path) {
    ToolExecutor exec(ExecutionContext(root), nullptr);
    auto r =
        exec.execute("read_file", {{"path", path}, {"max_lines", 1'000'000'000}, {"max_bytes", 0}});
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return 1;
    }
    const std::string text = kestrova_platform::json::dump(*r);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

int flow(const char* file, bool graph) {
    auto bytes = kestrova_platform::os::read_all(file);
    if (!bytes) return 1;
    if (!kestrova_platform::text::is_valid_utf8(*bytes)) return 1;
    auto parsed = kestrova_platform::json::parse(*bytes);
    if (!parsed) {
        std::fprintf(stderr, "%s\n", parsed.error().c_str());
        return 1;
    }
    auto definition = FlowDefinition::from_json(*parsed);
    if (!definition) {
        std::fprintf(stderr, "%s\n", definition.error().c_str());
        return 1;
    }
    std::size_t answers = 0;
    if (graph) {
        ContextResolver resolver(*definition);
        answers += resolver.root_nodes().size();
        for (const auto& node : definition->nodes)
            answers += resolver.resolve_children(node).size();
    }
    std::printf("%zu nodes, %zu edges, %zu answers\n", definition->nodes.size(),
                definition->edges.size(), answers);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    if (command == "read_file" && argc == 4) return read_file(argv[2], argv[3]);
    if (command == "flow_read" && argc == 3) return flow(argv[2], false);
    if (command == "flow_graph" && argc == 3) return flow(argv[2], true);
    return usage();
}
