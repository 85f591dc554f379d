// Whole native recordings: the command side, the recording thread, the fake portal on the test's
// own bus and a test picture in place of the screen.

#include "desktop/recorder/recorder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/recorder/media_fixture.h"
#include "desktop/recorder/names.h"
#include "desktop/recorder/test_support.h"
#include "desktop/recorder/web.h"
#include "testing/fake_portal/fake_portal.h"

namespace kestrova::desktop::recorder {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application as the recorder sees it: events are collected, main-thread steps run at once,
// and there is no window to place the picker over.
class Events {
  public:
    // The closures keep a pointer to this object, so it must outlive the recording threads that
    // call emit. The mutex is needed because those threads add events while the test thread reads
    // them.
    Shell shell() {
        Shell s;
        s.emit = [this](std::string_view name, const ordered_json& payload) {
            {
                std::lock_guard lock(mu_);
                got_.push_back({std::string(name), payload});
            }
            cv_.notify_all();
            return true;
        };
        s.run_on_main = [](std::function<void()> step) {
            step();
            return true;
        };
        // A null window leaves the recorder with no parent handle, which is why the first test
        // expects an empty parent_window.
        s.window = [] { return static_cast<GtkWindow*>(nullptr); };
        return s;
    }
    // Hands out events in order of arrival, or nullopt once the limit passes. An event that came
    // before the call is returned at once, because the wait tests its condition first.
    std::optional<std::pair<std::string, ordered_json>> next(std::chrono::seconds limit = 30s) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [&] { return taken_ < got_.size(); })) return std::nullopt;
        // Taken events stay in the vector and only the index moves, so count still gives the total
        // ever sent.
        return got_[taken_++];
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return got_.size();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, ordered_json>> got_;
    std::size_t taken_ = 0;
};

// Gives each test its own project folder, state and event list, with no sound server and a test
// picture of fixed size.
class Recorder : public ::testing::Test {
  protected:
    void SetUp() override {
        without_sound_server();
        // Both sides are odd on purpose of the size checks: the start record reports 641 by 481,
        // while the saved H.264 file measures 640 by 480.
        use_test_source(641, 481);
    }
    void TearDown() override { set_source_for_tests(""); }

    StartArguments args(std::string name, bool sound = false) {
        return StartArguments{project.path().string(), std::move(name), sound, false};
    }
    // Reads the slot under the same mutex as the recorder, because the recording thread may be
    // clearing it at that moment.
    bool idle() {
        std::lock_guard lock(state->mu);
        return !state->active.has_value();
    }
    std::vector<std::string> media() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(project.media())) {
            out.push_back(e.path().filename().string());
        }
        // Directory iteration has no fixed order, so the names are sorted before tests compare
        // them with a list.
        std::sort(out.begin(), out.end());
        return out;
    }

    TestFolder project;
    std::shared_ptr<RecorderState> state = std::make_shared<RecorderState>();
    Events events;
};

