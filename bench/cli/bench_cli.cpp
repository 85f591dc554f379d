// kestrova_bench_cli read_file <root> <path>   read_file of the whole file (no line or byte cap);
//                                              prints the tool's JSON result.
// kestrova_bench_cli calls <root> <file> [--no-cap]
//                                              runs the file tools' calls listed in <file>, one
//                                              {"tool": ..., "params": ...} per line, and prints
//                                              each result as one JSON line (--no-cap: without
//                                              the listing tools' cap of 500 results).
// kestrova_bench_cli walk <dir>                the walk with the default filters; prints every
//                                              file's path, as `rg --files` does.
// kestrova_bench_cli flow_read <file>          reads a flow document as the flow store does
//                                              (bytes, UTF-8 check, JSON, typed reader); prints
//                                              the node and edge counts.
// kestrova_bench_cli flow_graph <file>         as flow_read, then the run's graph queries: the
//                                              roots in wiring order and every node's children.
// kestrova_bench_cli flow_list <dir>           lists a flow store as the flow library does (every
//                                              file read, parsed and checked); prints each flow's
//                                              "id<TAB>name", newest first.
//
// Each command builds only what it uses (read_file and calls register the file tools alone) and
// writes its answer straight to the output through one buffer, never as one string first.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/libraries/filesystem/filesystem.h"
#include "agent_tools/libraries/filesystem/read.h"
#include "agents/flows/runner/context_resolver.h"
#include "agents/flows/store.h"
#include "agents/flows/types/definition.h"
#include "platform/json.h"
#include "platform/os.h"
#include "platform/text.h"
#include "platform/walk/ignore_defaults.h"
#include "platform/walk/walk.h"

namespace {

using Json = nlohmann::json;

int usage() {
    std::fputs(
        "usage: kestrova_bench_cli read_file <root> <path> | calls <root> <file> [--no-cap] | "
        "walk <dir> | flow_read <file> | flow_graph <file> | "
        "flow_list <dir>\n",
        stderr);
    return 2;
}

// Standard output with a buffer of its own, written through in large blocks.
class Out {
  public:
    Out() { std::setvbuf(stdout, buffer_.get(), _IOFBF, kSize); }
    ~Out() { std::fflush(stdout); }
    void write(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
    void put(char c) { std::fputc(c, stdout); }

  private:
    static constexpr std::size_t kSize = 1 << 16;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kSize);
};

// As kestrova::platform::json::dump (compact; invalid UTF-8 replaced), to standard output.
void print_json(const Json& value) {
    kestrova::tools::files::write_json(value, stdout);
}

kestrova::tools::ToolExecutor file_tools(const char* root, bool no_cap = false) {
    kestrova::tools::ToolRegistry registry;
    kestrova::tools::files::register_filesystem_tools(registry, nullptr);
    kestrova::tools::ExecutionContext context(root);
    if (no_cap) context.result_cap = SIZE_MAX;
    return kestrova::tools::ToolExecutor(std::move(context), std::move(registry));
}

int read_file(const char* root, const char* path) {
    const kestrova::tools::ToolExecutor exec = file_tools(root);
    auto r =
        exec.execute("read_file", {{"path", path}, {"max_lines", 1'000'000'000}, {"max_bytes", 0}});
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        return 1;
    }
    Out out;
    print_json(*r);
    out.put('\n');
    return 0;
}

int calls(const char* root, const char* file, bool no_cap) {
    const kestrova::tools::ToolExecutor exec = file_tools(root, no_cap);
    std::ifstream in(file);
    std::string line;
    Out out;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto call = kestrova::platform::json::parse(line);
        if (!call || !call->contains("tool")) {
            std::fprintf(stderr, "not a call: %s\n", line.c_str());
            return 2;
        }
        auto r = exec.execute((*call)["tool"].get<std::string>(), (*call)["params"]);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
            return 1;
        }
        print_json(*r);
        out.put('\n');
    }
    return 0;
}

int walk(const char* dir) {
    kestrova::platform::walk::WalkBuilder b(dir);
    kestrova::platform::walk::apply_default_filters(b);
    auto w = b.build();
    Out out;
    while (auto item = w.next()) {
        if (!item->has_value() || !(*item)->is_file()) continue;
        out.write((*item)->path.native());
        out.put('\n');
    }
    return 0;
}

int flow(const char* file, bool graph) {
    auto bytes = kestrova::platform::os::read_all(file);
    if (!bytes) return 1;
    if (!kestrova::platform::text::is_valid_utf8(*bytes)) return 1;
    auto parsed = kestrova::platform::json::parse(*bytes);
    if (!parsed) {
        std::fprintf(stderr, "%s\n", parsed.error().c_str());
        return 1;
    }
    auto definition = kestrova::agents::FlowDefinition::from_json(*parsed);
    if (!definition) {
        std::fprintf(stderr, "%s\n", definition.error().c_str());
        return 1;
    }
    std::size_t answers = 0;
    if (graph) {
        kestrova::agents::ContextResolver resolver(*definition);
        answers += resolver.root_nodes().size();
        for (const auto& node : definition->nodes)
            answers += resolver.resolve_children(node).size();
    }
    std::printf("%zu nodes, %zu edges, %zu answers\n", definition->nodes.size(),
                definition->edges.size(), answers);
    return 0;
}

int flow_list(const char* dir) {
    const kestrova::agents::FsFlowStore store(dir);
    auto list = store.list();
    if (!list) {
        std::fprintf(stderr, "%s\n", list.error().message.c_str());
        return 1;
    }
    Out out;
    for (const auto& flow : *list) {
        out.write(flow.id);
        out.put('\t');
        out.write(flow.name);
        out.put('\n');
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    if (command == "read_file" && argc == 4) return read_file(argv[2], argv[3]);
    if (command == "calls" && (argc == 4 || argc == 5)) {
        if (argc == 5 && std::string_view(argv[4]) != "--no-cap") return usage();
        return calls(argv[2], argv[3], argc == 5);
    }
    if (command == "walk" && argc == 3) return walk(argv[2]);
    if (command == "flow_read" && argc == 3) return flow(argv[2], false);
    if (command == "flow_graph" && argc == 3) return flow(argv[2], true);
    if (command == "flow_list" && argc == 3) return flow_list(argv[2]);
    return usage();
}
