// One workspace tool call, or one run of the indexer's command line, in a program of the tests'
// own, so that a test can run it under a memory cap and a deadline in a process of its own.
//   tool_call_child ROOT index             runs kestrova-index on ROOT
//   tool_call_child ROOT TOOL PARAMS_JSON  calls TOOL with the workspace tools over ROOT (and
//                                          its code index, when there is one) and prints
//                                          "ok <answer>" or "error <text>"
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_tools/families.h"
#include "core/indexer/command.h"
#include "core/project_paths.h"
#include "core/store/store.h"

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc == 3 && std::string(argv[2]) == "index") {
        char name[] = "kestrova-index";
        char jobs[] = "--jobs";
        char two[] = "2";
        char* args[] = {name, jobs, two, argv[1], nullptr};
        return core::run(4, args);
    }
    if (argc != 4) return 2;
    const std::string root = argv[1];
    tools::StoreHandle store;
    if (auto db = core::workspace_db_path(root)) {
        if (auto opened = core::Store::open(*db))
            store = core::make_shared_store(std::move(*opened));
    }
    auto params = nlohmann::json::parse(argv[3], nullptr, false);
    if (params.is_discarded()) return 2;
    const tools::ToolExecutor exec =
        tools::workspace_executor(tools::ExecutionContext(root), store);
    auto r = exec.execute(argv[2], std::move(params));
    const std::string out = r ? "ok " + r->dump() : "error " + r.error().to_string();
    std::fputs(out.c_str(), stdout);
    return 0;
}
