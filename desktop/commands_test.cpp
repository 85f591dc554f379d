/*
 * Drives the command handler with invocations built by hand and compares most answers to the
 * letter. call() runs one command to its end, with an executor that runs tasks at once, and
 * gathers the replies; rejection() and resolved() then insist on a single reply of the right kind
 * and return its text, while frame() supplies the wording around argument errors. State that must
 * last over several calls is made by the test and passed to each of them. Tests that need files
 * work in temporary folders, and the one about task timing builds its own handler to hold the work
 * back.
 */
#include "desktop/commands.h"

#include "desktop/composer/composer.h"
#include "desktop/machine/test_support.h"
#include "testing/fake_machine.h"
#include "testing/scratch_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace kestrova::desktop {
namespace {

using nlohmann::json;

// What one call left behind. handled is the handler's return value, that is, whether it knew the
// name; answered_by_handler tells whether the responder had been used when the handler returned.
// Replies are gathered in a list so that a second answer to the same call shows.
struct Reply {
    bool handled = false;
    bool answered_by_handler = false;
    std::vector<std::pair<platform::shell::ReplyKind, std::string>> answers;
};

// A page that reports each channel message as delivered and drops it, for commands that send
// events.
struct NoPage : platform::shell::ChannelTarget {
    bool deliver_channel(uint64_t, std::string) override { return true; }
};

// Runs task commands inline so every answer is there when call() returns.
Reply call(const std::string& command, json body, platform::shell::Headers headers = {},
           const ManagedState& state = {}, std::optional<std::string> raw = std::nullopt,
           std::shared_ptr<platform::shell::ChannelTarget> page = nullptr) {
    Reply reply;
    // The state is copied, but members that are pointers, such as updater, machine and web_files,
    // still lead to the caller's objects. That is how a test sees effects carry over from one call
    // to the next.
    auto handler =
        invoke_handler(std::make_shared<ManagedState>(state), [](std::function<void()> f) { f(); });
    {
        // The inner block ends the invocation and both responder handles before reply is returned,
        // so the lambda's reference to reply never outlives it.
        platform::shell::Invocation inv;
        inv.command = command;
        // When raw is given the json argument is ignored, and the body's JSON stays as it was
        // constructed.
        if (raw) {
            inv.body.raw = true;
            inv.body.bytes = *raw;
        } else {
            inv.body.json = std::move(body);
        }
        inv.headers = std::move(headers);
        inv.page = page;
        inv.window_label = "main";
        inv.responder =
            platform::shell::Responder([&reply](platform::shell::ReplyKind k, std::string p) {
                reply.answers.emplace_back(k, std::move(p));
            });
        // A copy taken before the call, so answered() can be asked afterwards whatever the handler
        // did with the invocation's own responder.
        platform::shell::Responder keep = inv.responder;
        reply.handled = handler(inv);
        reply.answered_by_handler = keep.answered();
    }
    return reply;
}

// Returns the text of the one error reply. It uses EXPECT because the fatal assertions need a
// function that returns void.
std::string rejection(const Reply& r) {
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.answers.size(), 1u);
    // Leaves before the index below would run past an empty list; the empty text then makes the
    // caller's comparison fail as well.
    if (r.answers.size() != 1) return {};
    EXPECT_EQ(r.answers[0].first, platform::shell::ReplyKind::Error);
    return r.answers[0].second;
}

// The wording around an argument error: key "id" of composer_get_flow gives "invalid args `id` for
// command `composer_get_flow`: " and then the detail.
std::string frame(const std::string& key, const std::string& command, const std::string& detail) {
    return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

TEST(Commands, EveryNameIsRecognisedExactly) {
    // A set counts distinct names, so one that is listed twice adds nothing towards the 37.
    std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
    EXPECT_EQ(names.size(), 37u);
    for (auto name : kCommandNames) {
        // Commands with required arguments stop at a key they miss, and that rejection counts as
        // the one answer. The test asks for a reply, not for success.
        const Reply r = call(std::string(name), json::object());
        EXPECT_TRUE(r.handled) << name;
        EXPECT_EQ(r.answers.size(), 1u) << name;  // answered exactly once
    }
    // A change of case, a trailing space, or only the start of a real name must not match.
    for (const char* other :
         {"Local_token", "local_token ", "", "plugin_window", "LOCAL_TOKEN", "pixels"}) {
        const Reply r = call(other, json::object());
        EXPECT_FALSE(r.handled) << other;
        EXPECT_FALSE(r.answered_by_handler) << other;  // the shell answers "Command {} not found"
    }
}

TEST(Commands, LocalTokenAnswersTheStateOrNull) {
    ManagedState with;
    with.local_token.value = std::string(64, 'a');
    Reply r = call("local_token", json::object(), {}, with);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0],
              (std::pair<platform::shell::ReplyKind, std::string>{
                  platform::shell::ReplyKind::Json, "\"" + std::string(64, 'a') + "\""}));
    // A default state holds no token, and null is then a normal answer, not an error.
    r = call("local_token", json::object());
    EXPECT_EQ(r.answers[0].second, "null");
    // Commands that read no argument answer a raw body normally.
    r = call("local_token", nullptr, {}, with, std::string("\x01\x02", 2));
    EXPECT_EQ(r.answers[0].first, platform::shell::ReplyKind::Json);
}

