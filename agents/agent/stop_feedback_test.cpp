/*
 * Checks the tool's fixed wording and its one effect, setting the shared flag.
 */
#include "agents/agent/stop_feedback.h"

#include <gtest/gtest.h>

namespace kestrova::agents {
namespace {

TEST(StopFeedbackToolTest, Identity) {
    StopFeedbackTool tool(std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(tool.id(), "stop_feedback");
    EXPECT_EQ(tool.name(), "stop_feedback");
    // Pins the length, so an edit that changes it must be made here too.
    EXPECT_EQ(tool.description().size(), 133u);
    // The default nlohmann::json object keeps its keys sorted, so the dump starts with "function"
    // although the schema lists "type" first.
    EXPECT_EQ(
        tool.schema().dump(),
        R"({"function":{"description":"Stop the feedback loop. Call this when the output meets )"
        R"(the quality criteria and no further iterations are needed.","name":"stop_feedback",)"
        R"("parameters":{"properties":{"reason":{"description":"Brief explanation of why the )"
        R"(output is satisfactory","type":"string"}},"required":["reason"],"type":"object"}},)"
        R"("type":"function"})");
}

// Each argument gets a fresh lowered flag, so one pass cannot hide another's failure. Empty,
// malformed and wrongly typed arguments raise it just as a good one does.
TEST(StopFeedbackToolTest, RaisesFlagWhateverTheArguments) {
    for (const char* args : {"", "not json", R"({"reason":"good"})", R"({"reason":5})"}) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        StopFeedbackTool tool(flag);
        auto out = tool.execute(args);
        ASSERT_TRUE(out) << args;
        EXPECT_EQ(*out, "Feedback loop stop signal sent.");
        EXPECT_EQ(out->size(), 31u);
        EXPECT_TRUE(flag->load()) << args;
        // Calling again while raised changes nothing.
        EXPECT_EQ(*tool.execute(args), "Feedback loop stop signal sent.");
        EXPECT_TRUE(flag->load());
    }
}

}  // namespace
}  // namespace kestrova::agents