TEST_F(Recorder, StartRecordStopGivesASavedPlayableFile) {
    testing::FakePortal fake;
    // Sound is asked for although there is no server, so that the fallback and its note are
    // exercised.
    auto started = start(state, events.shell(), args("Demo", true));
    ASSERT_TRUE(started.has_value()) << started.error();
    // No sound server here: the recording goes on without sound and says why.
    const std::string note = (*started)["note"].get<std::string>();
    EXPECT_TRUE(note.starts_with("Recording without sound: ")) << note;
    ordered_json expected = {{"width", 641},          {"height", 481},  {"source", "screen"},
                             {"encoder", "OpenH264"}, {"sound", false}, {"note", note}};
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(started->dump(), expected.dump());
    EXPECT_FALSE(idle());
    EXPECT_EQ(fake.parent_window(), "");
    // While it records, its name is held.
    EXPECT_EQ(media(), std::vector<std::string>{".Demo.mp4.recording"});

    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(stop(*state));
    // The recording thread still holds its receiver until it has finished.
    EXPECT_TRUE(stop(*state));
    auto ended = events.next();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->first, "screen-recorder");
    const ordered_json& e = ended->second;
    ASSERT_EQ(e["state"], "saved") << e.dump();
    const std::vector<std::string> keys = {"state", "file", "bytes", "seconds", "bySystem", "note"};
    std::vector<std::string> seen;
    for (auto it = e.begin(); it != e.end(); ++it) seen.push_back(it.key());
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(e["file"], (project.media() / "Demo.mp4").string());
    EXPECT_EQ(e["bytes"].get<uint64_t>(), fs::file_size(project.media() / "Demo.mp4"));
    // The count covers at least the two-second sleep; the upper bound leaves room for a slow
    // machine.
    EXPECT_GE(e["seconds"].get<double>(), 2.0);
    EXPECT_LT(e["seconds"].get<double>(), 10.0);
    EXPECT_EQ(e["bySystem"], false);
    EXPECT_EQ(e["note"], note);
    // This holds as soon as the event arrives, because on_end releases the slot before it emits.
    EXPECT_TRUE(idle());
    EXPECT_FALSE(stop(*state));
    EXPECT_EQ(media(), std::vector<std::string>{"Demo.mp4"});
    const std::string info = discover(project.media() / "Demo.mp4");
    EXPECT_NE(info.find("H.264"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 640\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 480\n"), std::string::npos) << info;
    // The prefix matches a length below ten seconds, such as 0:00:02, and fails for 0:00:10.
    EXPECT_NE(info.find("Duration: 0:00:0"), std::string::npos) << info;
    const auto calls = fake.calls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
        return c.starts_with("org.freedesktop.portal.Session.Close");
    }));
}

TEST_F(Recorder, OneRecordingAtATimeAndTheNameStaysHeld) {
    testing::FakePortal fake;
    auto first = start(state, events.shell(), args("Demo"));
    ASSERT_TRUE(first.has_value()) << first.error();
    const uint64_t before = NEXT_RECORDING_ID.load();
    auto second = start(state, events.shell(), args("Other"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "A recording is already running");
    // The refused start still used one id, since start takes it before it looks at the slot.
    EXPECT_EQ(NEXT_RECORDING_ID.load(), before + 1);
    // A web recording of the same name cannot take the native one's file name.
    WebFiles files;
    auto opened = open(files, project.path().string(), "Demo", "mp4");
    ASSERT_TRUE(opened.has_value());
    // The native recording holds Demo through its hidden file, so the web recording moves on to
    // the next number.
    EXPECT_EQ((*opened)["file"], (project.media() / "Demo-2.mp4").string());
    // Nor can a file that another program puts there meanwhile be replaced.
    std::ofstream(project.media() / "Demo.mp4") << "not a recording";
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(stop(*state));
    auto ended = events.next();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->second["state"], "saved") << ended->second.dump();
    // By the time of saving, Demo.mp4 belongs to the other program and Demo-2.mp4 to the web
    // recording, which leaves Demo-3.mp4.
    EXPECT_EQ(ended->second["file"], (project.media() / "Demo-3.mp4").string());
    std::ifstream kept(project.media() / "Demo.mp4");
    std::string word;
    kept >> word;
    // Reading with >> stops at the first space, so one word is enough to show that the other
    // program's content survived.
    EXPECT_EQ(word, "not");
    close_all_on_exit(&files);
}

TEST_F(Recorder, TheDesktopEndingTheShareSavesTheFile) {
    testing::FakePortal fake;
    auto started = start(state, events.shell(), args("Shared"));
    ASSERT_TRUE(started.has_value()) << started.error();
    std::this_thread::sleep_for(500ms);
    // The share ends from the portal's side without a call to stop, which is what bySystem tells
    // apart in the event.
    fake.emit_closed();
    auto ended = events.next();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->second["state"], "saved") << ended->second.dump();
    EXPECT_EQ(ended->second["bySystem"], true);
    // No sound was asked for here, so there is no fallback to explain and the note is null.
    EXPECT_EQ(ended->second["note"], nullptr);
    EXPECT_TRUE(idle());
}

