/*
 * Exercises the tool registry through a fake tool that records the exact argument text it
 * receives. Comparing that text shows whether arguments were passed through, merged with settings
 * or never delivered. The cases cover replacement, lookup failure, merging, stop tokens, selection
 * and schemas, and one uses threads to check that a settings change waits for a running call.
 */
#include "sdk/tools_manager/tools_manager.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace kestrova::sdk;
using Json = nlohmann::json;

// Records what it was called with and answers with a fixed text.
class RecordingTool : public Tool {
  public:
    explicit RecordingTool(std::string id, std::string answer = "ok")
        : id_(std::move(id)), answer_(std::move(answer)) {}
    std::string_view id() const override { return id_; }
    std::string_view name() const override { return id_; }
    std::string_view description() const override { return "records its arguments"; }
    // Only the parts the schema test reads matter here: the id sits under "function" and "name".
    Json schema() const override {
        return Json{{"type", "function"}, {"function", {{"name", id_}}}};
    }
    [[nodiscard]] std::expected<std::string, ToolError> execute(
        std::string_view arguments) override {
        std::lock_guard lock(mutex_);
        // The text is copied because the view may point at the merged string, which lives only as
        // long as the registry's execute call.
        calls_.emplace_back(arguments);
        return answer_;
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::string id_, answer_;
    // Guards calls_, since a tool may be called from several threads; it is mutable so the const
    // calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The answers differ so that the last check shows which tool survived; the size alone could not
// tell.
TEST(ToolsManager, RegisteringTheSameIdKeepsOnlyTheLaterTool) {
    ToolsManager tools;
    tools.register_tool(std::make_shared<RecordingTool>("read", "first"));
    tools.register_tool(std::make_shared<RecordingTool>("read", "second"));
    EXPECT_EQ(tools.list().size(), 1u);
    EXPECT_EQ(tools.execute("read", "{}"), "second");
}

// A tool is registered under another id to show that a failed lookup does not fall back to it.
TEST(ToolsManager, UnknownIdFailsWithItsText) {
    ToolsManager tools;
    auto tool = std::make_shared<RecordingTool>("read");
    tools.register_tool(tool);
    auto r = tools.execute("write", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "Tool not found: write");
    EXPECT_TRUE(tool->calls().empty());
}

// Each row gives the stored settings, the text passed in and the text the tool must receive. The
// expected texts have sorted keys and no spaces because the registry parses and rewrites the
// arguments whenever settings are stored, even null ones.
TEST(ToolsManager, SettingsAreMergedIntoTheArguments) {
    struct Row {
        Json settings;
        std::string arguments;
        std::string received;
    };
    const Row rows[] = {
        {Json{{"max", 5}}, R"({"max":10,"q":"x"})", R"({"max":5,"q":"x"})"},  // settings win
        {Json{{"max", 5}}, "not json", R"({"max":5})"},                       // invalid JSON -> {}
        {Json::object(), "{\n  \"b\" : 1,\n  \"a\" : [1, 2]\n}",
         R"({"a":[1,2],"b":1})"},                                 // rewritten compact
        {Json(nullptr), R"({"z":1,"a":2})", R"({"a":2,"z":1})"},  // null settings still rewrite
        {Json{{"max", 5}}, "[1, 2]", "[1,2]"},                    // non-object args untouched
        // Nested beyond the JSON readers' limit: read as not JSON, never rebuilt and rewritten.
        {Json{{"max", 5}}, std::string(100000, '[') + std::string(100000, ']'), R"({"max":5})"},
    };
    for (const Row& row : rows) {
        // A fresh registry and tool per row keep earlier settings and recorded calls out of the
        // next check.
        ToolsManager tools;
        auto tool = std::make_shared<RecordingTool>("search");
        tools.register_tool(tool);
        tools.set_tool_config("search", row.settings);
        ASSERT_TRUE(tools.execute("search", row.arguments).has_value());
        ASSERT_EQ(tool->calls().size(), 1u);
        EXPECT_EQ(tool->calls()[0], row.received) << row.arguments;
    }
}

// With no settings stored, the text must not be parsed at all.
TEST(ToolsManager, WithoutSettingsArgumentsPassByteForByte) {
    ToolsManager tools;
    auto tool = std::make_shared<RecordingTool>("t");
    tools.register_tool(tool);
    // The sample would not survive a JSON round trip: it has a trailing comma, a 0xFF byte and a
    // NUL. The explicit length 2 keeps the NUL and the "x" after it, where a plain C string would
    // stop at once.
    const std::string odd = std::string("{ \"a\" :1 ,\n") + '\xff' + std::string("\0x", 2);
    ASSERT_TRUE(tools.execute("t", odd).has_value());
    EXPECT_EQ(tool->calls().at(0), odd);
}

TEST(ToolsManager, MergeThatCannotBeWrittenFailsAsExecutionError) {
    ToolsManager tools;
    auto tool = std::make_shared<RecordingTool>("t");
    tools.register_tool(tool);
    // The bytes 0xFF 0xFE are not valid UTF-8. The JSON value accepts them when stored, so the
    // failure shows only when the merged arguments are written out.
    tools.set_tool_config("t", Json{{"bad", std::string("\xff\xfe")}});
    auto r = tools.execute("t", "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ToolError::Kind::ExecutionFailed);
    EXPECT_TRUE(
        r.error().to_string().starts_with("Execution failed: Failed to merge tool config: "))
        << r.error().to_string();
    // The error comes before the tool is reached, so it must have recorded nothing.
    EXPECT_TRUE(tool->calls().empty());
}

// The run's stop reaches the tool, with or without settings; tools that do not look at it are
// called as before.
TEST(ToolsManager, StopReachesTheTool) {
    // Overrides the two-argument execute, the form the registry calls, and notes whether a stop
    // was already requested at that moment.
    class StopAware : public RecordingTool {
      public:
        StopAware() : RecordingTool("aware") {}
        [[nodiscard]] std::expected<std::string, ToolError> execute(std::string_view arguments,
                                                                    std::stop_token stop) override {
            seen.push_back(stop.stop_requested());
            return RecordingTool::execute(arguments);
        }
        std::vector<bool> seen;
    };
    auto aware = std::make_shared<StopAware>();
    auto plain = std::make_shared<RecordingTool>("plain");
    ToolsManager tools;
    tools.register_tool(aware);
    tools.register_tool(plain);
    std::stop_source stop;
    ASSERT_TRUE(tools.execute("aware", "{}", stop.get_token()));
    stop.request_stop();
    ASSERT_TRUE(tools.execute("aware", "{}", stop.get_token()));
    tools.set_tool_config("aware", Json{{"k", 1}});
    ASSERT_TRUE(tools.execute("aware", "{}", stop.get_token()));
    // The first call ran before the request and saw false. The second ran after it, and the third
    // also took the path with settings, so both saw true.
    EXPECT_EQ(aware->seen, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(aware->calls().back(), R"({"k":1})");
    // This tool has only the one-argument form, so the base class drops the token and runs it
    // despite the requested stop. It has no settings either, so "x" arrives as it is although it
    // is not JSON.
    ASSERT_TRUE(tools.execute("plain", "x", stop.get_token()));
    EXPECT_EQ(plain->calls(), std::vector<std::string>{"x"});
}

TEST(ToolsManager, SelectTakesFoundIdsOnceAndReportsMissingOnes) {
    ToolsManager run;
    run.register_tool(std::make_shared<RecordingTool>("a"));
    run.register_tool(std::make_shared<RecordingTool>("b"));
    // Settings are stored on the source so that the end of the test can show they are not carried
    // over.
    run.set_tool_config("a", Json{{"k", 1}});

    // "a" is asked for twice but must be held once, giving two tools and no missing ids.
    auto [both, none_missing] = run.select({"a", "b", "a"});
    EXPECT_EQ(both.list().size(), 2u);
    EXPECT_TRUE(none_missing.empty());

    auto [only_a, missing] = run.select({"a", "z"});
    ASSERT_EQ(only_a.list().size(), 1u);
    EXPECT_EQ(only_a.list()[0]->id(), "a");
    EXPECT_EQ(missing, std::vector<std::string>{"z"});

    // The selected registry starts without settings: arguments reach the tool unchanged.
    auto tool = std::static_pointer_cast<RecordingTool>(only_a.get("a"));
    // Had the settings come along, "{ }" would have been rewritten as {"k":1}; the untouched space
    // shows that they did not.
    ASSERT_TRUE(only_a.execute("a", "{ }").has_value());
    EXPECT_EQ(tool->calls().back(), "{ }");
    EXPECT_EQ(run.list().size(), 2u) << "the source registry is unchanged";
}

// Checks the empty case first, then that one registered tool yields its own schema.
TEST(ToolsManager, SchemasOfAnEmptyRegistryAreEmpty) {
    ToolsManager tools;
    EXPECT_TRUE(tools.tool_schemas().empty());
    tools.register_tool(std::make_shared<RecordingTool>("x"));
    ASSERT_EQ(tools.tool_schemas().size(), 1u);
    EXPECT_EQ(tools.tool_schemas()[0]["function"]["name"], "x");
}

// Covers the two error kinds whose full text is not compared elsewhere in these tests.
TEST(ToolsManager, ToolErrorsReadAsTheirTemplates) {
    EXPECT_EQ(ToolError::execution_failed("boom").to_string(), "Execution failed: boom");
    EXPECT_EQ(ToolError::request("timed out").to_string(), "Request error: timed out");
}

// Settings cannot change while a call that read them is still running.
TEST(ToolsManager, SettingsWaitForRunningCalls) {
    // Holds its call open inside execute until the test releases it, so the test controls how long
    // the settings stay locked.
    class GateTool : public RecordingTool {
      public:
        GateTool() : RecordingTool("gate") {}
        [[nodiscard]] std::expected<std::string, ToolError> execute(
            std::string_view arguments) override {
            started.store(true);
            started.notify_all();
            // Returns at once if release is already true, so the order of the release and this
            // wait does not matter.
            release.wait(false);
            return RecordingTool::execute(arguments);
        }
        std::atomic<bool> started{false}, release{false};
    };
    ToolsManager tools;
    auto gate = std::make_shared<GateTool>();
    tools.register_tool(gate);
    tools.set_tool_config("gate", Json{{"v", 1}});

    std::jthread call([&] { EXPECT_TRUE(tools.execute("gate", "{}").has_value()); });
    // Waits until the call is inside the tool. By then it holds the settings lock, so the writer
    // started below cannot get ahead of it.
    gate->started.wait(false);
    std::atomic<bool> config_done{false};
    std::jthread writer([&] {
        tools.set_tool_config("gate", Json{{"v", 2}});
        config_done.store(true);
    });
    // Concurrent readers still get through while the call holds the settings.
    EXPECT_EQ(tools.list().size(), 1u);
    // Holds whether the writer is already blocked on the lock or has not run yet, so the check
    // does not depend on timing.
    EXPECT_FALSE(config_done.load());
    // The value is stored before the notification, because a waiter that wakes and still reads
    // false goes back to waiting.
    gate->release.store(true);
    gate->release.notify_all();
    // The call must end before the writer can take the lock; joining both makes the checks below
    // read final values.
    call.join();
    writer.join();
    EXPECT_TRUE(config_done.load());
    // The call was merged with the old settings, so it received 1 and not the 2 that was waiting
    // to be stored.
    EXPECT_EQ(gate->calls().at(0), R"({"v":1})");
}

}  // namespace
