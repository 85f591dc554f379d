/*
 * Serves every test of the program from one shared fake cloud and home: SetUp clears what an
 * earlier test left there (state, scripts, token, projects, time-outs) and calls mark() last, so
 * that sent() starts empty.
 */
#include "agent_tools/libraries/cloud/cloud_test_support.h"

#include "agent_tools/libraries/cloud/exchange.h"

namespace kestrova::testing {
namespace {

auto& g_env = add_cloud_environment<FakeCloud>("UTC-2");

}  // namespace

FakeCloud& fake_cloud() {
    return g_env.server();
}

CloudHome& cloud_home() {
    return g_env.home();
}

void CloudToolTest::SetUp() {
    cloud().reset();
    cloud().unscript_all();
    home().set_token("tok");
    home().remove_projects();
    tools::set_timeouts({std::chrono::seconds(20), std::chrono::seconds(20)});
    cloud().mark();
}

void CloudToolTest::register_project() {
    home().write_projects(R"({"projects":[{"path":"/w/proj","label":"Proj","active":true}]})");
    cloud().set_project(kWorkspace, "p1");
    cloud().set_memory_agent("p1", {{"agent_id", "mem-1"}, {"name", "Mem"}});
}

}  // namespace kestrova::testing
