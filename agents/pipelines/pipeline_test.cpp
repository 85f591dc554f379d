/*
 * Checks the data that a pipeline run carries: a fresh run, the context that steps read from and
 * write to, and the JSON form of a step record. The context tests fix how several keys are joined
 * into one input text and what replacing a value or clearing its pictures leaves behind. Each test
 * builds its own objects, so they share no state and can run in any order.
 */
#include "agents/pipelines/pipeline.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrova::agents;

TEST(PipelineRun, NewRunHoldsOnlyTheInput) {
    auto run = PipelineRun::make(kestrova::agents::NodeId("p"), "P", "hello");
    // 36 characters is the length of a UUID in its hyphenated text form. The next check makes a
    // second run from the same arguments, so the id can't be derived from them.
    EXPECT_EQ(run.run_id.str().size(), 36u);
    EXPECT_NE(run.run_id, PipelineRun::make(kestrova::agents::NodeId("p"), "P", "hello").run_id);
    EXPECT_EQ(run.pipeline_id, kestrova::agents::NodeId("p"));
    EXPECT_EQ(run.pipeline_name, "P");
    EXPECT_EQ(to_string(run.status), "Running");
    EXPECT_FALSE(run.completed_at.has_value());
    // The assertion on the size stops the test before the next line dereferences what find
    // returns.
    ASSERT_EQ(run.context.values.size(), 1u);
    EXPECT_EQ(run.context.find("input")->text, "hello");
    EXPECT_TRUE(run.output.empty());
}

TEST(PipelineContext, ResolveText) {
    PipelineContext c;
    c.set_text("a", "alpha");
    c.set_text("b", "beta");
    c.set_text("empty", "");
    c.set_text("multi", "x\ny");
    struct Case {
        std::vector<std::string> keys;
        std::string expected;
    };
    // A single key gives its bare text. With two or more, each text that isn't empty gets a "key:
    // " prefix and a line feed between entries, and empty or missing keys drop out. The prefix
    // depends on how many keys were asked for, not how many were found: {"a", "missing"} gives "a:
    // alpha", while {"a"} gives "alpha". Repeated keys are repeated.
    for (const auto& k : std::vector<Case>{
             {{}, ""},
             {{"a"}, "alpha"},
             {{"empty"}, ""},
             {{"missing"}, ""},
             {{"a", "b"}, "a: alpha\nb: beta"},
             {{"a", "empty"}, "a: alpha"},
             {{"a", "missing"}, "a: alpha"},
             {{"missing", "b"}, "b: beta"},
             {{"missing", "empty"}, ""},
             {{"multi", "a"}, "multi: x\ny\na: alpha"},
             {{"a", "a"}, "a: alpha\na: alpha"},
         }) {
        EXPECT_EQ(c.resolve_text(k.keys), k.expected);
    }
}

TEST(PipelineContext, SetReplacesAndClearImagesKeepsText) {
    PipelineContext c;
    kestrova::agents::AgentPayload p;
    p.text = "t";
    p.images = {kestrova::agents::ImageRef{"u1", std::nullopt},
                kestrova::agents::ImageRef{"u2", "high"}};
    p.tool_results.push_back({"id", "tool", "out", true});
    c.set("k", p);
    c.clear_images("k");
    // Clearing a key that isn't there must do nothing, and in particular must not create an entry,
    // as the later find shows.
    c.clear_images("missing");
    EXPECT_TRUE(c.find("k")->images.empty());
    EXPECT_EQ(c.find("k")->text, "t");
    EXPECT_EQ(c.find("k")->tool_results.size(), 1u);
    EXPECT_EQ(c.find("missing"), nullptr);
    // set_text replaces the whole payload, not just its text, so the tool results stored before
    // are gone.
    c.set_text("k", "new");
    EXPECT_TRUE(c.find("k")->tool_results.empty());
}

TEST(PipelineStep, JsonForm) {
    PipelineStep s;
    s.node_id = kestrova::agents::NodeId("n");
    s.node_name = "N";
    s.reads = {"_prev"};
    s.writes = "N";
    s.input = "in";
    s.output = "out";
    s.duration_ms = 12;
    s.index = 3;
    // The object's keys come out in alphabetical order, which lets the whole dump be compared.
    // There is no "error" member as long as the step has no error.
    EXPECT_EQ(s.to_json().dump(),
              R"({"duration_ms":12,"index":3,"input":"in","node_id":"n","node_name":"N",)"
              R"("output":"out","reads":["_prev"],"status":"Completed","writes":"N"})");
    s.error = "boom";
    s.output.clear();
    s.status = PipelineStatus::Failed;
    EXPECT_EQ(s.to_json()["error"], "boom");
    EXPECT_EQ(s.to_json()["status"], "Failed");
}

}  // namespace