TEST_F(Recorder, StartsThatDoNotHappenLeaveNothingBehind) {
    struct Case {
        std::string what;
        testing::FakePortalConfig config;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"picker cancelled", {}, "cancelled"});
    // In the portal's response codes 1 means that the user cancelled and 2 that the request ended
    // in some other way. The first gives the fixed word cancelled, the second a sentence.
    cases.back().config.codes["Start"] = 1;
    cases.push_back({"picker failed", {}, "The desktop ended Start without an answer"});
    cases.back().config.codes["Start"] = 2;
    cases.push_back({"no service",
                     {},
                     "This desktop has no screen-share service (xdg-desktop-portal with a "
                     "ScreenCast backend)"});
    // Without a version the portal reads as absent, and the start fails with the same text that
    // supported gives as its reason.
    cases.back().config.version = std::nullopt;
    cases.push_back({"nothing shared", {}, "The desktop shared nothing"});
    cases.back().config.streams_present = false;
    cases.push_back({"no PipeWire",
                     {},
                     "The screen's stream could not be opened: "
                     "GDBus.Error:org.freedesktop.portal.Error.Failed: no PipeWire here"});
    cases.back().config.refuse_pipewire = true;
    for (const auto& c : cases) {
        testing::FakePortal fake(c.config);
        // The state is shared by the cases, so a slot left filled by one would make the next fail
        // with "A recording is already running".
        auto started = start(state, events.shell(), args("Never"));
        ASSERT_FALSE(started.has_value()) << c.what;
        EXPECT_EQ(started.error(), c.error) << c.what;
        EXPECT_TRUE(idle()) << c.what;
        EXPECT_TRUE(media().empty()) << c.what;
    }
    // A start that fails is answered through its return value alone; the event is kept for
    // recordings that had begun.
    EXPECT_EQ(events.count(), 0u);
    // Refused before anything is made.
    auto relative = start(state, events.shell(), StartArguments{"proj", "x", false, false});
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error(), "proj is not an open project's folder");
}

TEST_F(Recorder, AStopWhileThePickerIsOpenCancelsTheStart) {
    testing::FakePortalConfig config;
    // The portal never answers Start, so the picker stays open and start keeps blocking until the
    // stop arrives.
    config.silent = {"Start"};
    testing::FakePortal fake(config);
    std::expected<ordered_json, std::string> started;
    // start blocks its caller, so it runs on a second thread. The result is written there and read
    // only after the join.
    std::thread starter([&] { started = start(state, events.shell(), args("Picked")); });
    while (idle()) std::this_thread::sleep_for(10ms);
    // Let the picker open.
    while (fake.parent_window().empty() && fake.options_of("Start").empty()) {
        // With no window the parent handle stays empty, so it is the recorded options of Start
        // that end this wait.
        std::this_thread::sleep_for(10ms);
    }
    // The slot is claimed before the recording thread is created, so a stop can reach a start that
    // is still waiting for its outcome.
    EXPECT_TRUE(stop(*state));
    starter.join();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "cancelled");
    EXPECT_TRUE(idle());
    EXPECT_EQ(events.count(), 0u);
    EXPECT_TRUE(media().empty());
}

TEST_F(Recorder, ExitStopsARunningRecordingAndWaitsForItsFile) {
    testing::FakePortal fake;
    // Neither a null state nor an idle one has anything to wait for, so both calls return without
    // using the six seconds.
    stop_on_exit(nullptr);
    stop_on_exit(state.get());
    auto started = start(state, events.shell(), args("Exit"));
    ASSERT_TRUE(started.has_value()) << started.error();
    std::this_thread::sleep_for(500ms);
    stop_on_exit(state.get());
    EXPECT_TRUE(idle());
    // The final name is already in place when the wait ends, so the process could exit here
    // without losing the recording.
    EXPECT_EQ(media(), std::vector<std::string>{"Exit.mp4"});
    // The slot is cleared just before the event is sent, so the event may arrive shortly after
    // stop_on_exit has returned.
    auto ended = events.next(1s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->second["state"], "saved");
}