// Gives each test a home folder of its own, so the token file it writes is the one the command
// finds.
class TasksdToken : public ::testing::Test {
  protected:
    void write(const std::string& text) {
        std::filesystem::create_directories(home_ / ".kestrova/tasks");
        // The file is truncated, so each write replaces the text of the one before, and the
        // temporary stream is closed before the command reads.
        std::ofstream(home_ / ".kestrova/tasks/door-token", std::ios::trunc) << text;
    }
    // at(0) throws when no answer came, which fails the test instead of reading past the end.
    std::string answer() { return call("tasksd_token", json::object()).answers.at(0).second; }

    testing::ScratchHome home_{"kestrova-shell-home"};
};

TEST_F(TasksdToken, ReadFreshOnEveryCall) {
    EXPECT_EQ(answer(), "null");  // no file yet
    // Blank lines are skipped, the header name matches in any case, and the value is trimmed. The
    // first line with text decides, so "later" is not used.
    write("\n  \nX-KESTROVA-TASKSD-TOKEN:  abc123  \nx-kestrova-tasksd-token: later\n");
    EXPECT_EQ(answer(), "\"abc123\"");
    // A line without a header name is the token itself, trimmed.
    write("bare-token \n");
    EXPECT_EQ(answer(), "\"bare-token\"");
    // Another header on the first line gives null, even though the right one follows.
    write("x-other: nope\nx-kestrova-tasksd-token: right\n");
    EXPECT_EQ(answer(), "null");
    // The right name with a blank value counts as no token.
    write("x-kestrova-tasksd-token:   \n");
    EXPECT_EQ(answer(), "null");
}

// One call and the exact rejection it must give, shared by the decoding table and the NUL table.
struct DecodeCase {
    std::string command;
    json body;
    std::string expected;
};

