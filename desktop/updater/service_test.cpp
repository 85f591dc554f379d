/*
 * Tests the throttle and the restart on their own, then both commands end to end against a test
 * server that plays feed and download. The fixture writes an old image, offers a signed 0.44.0 to
 * a copy that calls itself 0.43.0, and records progress events, console lines and restart
 * requests. Tests change the server's replies between calls to bring on failures, and the last two
 * hold a download open so that another command runs in the middle of an install.
 */
#include "desktop/updater/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/updater/test_support.h"
#include "testing/http_server.h"

namespace kestrova::desktop::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// What the page would receive, chunk by chunk.
std::vector<std::string> events_for(const std::vector<uint64_t>& chunks,
                                    std::optional<uint64_t> total) {
    ProgressThrottle t;
    std::vector<std::string> out;
    for (uint64_t c : chunks) {
        if (auto p = t.on_chunk(c, total)) out.push_back(p->dump());
    }
    return out;
}

TEST(UpdateProgress, ThrottleTable) {
    const std::vector<uint64_t> k64(40, 64 * KiB);  // 2.5 MiB in 64 KiB chunks
    // 40 chunks of 65536 bytes make 2621440. The 16th and 32nd complete a MiB each, and the 40th
    // reports only because it reaches the total.
    EXPECT_EQ(events_for(k64, 2621440),
              (std::vector<std::string>{R"({"downloaded":1048576,"total":2621440})",
                                        R"({"downloaded":2097152,"total":2621440})",
                                        R"({"downloaded":2621440,"total":2621440})"}));
    // With no total nothing marks the end, so the last half MiB goes unreported.
    EXPECT_EQ(events_for(k64, std::nullopt),
              (std::vector<std::string>{R"({"downloaded":1048576,"total":null})",
                                        R"({"downloaded":2097152,"total":null})"}));
    // The step counts from the previous event, not from multiples of 1 MiB.
    const std::vector<uint64_t> k700(4, 700 * KiB);
    // The third chunk brings the sum to 2150400, past 2 MiB, but only 716800 after the event at
    // 1433600, so the next event waits for the fourth.
    EXPECT_EQ(events_for(k700, std::nullopt),
              (std::vector<std::string>{R"({"downloaded":1433600,"total":null})",
                                        R"({"downloaded":2867200,"total":null})"}));
    // Smaller than 1 MiB with a total: one event, at the end.
    EXPECT_EQ(events_for({100, 200, 300}, 600),
              (std::vector<std::string>{R"({"downloaded":600,"total":600})"}));
    // A full MiB exactly is enough; one byte less is not.
    EXPECT_EQ(events_for({MiB - 1}, std::nullopt), std::vector<std::string>{});
    EXPECT_EQ(events_for({MiB - 1, 1}, std::nullopt),
              (std::vector<std::string>{R"({"downloaded":1048576,"total":null})"}));
    // The closing event even less than 1 MiB after the previous one.
    EXPECT_EQ(events_for({MiB, 10}, MiB + 10),
              (std::vector<std::string>{R"({"downloaded":1048576,"total":1048586})",
                                        R"({"downloaded":1048586,"total":1048586})"}));
}

TEST(UpdateRecord, AppImageTest) {
    EXPECT_EQ(cannot_update(AppImageRecord{std::nullopt, std::nullopt, {}}),
              "this copy is not an AppImage; its package manager updates it");
    // An empty APPIMAGE passes this test because only its presence counts; start_new_image is what
    // refuses it.
    EXPECT_EQ(cannot_update(AppImageRecord{"", std::nullopt, {}}), std::nullopt);
    EXPECT_EQ(cannot_update(AppImageRecord{"/x/a.AppImage", std::nullopt, {}}), std::nullopt);
    // APPDIR alone does not make an AppImage.
    EXPECT_TRUE(cannot_update(AppImageRecord{std::nullopt, "/tmp/.mount_x", {}}).has_value());
}

TEST(UpdateRecord, NewImageStartsWithTheRecordedArguments) {
    testing::ScratchDir dir;
    const fs::path image = dir / "Kestrova_Rozoda.AppImage";
    const fs::path marker = dir / "started";
    // The script writes each argument followed by a bar, so "two words" shows up as one argument.
    // It writes to a temporary name and then renames it, so the marker never exists half written.
    write_file(image,
               "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + marker.string() + ".tmp\"\nmv \"" +
                   marker.string() + ".tmp\" \"" + marker.string() + "\"\n",
               0755);
    ASSERT_TRUE(
        start_new_image(
            AppImageRecord{image.string(), std::nullopt, {"/old/argv0", "--flag", "two words"}})
            .has_value());
    // The start is not waited for, so the test polls for up to about 10 seconds (1000 times 10
    // ms).
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testing::read_file(marker), "--flag|two words|");

    EXPECT_FALSE(start_new_image(AppImageRecord{std::nullopt, std::nullopt, {}}).has_value());
    EXPECT_FALSE(
        start_new_image(AppImageRecord{(dir / "missing").string(), std::nullopt, {}}).has_value());
}

