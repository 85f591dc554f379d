#include "agent_tools/libraries/cloud/cloud_test_support.h"

#include "agent_tools/libraries/cloud/exchange.h"

namespace kestrova_agent_tools::testing {
namespace {

kestrova_testing::FakeCloud* g_cloud = nullptr;
kestrova_testing::CloudHome* g_home = nullptr;

class CloudEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        g_cloud = new kestrova_testing::FakeCloud();
        ASSERT_TRUE(g_cloud->start());
        g_home = new kestrova_testing::CloudHome();
        g_home->point_at(g_cloud->base_url(), g_cloud->port());
        kestrova_testing::set_time_zone("UTC-2");
    }
    void TearDown() override {
        delete g_cloud;
        delete g_home;
    }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CloudEnvironment);

}  // namespace

kestrova_testing::FakeCloud& fake_cloud() {
    return *g_cloud;
}

kestrova_testing::CloudHome& cloud_home() {
    return *g_home;
}

void CloudToolTest::SetUp() {
    cloud().reset();
    cloud().unscript_all();
    home().set_token("tok");
    home().remove_projects();
    libraries::cloud::set_timeouts({std::chrono::seconds(20), std::chrono::seconds(20)});
    cloud().mark();
}

void CloudToolTest::register_project() {
    home().write_projects(R"({"projects":[{"path":"/w/proj","label":"Proj","active":true}]})");
    cloud().set_project(kWorkspace, "p1");
    cloud().set_memory_agent("p1", {{"agent_id", "mem-1"}, {"name", "Mem"}});
}

}  // namespace kestrova_agent_tools::testing