TEST(Commands, ArgumentFailuresComeBeforeTheOperation) {
    const std::string cgf = "composer_get_flow";
    // A null is a value of the wrong type ("unit value"), while an array body has no keys, so its
    // argument is missing. flow_id does not stand in for flowId. The first bad argument is the one
    // reported: the pixels_filter row with a string in params also lacks area, yet the answer
    // names params. The last row is one above the largest u32, 4294967295, and is called an
    // invalid value, not an invalid type.
    const std::vector<DecodeCase> cases = {
        {cgf, json::object(),
         frame("id", cgf, "command composer_get_flow missing required key id")},
        {cgf, json{{"id", 5}}, frame("id", cgf, "invalid type: integer `5`, expected a string")},
        {cgf, json{{"id", nullptr}},
         frame("id", cgf, "invalid type: unit value, expected a string")},
        {cgf, json::array({"x"}),
         frame("id", cgf, "command composer_get_flow missing required key id")},
        {"composer_save_flow", json{{"id", "a"}},
         frame("definition", "composer_save_flow",
               "command composer_save_flow missing required key definition")},
        {"composer_new_conversation", json{{"flow_id", "a"}},
         frame("flowId", "composer_new_conversation",
               "command composer_new_conversation missing required key flowId")},
        {"composer_stop_flow_run", json{{"runId", true}},
         frame("runId", "composer_stop_flow_run",
               "invalid type: boolean `true`, expected a string")},
        {"pixels_release", json{{"handle", -1}},
         frame("handle", "pixels_release", "invalid value: integer `-1`, expected u64")},
        {"pixels_release", json{{"handle", 1.5}},
         frame("handle", "pixels_release", "invalid type: floating point `1.5`, expected u64")},
        {"recorder_file_close", json{{"id", 1}, {"keep", "yes"}},
         frame("keep", "recorder_file_close", "invalid type: string \"yes\", expected a boolean")},
        {"recorder_file_open", json{{"name", "n"}, {"kind", "mp4"}},
         frame("projectRoot", "recorder_file_open",
               "command recorder_file_open missing required key projectRoot")},
        {"recorder_start",
         json{{"projectRoot", "/p"}, {"name", "n"}, {"systemSound", true}, {"microphone", 1}},
         frame("microphone", "recorder_start", "invalid type: integer `1`, expected a boolean")},
        {"read_external_file", json{{"path", "/x"}, {"projectRoot", 3}},
         frame("projectRoot", "read_external_file",
               "invalid type: integer `3`, expected a string")},
        {"composer_run_flow", json{{"definition", nullptr}},
         frame("input", "composer_run_flow",
               "command composer_run_flow missing required key input")},
        {"pixels_filter", json{{"handle", 1}, {"filter", "blur"}, {"params", {{"r", "2"}}}},
         frame("params", "pixels_filter", "invalid type: string \"2\", expected f64")},
        {"pixels_filter",
         json{{"handle", 1},
              {"filter", "blur"},
              {"params", json::object()},
              {"area", {{"x", 0}, {"y", 0}, {"w", 1}}}},
         frame("area", "pixels_filter", "missing field `h`")},
        {"pixels_filter",
         json{{"handle", 1},
              {"filter", "blur"},
              {"params", json::object()},
              {"area", json::array({1, 2, 3, 4})},
              {"proxyEdge", 4294967296LL}},
         frame("proxyEdge", "pixels_filter", "invalid value: integer `4294967296`, expected u32")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection(call(c.command, c.body)), c.expected) << c.command;
}

// Every path argument of a command refuses NUL before anything is done with it. The calls run in
// a child that an alarm ends, because a NUL that reaches the recorder's name search never came
// back.
TEST(Commands, PathArgumentsRefuseNul) {
    // The length is given because a plain literal would end at its NUL; this string is a slash, a
    // NUL and an x.
    const std::string nul("/\0x", 3);
    const std::string why = "a path cannot contain a NUL character";
    // In each row the other arguments read well, so the NUL is the one thing to refuse. Optional
    // paths are covered too, such as projectRoot of read_external_file.
    const std::vector<DecodeCase> cases = {
        {"recorder_start",
         json{{"projectRoot", nul}, {"name", "n"}, {"systemSound", false}, {"microphone", false}},
         frame("projectRoot", "recorder_start", why)},
        {"recorder_start",
         json{{"projectRoot", "/p"}, {"name", nul}, {"systemSound", false}, {"microphone", false}},
         frame("name", "recorder_start", why)},
        {"recorder_file_open", json{{"projectRoot", nul}, {"name", "n"}, {"kind", "webm"}},
         frame("projectRoot", "recorder_file_open", why)},
        {"recorder_file_open", json{{"projectRoot", "/p"}, {"name", nul}, {"kind", "webm"}},
         frame("name", "recorder_file_open", why)},
        {"read_external_file", json{{"path", nul}}, frame("path", "read_external_file", why)},
        {"read_external_file", json{{"path", "/x"}, {"projectRoot", nul}},
         frame("projectRoot", "read_external_file", why)},
        {"read_external_bytes", json{{"path", nul}}, frame("path", "read_external_bytes", why)},
        {"save_download", json{{"filename", nul}, {"bytesB64", ""}},
         frame("filename", "save_download", why)},
        {"save_media_image", json{{"filename", nul}, {"bytesB64", ""}},
         frame("filename", "save_media_image", why)},
        {"open_file_bytes", json{{"name", nul}, {"base64", ""}},
         frame("name", "open_file_bytes", why)},
        {"composer_run_flow", json{{"definition", nullptr}, {"input", "i"}, {"workspaceRoot", nul}},
         frame("workspaceRoot", "composer_run_flow", why)},
    };
    // Memory written after the fork stays in the child, so its answers come back through this
    // pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(20);
        // The child makes no assertions, since their results would be lost with its copy of the
        // test. It sends all the answers as one JSON array and leaves by _exit, which skips the
        // exit handlers and stream buffers inherited from the parent.
        json out = json::array();
        for (const auto& c : cases) {
            const Reply r = call(c.command, c.body);
            // Anything but a single error becomes a text that matches no row, so the fault is
            // reported by the parent next to the command's name.
            out.push_back(r.answers.size() == 1 &&
                                  r.answers[0].first == platform::shell::ReplyKind::Error
                              ? r.answers[0].second
                              : std::string("not one refusal"));
        }
        const std::string text = out.dump();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    // Read to the end before waitpid: a child with more text than the pipe holds would block in
    // write while the parent waited for it. The end is seen only because the parent has closed its
    // own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by the alarm did not exit normally, which tells a hang from a wrong answer
    // and keeps half a text from being parsed.
    ASSERT_TRUE(WIFEXITED(status)) << "the calls did not come back: signal " << WTERMSIG(status);
    const json got = json::parse(text);
    // Checked before the loop indexes both lists with the same i.
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], cases[i].expected) << cases[i].command << " " << cases[i].body.dump();
    }
}