const std::string kOld = "old image\n";
const std::string kNew = "new image\n" + std::string(2621440 - 10, 'n');  // 2.5 MiB

class UpdateCommands : public HttpsFeedTest {
  protected:
    static void SetUpTestSuite() {
        // The base set-up comes first because signing needs key_. The signature is made once for
        // the suite and covers kNew, so the download has to serve exactly those bytes to be
        // installed.
        HttpsFeedTest::SetUpTestSuite();
        signature_ = new std::string(key_->sign(kNew, "timestamp:1\tversion:0.44.0"));
    }
    static void TearDownTestSuite() {
        delete signature_;
        HttpsFeedTest::TearDownTestSuite();
    }

    void SetUp() override {
        HttpsFeedTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it is tested here
        // before the server and paths are used.
        if (HasFatalFailure()) return;
        write_file(app_, kOld, 0755);
        offer("0.44.0");
        serve_download(testing::ScriptedResponse::text(200, kNew, "application/octet-stream"));
        host_.record = AppImageRecord{app_.string(), std::nullopt, {"kestrova"}};
        // Each call builds a new updater. The placeholders in the URL must resolve to
        // linux-x86_64, the path that offer() answers, so the fixture is bound to that platform.
        host_.make_updater = [this]() {
            return Updater::build({{server_->url("/releases/{{target}}-{{arch}}/latest.json")},
                                   key_->pubkey_base64()},
                                  "0.43.0", trusting_transport());
        };
        host_.emit_progress = [this](const nlohmann::ordered_json& p) {
            std::lock_guard lock(mu_);
            events_.push_back(p.dump());
        };
        host_.request_restart = [this] { ++restarts_; };
        host_.say = [this](const std::string& line) {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
        };
    }

    // The signature stays the one made for 0.44.0 whatever version is offered. A check accepts
    // that, and the 0.45.0 offer is never installed here.
    void offer(const std::string& version) {
        server_->respond("GET", "/releases/linux-x86_64/latest.json",
                         testing::ScriptedResponse::json(200, json{{"version", version},
                                                                   {"url", server_->url("/dl")},
                                                                   {"signature", *signature_}}
                                                                  .dump()));
    }
    void serve_download(testing::ScriptedResponse r) {
        server_->respond("GET", "/dl", std::move(r));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mu_);
        return events_;
    }

    static std::string* signature_;
    UpdaterHost host_;
    PendingUpdate pending_;
    // Guards events_ and lines_, as some tests run an install on a second thread; the getters
    // return copies for the same reason.
    std::mutex mu_;
    std::vector<std::string> events_;
    std::vector<std::string> lines_;
    std::atomic<int> restarts_{0};
};
std::string* UpdateCommands::signature_ = nullptr;

TEST_F(UpdateCommands, NotAnAppImage) {
    host_.record.appimage.reset();
    auto r = update_check(host_, pending_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "this copy is not an AppImage; its package manager updates it");
    EXPECT_EQ(server_->request_count(), 0u);
    // The install does not look at the record. It is refused because the refused check left the
    // slot empty.
    auto i = update_install(host_, pending_);
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error(), "No update is waiting — check for one first.");
    EXPECT_EQ(server_->request_count(), 0u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(UpdateCommands, BuildFailureReachesTheCaller) {
    host_.make_updater = [] { return Updater::build({{}, "k"}, "0.43.0", Transport{}); };
    auto r = update_check(host_, pending_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Updater does not have any endpoints set.");
}

TEST_F(UpdateCommands, CheckInstallAndRestart) {
    auto info = update_check(host_, pending_);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->dump(),
              R"({"version":"0.44.0","currentVersion":"0.43.0","notes":null,"date":null})");
    EXPECT_TRUE(pending_.holding());
    auto done = update_install(host_, pending_);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_FALSE(pending_.holding());
    EXPECT_EQ(testing::read_file(app_), kNew);
    EXPECT_EQ(restarts_.load(), 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{"[updater] 0.43.0 -> 0.44.0 offered",
                                                 "[updater] 0.44.0 installed — restarting"}));
    // Events in order, downloaded rising, the last equal to the total.
    const auto ev = events();
    // Chunk sizes are up to the transport, so the loop tests the throttle's rule and not exact
    // figures: every event but the last is at least 1 MiB past the one before, and the last needs
    // only one byte more.
    ASSERT_GE(ev.size(), 2u);
    uint64_t last = 0;
    for (const auto& e : ev) {
        const auto j = json::parse(e);
        EXPECT_EQ(j["total"], kNew.size());
        EXPECT_GE(j["downloaded"].get<uint64_t>(), last + (e == ev.back() ? 1 : MiB));
        last = j["downloaded"].get<uint64_t>();
    }
    EXPECT_EQ(last, kNew.size());
    // Nothing is pending any more.
    EXPECT_EQ(update_install(host_, pending_).error(),
              "No update is waiting — check for one first.");
}

