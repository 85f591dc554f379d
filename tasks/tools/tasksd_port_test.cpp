// The client's own address: the loopback port 8056. CTest holds the daemon-port lock for this
// program, and it skips when something else listens there.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tasks/tools/tasksd.h"
#include "testing/cloud_home.h"

namespace kestrova::tasks {
namespace {

TEST(TasksdPortTest, CallsGoToLoopbackPort8056WithTheDoorToken) {
    testing::CloudHome home;
    home.point_at("http://127.0.0.1:1", 1);
    const auto token = home.dir() / ".kestrova" / "tasks" / "door-token";
    std::filesystem::create_directories(token.parent_path());
    std::ofstream(token) << "door-8056\n";

    httplib::Server server;
    std::string seen_token;
    server.Get("/api/tasks", [&](const httplib::Request& req, httplib::Response& res) {
        seen_token = req.get_header_value("x-kestrova-tasksd-token");
        res.set_content(R"([{"id":"t1"}])", "application/json");
    });
    if (!server.bind_to_port("127.0.0.1", 8056)) GTEST_SKIP() << "port 8056 is taken here";
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto docs = list();
    server.stop();
    serving.join();
    ASSERT_TRUE(docs.has_value()) << docs.error().message();
    ASSERT_EQ(docs->size(), 1u);
    EXPECT_EQ(seen_token, "door-8056");

    // Nothing listens now: the not-running text.
    auto gone = list();
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().message().starts_with(
        "read the Task Manager: the Task Manager service is not running on this machine ("))
        << gone.error().message();
}

}  // namespace
}  // namespace kestrova::tasks