TEST(Commands, StartFlowRunRecords) {
    // onEvent refers to a channel, so these calls carry a page that can take its messages.
    auto page = std::make_shared<NoPage>();
    const std::string cmd = "composer_start_flow_run";
    // This call reads well, but its definition is an empty object. Whatever passes decoding
    // therefore ends in the refusal about nodes, and no flow is run.
    const json base = {
        {"definition", json::object()}, {"input", "hi"}, {"onEvent", "kestrova-channel:3"}};
    // Changes one key in a fresh copy of base, so the cases do not build on each other.
    auto with = [&](const char* key, json v) {
        json b = base;
        b[key] = std::move(v);
        return rejection(call(cmd, b, {}, {}, std::nullopt, page));
    };
    // Arguments that read well reach the operation, which judges the document.
    const std::string no_nodes = "flow has no nodes array";
    EXPECT_EQ(rejection(call(cmd, base, {}, {}, std::nullopt, page)), no_nodes);
    // A null for an optional record counts as not given.
    EXPECT_EQ(with("relay", nullptr), no_nodes);
    EXPECT_EQ(with("relay", json{{"workspaceRoot", "/w"}}),
              frame("relay", cmd, "missing field `token`"));
    // In array form the position stands for the key, so each element has to be there: one alone is
    // refused, while an explicit null as the second is accepted.
    EXPECT_EQ(with("relay", json::array({"t"})),
              frame("relay", cmd, "invalid length 1, expected struct RelayOpts with 2 elements"));
    EXPECT_EQ(with("relay", json::array({"t", nullptr})), no_nodes);
    EXPECT_EQ(with("memory", json::array({"t", nullptr, nullptr})), no_nodes);
    EXPECT_EQ(with("relay", "t"),
              frame("relay", cmd, "invalid type: string \"t\", expected struct RelayOpts"));
    // A null sleepModel passes, so the error is about the next member, and it is reported under
    // the outer key, memory.
    EXPECT_EQ(with("memory", json{{"token", "t"}, {"sleepModel", nullptr}, {"projectPath", 1}}),
              frame("memory", cmd, "invalid type: integer `1`, expected a string"));
    // Each value inside bridged is a record of its own, yet its missing member is reported under
    // bridged and not under "m".
    EXPECT_EQ(with("bridged", json{{"m", {{"base_url", "u"}, {"model_id", "x"}}}}),
              frame("bridged", cmd, "missing field `api_key`"));
    EXPECT_EQ(with("bridged", json{{"m", json::array({"u", "k", "id"})}}), no_nodes);
    // The values may be arrays, as in the case before, but the map that holds them may not.
    EXPECT_EQ(with("bridged", json::array()),
              frame("bridged", cmd, "invalid type: sequence, expected a map"));
    // A number is the wrong type for a channel reference; a string of the wrong form is the right
    // type with a wrong value, and the two are worded differently.
    EXPECT_EQ(with("onEvent", 7),
              frame("onEvent", cmd, "invalid type: integer `7`, expected a channel reference"));
    EXPECT_EQ(
        with("onEvent", "channel-7"),
        frame("onEvent", cmd, "invalid value: string \"channel-7\", expected a channel reference"));
}