TEST_F(UpdateCommands, NewestEmptiesTheSlot) {
    ASSERT_TRUE(update_check(host_, pending_).has_value());
    ASSERT_TRUE(pending_.holding());
    // A 204 reply from the feed means no newer release. That is a success, so it replaces the
    // stored 0.44.0 with nothing.
    server_->respond("GET", "/releases/linux-x86_64/latest.json",
                     testing::ScriptedResponse::text(204, ""));
    auto r = update_check(host_, pending_);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->is_null());
    EXPECT_FALSE(pending_.holding());
    EXPECT_EQ(lines().back(), "[updater] 0.43.0 is the newest");
    EXPECT_EQ(update_install(host_, pending_).error(),
              "No update is waiting — check for one first.");
}

TEST_F(UpdateCommands, FailedCheckKeepsTheSlot) {
    ASSERT_TRUE(update_check(host_, pending_).has_value());
    // The reply is 200 but not JSON, so the check fails after the request and before it reaches
    // the slot.
    server_->respond("GET", "/releases/linux-x86_64/latest.json",
                     testing::ScriptedResponse::text(200, "nope"));
    EXPECT_FALSE(update_check(host_, pending_).has_value());
    EXPECT_TRUE(pending_.holding());
}

TEST_F(UpdateCommands, FailedInstallPutsTheUpdateBackAndARetryWorks) {
    ASSERT_TRUE(update_check(host_, pending_).has_value());
    serve_download(testing::ScriptedResponse::text(404, "missing"));
    auto r = update_install(host_, pending_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "`Download request failed with status: 404 Not Found`");
    EXPECT_TRUE(pending_.holding());
    EXPECT_EQ(
        lines().back(),
        "[updater] install of 0.44.0 failed: `Download request failed with status: 404 Not Found`");
    EXPECT_EQ(testing::read_file(app_), kOld);
    EXPECT_EQ(restarts_.load(), 0);

    serve_download(testing::ScriptedResponse::text(200, kNew, "application/octet-stream"));
    // Counting from here shows that the retry makes one request, the download, and takes the
    // release's details from the slot.
    const size_t feed_requests = server_->request_count();
    ASSERT_TRUE(update_install(host_, pending_).has_value());
    EXPECT_EQ(server_->request_count(), feed_requests + 1);  // no new check
    EXPECT_EQ(testing::read_file(app_), kNew);
}

TEST_F(UpdateCommands, TwoInstallsAtOnceInstallOnce) {
    ASSERT_TRUE(update_check(host_, pending_).has_value());
    // Hold the download until both calls have started.
    std::promise<void> release;
    auto released = release.get_future().share();
    server_->route("GET", "/dl", [this, released](const httplib::Request&, httplib::Response& res) {
        released.wait();
        server_->apply(testing::ScriptedResponse::text(200, kNew, "application/octet-stream"), res);
    });
    auto first = std::async(std::launch::async, [&] { return update_install(host_, pending_); });
    // Request 1 was the feed and request 2 is the download, so the first install has taken the
    // update by now.
    ASSERT_TRUE(server_->wait_for_requests(2, std::chrono::seconds(10)));
    // This call has to return while the download is still held; if it waited for the first
    // install, release would never be set.
    auto second = update_install(host_, pending_);
    release.set_value();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "No update is waiting — check for one first.");
    EXPECT_TRUE(first.get().has_value());
    EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(UpdateCommands, CheckDuringAFailingInstallIsOverwritten) {
    ASSERT_TRUE(update_check(host_, pending_).has_value());
    std::promise<void> release;
    auto released = release.get_future().share();
    server_->route("GET", "/dl", [this, released](const httplib::Request&, httplib::Response& res) {
        released.wait();
        server_->apply(testing::ScriptedResponse::text(500, "broken"), res);
    });
    auto install = std::async(std::launch::async, [&] { return update_install(host_, pending_); });
    ASSERT_TRUE(server_->wait_for_requests(2, std::chrono::seconds(10)));
    offer("0.45.0");
    // The check can finish while the install is held in its download, and it fills the slot the
    // install had emptied.
    auto info = update_check(host_, pending_);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ((*info)["version"], "0.45.0");
    // Releasing only now makes the install's put_back come after the check's replace, and get()
    // waits for it before the slot is read.
    release.set_value();
    ASSERT_FALSE(install.get().has_value());
    auto back = pending_.take();
    ASSERT_TRUE(back);
    // The failed install wins: 0.45.0 is gone from the slot until another check finds it.
    EXPECT_EQ(back->version, "0.44.0");
}

}  // namespace
}  // namespace kestrova::desktop::updater