TEST_F(Recorder, ReleaseOnlyClearsItsOwnRecording) {
    auto [sender, receiver] = platform::rt::unbounded_channel<std::monostate>();
    // The slot is filled by hand with id 7 and no thread, so nothing but the calls below can clear
    // it.
    state->active = Active{std::move(sender), 7};
    EXPECT_FALSE(release(*state, 6));
    EXPECT_FALSE(idle());
    EXPECT_TRUE(release(*state, 7));
    EXPECT_TRUE(idle());
    // The stop channel closed with it.
    EXPECT_TRUE(receiver.is_closed());
    // A repeat for the same id finds the slot empty and returns false, which lets several cleanup
    // paths call release.
    EXPECT_FALSE(release(*state, 7));
}

TEST(RecorderReadiness, SaysWhetherRecordingCanWork) {
    {
        // The plugins are there and the desktop's screen-share service answers.
        testing::FakePortal fake;
        // The exact text fixes the key order and requires reason to be present as null instead of
        // being left out.
        EXPECT_EQ(supported().dump(), R"({"supported":true,"reason":null,"how":"shell"})");
    }
    // The plugins alone are not enough: without the service a Start could only fail, so the
    // readiness says so before anyone presses it.
    testing::FakePortalConfig none;
    none.version = std::nullopt;
    testing::FakePortal fake(none);
    EXPECT_EQ(supported().dump(),
              R"j({"supported":false,"reason":"This desktop has no screen-share service )j"
              R"j((xdg-desktop-portal with a ScreenCast backend)","how":"shell"})j");
}

TEST_F(Recorder, AThreadThatEndsWithoutItsReportGivesEverythingBack) {
    // A recording held as the command side holds it, with its reserved hidden file.
    ASSERT_TRUE(target_folder(project.path().string()).has_value());
    auto reserved = reserve(project.media(), "Lost", "mp4");
    ASSERT_TRUE(reserved.has_value());
    ::close(reserved->fd);
    auto [sender, receiver] = platform::rt::unbounded_channel<std::monostate>();
    // Id 11 stands for a recording whose thread is gone; the calls below play the part of that
    // thread's last step.
    state->active = Active{std::move(sender), 11};
    // A thread that reported its end leaves everything as it is.
    EXPECT_FALSE(after_thread(*state, 11, true, reserved->temporary, events.shell()));
    // With the end reported, after_thread returns before it calls release, so even a matching id
    // changes nothing.
    EXPECT_FALSE(idle());
    EXPECT_TRUE(fs::exists(reserved->temporary));
    // One that did not: not recording any more, the name free again, and the page told.
    EXPECT_TRUE(after_thread(*state, 11, false, reserved->temporary, events.shell()));
    EXPECT_TRUE(idle());
    EXPECT_FALSE(fs::exists(reserved->temporary));
    // after_thread emits on the calling thread, so the event is already in the list and the wait
    // returns at once.
    auto ended = events.next(1s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->first, "screen-recorder");
    EXPECT_EQ(ended->second.dump(),
              R"({"state":"failed","error":"The recorder stopped unexpectedly"})");
    // A later recording holds the same name; the old thread's guard never touches it.
    auto again = reserve(project.media(), "Lost", "mp4");
    ASSERT_TRUE(again.has_value());
    ::close(again->fd);
    // Both reservations use the same path, so the path cannot tell the old recording from the new
    // one.
    EXPECT_EQ(again->temporary, reserved->temporary);
    // The slot no longer holds id 11, so release fails and the unlink is skipped; otherwise the
    // new reservation would be deleted.
    EXPECT_FALSE(after_thread(*state, 11, false, reserved->temporary, events.shell()));
    EXPECT_TRUE(fs::exists(again->temporary));
    // The recorder takes a new recording at once.
    testing::FakePortal fake;
    auto started = start(state, events.shell(), args("Next"));
    ASSERT_TRUE(started.has_value()) << started.error();
    // The stop follows the start with no pause, and even so short a recording has to end as a
    // saved file.
    EXPECT_TRUE(stop(*state));
    auto next = events.next();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->second["state"], "saved") << next->second.dump();
}

}  // namespace
}  // namespace kestrova::desktop::recorder