TEST(Commands, RawBodiesAndJsonBodies) {
    const std::string bytes_detail =
        "command composer_get_flow expected a value for key id but the IPC call used a bytes "
        "payload";
    // An argument looked up by key cannot be found in a raw body, and the rejection still names
    // the key.
    EXPECT_EQ(rejection(call("composer_get_flow", nullptr, {}, {}, std::string("ab"))),
              frame("id", "composer_get_flow", bytes_detail));
    // These two commands need a raw body, so an empty JSON object is refused for its kind.
    EXPECT_EQ(rejection(call("write_clipboard_image", json::object())),
              "write_clipboard_image expects the raw PNG bytes");
    EXPECT_EQ(rejection(call("shrink_image_bytes", json::object())),
              "shrink_image_bytes expects the raw file bytes");
    // A single byte gets past the test for a raw body, and it is then the image format that is
    // refused.
    EXPECT_EQ(rejection(call("shrink_image_bytes", nullptr, {}, {}, std::string("x"))),
              "could not read that image: the format is not PNG or JPEG");
    EXPECT_EQ(rejection(call("write_clipboard_image", nullptr, {}, {}, std::string("{}"))),
              "could not read that image: the format is not PNG or JPEG");
    // The recording's id header is checked before the body.
    EXPECT_EQ(rejection(call("recorder_file_append", json::object())),
              "recorder_file_append needs the x-recording header");
    // An id that is not a whole number gets the same answer as no header at all.
    EXPECT_EQ(rejection(call("recorder_file_append", json::object(), {{"x-recording", "1a"}})),
              "recorder_file_append needs the x-recording header");
    // The header name matches in any case, and an id that reads well moves the check on to the
    // body. No recording 12 was opened here, so the body's kind is judged before the id is looked
    // up.
    EXPECT_EQ(rejection(call("recorder_file_append", json::object(), {{"X-Recording", "12"}})),
              "recorder_file_append takes a raw body (a Uint8Array), not JSON");
}

TEST(Commands, PixelFrameChecksInOrder) {
    const std::string hold_json =
        "pixels_hold takes the pixels as a raw body (a Uint8Array), not JSON";
    // raw is nullopt for a JSON body. That is not the same as an empty raw body, which passes the
    // test for the kind and fails on a later one.
    struct Case {
        std::string command;
        platform::shell::Headers headers;
        std::optional<std::string> raw;
        std::string expected;
    };
    // The rows follow the reader's checks in turn. 4294967296 is refused as a number, while
    // 4294967295 on both sides reaches the length check and needs 73786976260478468100 bytes, more
    // than 64 bits can count. " +2 " reads as 2, so 2 × 1 × 4 gives the 8 bytes in the message.
    // For pixels_heal the missing height is still reported under the name pixels_hold, and 1 × 2 ×
    // 9 gives 18.
    const std::vector<Case> cases = {
        {"pixels_hold", {}, std::string(4, 'x'), "pixels_hold needs the x-width header"},
        {"pixels_hold",
         {{"x-width", "1"}},
         std::string(4, 'x'),
         "pixels_hold needs the x-height header"},
        {"pixels_hold",
         {{"x-width", "1\x01"}, {"x-height", "1"}},
         std::string(4, 'x'),
         "the x-width header is not text"},
        {"pixels_hold",
         {{"x-width", "1"}, {"x-height", "-1"}},
         std::string(4, 'x'),
         "the x-height header is not a whole number: '-1'"},
        {"pixels_hold",
         {{"x-width", "4294967296"}, {"x-height", "1"}},
         std::string(4, 'x'),
         "the x-width header is not a whole number: '4294967296'"},
        {"pixels_hold",
         {{"x-width", "++1"}, {"x-height", "1"}},
         std::string(4, 'x'),
         "the x-width header is not a whole number: '++1'"},
        {"pixels_hold", {{"x-width", "1"}, {"x-height", "1"}}, std::nullopt, hold_json},
        {"pixels_hold",
         {{"x-width", "0"}, {"x-height", "1"}},
         std::string(),
         "an image needs a width and a height above 0"},
        {"pixels_hold",
         {{"x-width", " +2 "}, {"x-height", "1"}},
         std::string(4, 'x'),
         "2\xC3\x97"
         "1 RGBA is 8 bytes, not 4"},
        {"pixels_hold",
         {{"x-width", "4294967295"}, {"x-height", "4294967295"}},
         std::string(4, 'x'),
         "4294967295\xC3\x97"
         "4294967295 RGBA is 73786976260478468100 bytes, not 4"},
        {"pixels_heal",
         {{"x-width", "1"}},
         std::string(9, 'x'),
         "pixels_hold needs the x-height header"},
        {"pixels_heal",
         {{"x-width", "1"}, {"x-height", "1"}},
         std::nullopt,
         "pixels_heal takes dest \xE2\x80\x96 source \xE2\x80\x96 cover as a raw body (a "
         "Uint8Array), not JSON"},
        {"pixels_heal",
         {{"x-width", "1"}, {"x-height", "2"}},
         std::string(9, 'x'),
         "1\xC3\x97"
         "2 dest \xE2\x80\x96 source \xE2\x80\x96 cover is 18 bytes, not 9"},
    };
    for (const auto& c : cases) {
        // The JSON object matters only for rows without raw; call() ignores it for the others.
        EXPECT_EQ(rejection(call(c.command, json::object(), c.headers, {}, c.raw)), c.expected)
            << c.expected;
    }
}

TEST(Commands, ExtraKeysAreIgnoredAndUnavailableOperationsSaySo) {
    // A NUL in the URL is refused before any launcher is started.
    EXPECT_EQ(rejection(call("open_external",
                             json{{"url", std::string("https://a\0b", 11)}, {"extra", 1}})),
              "the URL to open holds a NUL byte");
    // The extra key passes without remark, and the relative path is what gets refused.
    EXPECT_EQ(rejection(call("read_external_file", json{{"path", "x"}, {"extra", 1}})),
              "'x' is not an absolute path \u2014 a project file opens through the workspace");
    // A null projectRoot is the same as none, so the answer is about the file.
    EXPECT_EQ(rejection(call("read_external_file",
                             json{{"path", "/nowhere/x"}, {"projectRoot", nullptr}})),
              "/nowhere/x: no such file (No such file or directory (os error 2))");
    // runs_on gives a command's place without calling it.
    EXPECT_EQ(runs_on("composer_start_flow_run"), Runs::Task);
    EXPECT_EQ(runs_on("pixels_release"), Runs::Main);
}

TEST(Commands, UpdaterCommandsAnswerFromTheUpdaterState) {
    EXPECT_EQ(runs_on("update_check"), Runs::Task);
    EXPECT_EQ(runs_on("update_install"), Runs::Task);
    // One state serves all the calls: the updater is reached through a pointer, so what
    // configure() sets below also holds in the copies that call() makes.
    ManagedState state;
    // Not an AppImage: refused before any updater is built.
    EXPECT_EQ(rejection(call("update_check", json::object(), {}, state)),
              "this copy is not an AppImage; its package manager updates it");
    // An AppImage of a build without an update endpoint.
    state.updater->configure([](updater::UpdaterHost& host) {
        host.record.appimage = "";
        // The updater is built with an empty list of endpoints, so the check ends with the message
        // about endpoints.
        host.make_updater = [] {
            return updater::Updater::build({{}, ""}, "0.43.0", updater::Transport{});
        };
    });
    EXPECT_EQ(rejection(call("update_check", nullptr, {}, state)),
              "Updater does not have any endpoints set.");
    // The failed check left nothing pending, so the install has nothing to work on.
    EXPECT_EQ(rejection(call("update_install", json::object(), {}, state)),
              "No update is waiting — check for one first.");
}

// The hand-off commands answer through their operations: records in their own key order, raw
// bytes for read_external_bytes, paths of written files.
TEST(Commands, HandoffsAnswerWithTheirRecords) {
    // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
    char tmpl[] = "/tmp/kestrova-handoff-commands-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string file = (dir / "note.txt").string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the first call reads it.
    std::ofstream(file) << "hi";

    Reply text = call("read_external_file", json{{"path", file}, {"projectRoot", "/elsewhere"}});
    ASSERT_EQ(text.answers.size(), 1u);
    EXPECT_EQ(text.answers[0].first, platform::shell::ReplyKind::Json);
    // Compared as text, because parsing would hide the order of the keys. The size of 2 is the
    // byte count of "hi".
    EXPECT_EQ(text.answers[0].second,
              "{\"content\":\"hi\",\"path\":\"" + file + "\",\"binary\":false,\"size\":2}");
    Reply bytes = call("read_external_bytes", json{{"path", file}});
    ASSERT_EQ(bytes.answers.size(), 1u);
    EXPECT_EQ(bytes.answers[0].first, platform::shell::ReplyKind::Raw);
    EXPECT_EQ(bytes.answers[0].second, "hi");
    // The project root is given with a trailing slash, and the file must still count as inside it.
    EXPECT_EQ(rejection(call("read_external_bytes",
                             json{{"path", file}, {"projectRoot", dir.string() + "/"}})),
              "'" + file +
                  "' is inside the project \u2014 it opens through the workspace, not as an "
                  "external file");

    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("XDG_DOWNLOAD_DIR");
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    std::filesystem::create_directory(dir / "Downloads");
    // The same name is saved twice. The second copy gets "-2" ahead of the extension, so the first
    // file is not overwritten.
    for (const char* want : {"report.pdf", "report-2.pdf"}) {
        Reply saved =
            call("save_download", json{{"filename", "report.pdf"}, {"bytesB64", "JVBERg=="}});
        ASSERT_EQ(saved.answers.size(), 1u);
        EXPECT_EQ(saved.answers[0].second, json((dir / "Downloads" / want).string()).dump());
    }
    // The slash in the name becomes an underscore, so "a/b.png" stays a single file in the images
    // folder.
    Reply picture = call("save_media_image", json{{"filename", "a/b.png"}, {"bytesB64", "AA=="}});
    ASSERT_EQ(picture.answers.size(), 1u);
    EXPECT_EQ(picture.answers[0].second,
              json((dir / ".kestrova/media/images/a_b.png").string()).dump());
    // A name made of dots alone counts as empty.
    EXPECT_EQ(rejection(call("save_download", json{{"filename", "..."}, {"bytesB64", ""}})),
              "empty filename");
    // rfind with position 0 tests for a prefix; the decoder's own wording after it is left open.
    EXPECT_EQ(rejection(call("open_file_bytes", json{{"name", "a.txt"}, {"base64", "%%"}}))
                  .rfind("not base64: ", 0),
              0u);

    // A 1×1 PNG shrinks to a 1×1 JPEG record.
    const std::string png(
        "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00"
        "\x00\x00\x90wS\xde\x00\x00\x00\x0cIDATx\x9c"
        "c\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00"
        "\xc9\xfe\x92\xef\x00\x00\x00\x00IEND\xae"
        "B`\x82",
        69);
    Reply shrunk = call("shrink_image_bytes", nullptr, {}, {}, png);
    ASSERT_EQ(shrunk.answers.size(), 1u);
    // A failed shrink would answer an error, so the kind is settled first and the reply's text is
    // printed to show why.
    ASSERT_EQ(shrunk.answers[0].first, platform::shell::ReplyKind::Json)
        << shrunk.answers[0].second;
    const std::string& record = shrunk.answers[0].second;
    // Just the start of the record is fixed here and its end below, as the encoded data between
    // them depends on the JPEG encoder.
    EXPECT_EQ(record.rfind("{\"mimeType\":\"image/jpeg\",\"dataBase64\":\"/9j/", 0), 0u) << record;
    EXPECT_NE(record.find("\",\"width\":1,\"height\":1,\"originalWidth\":1,\"originalHeight\":1}"),
              std::string::npos)
        << record;
    std::filesystem::remove_all(dir);
}

TEST(Commands, TaskCommandsDecodeInsideTheirTask) {
    // This executor only stores the work, so the test decides when the task runs.
    std::vector<std::function<void()>> queued;
    auto handler =
        invoke_handler(std::make_shared<ManagedState>(),
                       [&](std::function<void()> work) { queued.push_back(std::move(work)); });
    std::vector<std::string> answers;
    {
        // The invocation is destroyed at the end of this block, before the task runs, so the
        // queued work must own everything it still needs.
        platform::shell::Invocation inv;
        inv.command = "pixels_filter";
        inv.body.json = json::object();
        inv.responder = platform::shell::Responder(
            [&](platform::shell::ReplyKind, std::string p) { answers.push_back(std::move(p)); });
        // True means that the name was recognised; the bad arguments have not been looked at yet.
        EXPECT_TRUE(handler(inv));
    }
    // Nothing was decoded or answered on the calling thread.
    EXPECT_TRUE(answers.empty());
    ASSERT_EQ(queued.size(), 1u);
    // Running the stored work stands in for the task, and the missing key is reported only now.
    queued.front()();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], frame("handle", "pixels_filter",
                                "command pixels_filter missing required key handle"));
}

TEST(Commands, MachineSampleAndStopReachTheOneSampler) {
    testing::FakeMachine m;
    m.cpuinfo("Example CPU", 4, 2);
    m.cpu_times(100, 900, 4);
    // The memory figures come back multiplied by 1024: 1024 becomes a total of 1048576, and 512 a
    // used amount of 524288.
    m.meminfo(1024, 512);
    // A clock the test moves by hand, so two samples lie exactly one second apart without any
    // waiting.
    auto clock = std::make_shared<machine::FakeClock>();
    ManagedState state;
    state.machine = std::make_shared<machine::MachineState>(machine::fake_host(m, clock));

    // Nothing to stop yet: null, and no sampler made.
    Reply r = call("machine_stop", json::object(), {}, state);
    EXPECT_EQ(r.answers.at(0), (std::pair<platform::shell::ReplyKind, std::string>{
                                   platform::shell::ReplyKind::Json, "null"}));
    // Stopping must not create a sampler just to stop it.
    EXPECT_FALSE(state.machine->has_sampler());

    r = call("machine_sample", json::object(), {}, state);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].first, platform::shell::ReplyKind::Json);
    // Both percentages are null in the first sample, since processor load is worked out from the
    // change between two samples.
    EXPECT_EQ(r.answers[0].second,
              R"({"os":{"family":"linux","name":null,"kernel":null,"arch":"x86_64"},)"
              R"("cpu":{"name":"Example CPU","cores":2,"threads":4,"machinePct":null,)"
              R"("appPct":null},"memory":{"total":1048576,"used":524288,"app":0},"temps":[],)"
              R"("fans":[],"gpu":null,"battery":null})");
    clock->advance(std::chrono::seconds(1));
    r = call("machine_sample", json::object(), {}, state);
    // The fake counters did not move during that second, so the load is a real 0.0 and no longer
    // null.
    EXPECT_EQ(json::parse(r.answers.at(0).second)["cpu"]["machinePct"], 0.0);

    r = call("machine_stop", json::object(), {}, state);
    EXPECT_EQ(r.answers.at(0).second, "null");
    EXPECT_FALSE(state.machine->has_sampler());
    clock->advance(std::chrono::seconds(1));
    r = call("machine_sample", json::object(), {}, state);
    // After the stop a new sampler has no earlier sample to compare with, so the share is null
    // again, even though the clock moved on.
    EXPECT_TRUE(json::parse(r.answers.at(0).second)["cpu"]["appPct"].is_null());
}

}  // namespace
}  // namespace kestrova::desktop

namespace kestrova::desktop {
namespace {

// The counterpart of rejection() for a JSON reply. If an error came instead, its text is printed
// with the failure.
std::string resolved(const Reply& r) {
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.answers.size(), 1u);
    if (r.answers.size() != 1) return {};
    EXPECT_EQ(r.answers[0].first, platform::shell::ReplyKind::Json) << r.answers[0].second;
    return r.answers[0].second;
}

TEST(Commands, RecorderCommandsReachTheRecorderAndTheWebSink) {
    // One state is used throughout, because the web sink has to remember the recording from open
    // through append to close.
    ManagedState state;
    EXPECT_EQ(resolved(call("recorder_stop", json::object(), {}, state)), "false");
    const json ready = json::parse(resolved(call("recorder_supported", nullptr, {}, state)));
    EXPECT_EQ(ready["how"], "shell");
    // Whether recording is possible depends on the machine that runs the test, so just the type is
    // checked.
    EXPECT_EQ(ready["supported"].is_boolean(), true);
    // The relative project folder is refused, so this call starts no recording.
    EXPECT_EQ(rejection(call("recorder_start",
                             json{{"projectRoot", "rel"},
                                  {"name", "n"},
                                  {"systemSound", false},
                                  {"microphone", false}},
                             {}, state)),
              "rel is not an open project's folder");

    char pattern[] = "/tmp/kestrova-rec-cmd-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    const std::string opened = resolved(
        call("recorder_file_open",
             json{{"projectRoot", root.string()}, {"name", "Take"}, {"kind", "webm"}}, {}, state));
    const json o = json::parse(opened);
    // The id is taken from the reply, so the test does not depend on how ids are given out.
    const std::string id = std::to_string(o["id"].get<uint64_t>());
    // The name "Take" gets its extension from the kind, and the file lies in video/media under the
    // project.
    EXPECT_EQ(opened,
              "{\"id\":" + id + ",\"file\":\"" + (root / "video/media/Take.webm").string() + "\"}");
    // The id may carry a leading plus, and the answer is 3 for the three bytes sent.
    EXPECT_EQ(resolved(call("recorder_file_append", nullptr, {{"X-Recording", "+" + id}}, state,
                            std::string("abc"))),
              "3");
    // This refused append adds nothing and leaves the recording open: the close that follows works
    // and still counts 3 bytes.
    EXPECT_EQ(rejection(call("recorder_file_append", json::object(), {{"x-recording", id}}, state)),
              "recorder_file_append takes a raw body (a Uint8Array), not JSON");
    EXPECT_EQ(
        resolved(call("recorder_file_close", json{{"id", o["id"]}, {"keep", true}}, {}, state)),
        "{\"file\":\"" + (root / "video/media/Take.webm").string() + "\",\"bytes\":3}");
    // The first close removed the id, so the same call is now rejected.
    EXPECT_EQ(
        rejection(call("recorder_file_close", json{{"id", o["id"]}, {"keep", true}}, {}, state)),
        "that recording is not open");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kestrova::desktop
