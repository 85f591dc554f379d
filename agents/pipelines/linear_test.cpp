/*
 * Runs linear pipelines of scripted agents and compares the returned run, the recorded event lines
 * and the agents' call counts with exact expectations. The text moves down the chain as the next
 * step's input, while a context keyed by name collects what the steps wrote. Two bad endings are
 * kept apart: a failing agent gives a run with status Failed, whereas a requested stop makes
 * execute return an error.
 */
#include "agents/pipelines/linear.h"

#include <gtest/gtest.h>

#include "testing/fake_agent.h"

namespace {

using namespace kestrova::testing;
using Lines = std::vector<std::string>;

class Linear : public PipelineTest<kestrova::agents::LinearFlowPipeline> {
  protected:
    kestrova::agents::LinearFlowPipeline make(const std::string& id = "L") {
        return build("Line", id);
    }
};

TEST_F(Linear, ThreeStepChain) {
    auto p = make();
    p.add_agent(echoes("a")).add_agent(echoes("b")).add_agent(echoes("c"));
    auto run = p.execute("in");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, kestrova::agents::PipelineStatus::Completed);
    // Each echoing agent wraps what it receives, so the nesting proves the order: "in" becomes
    // "a(in)", then "b(a(in))", then "c(b(a(in)))".
    EXPECT_EQ(run->output, "c(b(a(in)))");
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart L Pipeline", "PipelineStepStart a agent 0",
                     "PipelineStepDone a agent 0", "PipelineStepStart b agent 1",
                     "PipelineStepDone b agent 1", "PipelineStepStart c agent 2",
                     "PipelineStepDone c agent 2", "PipelineCompleted L pipeline"}));
    EXPECT_FALSE(rec->events().back().to_json().contains("payload"));
    ASSERT_EQ(run->steps.size(), 3u);
    // Step 1 named no keys to read; its record says "_prev" instead of holding an empty list, and
    // its input is the output of step 0.
    EXPECT_EQ(run->steps[1].reads, (std::vector<std::string>{"_prev"}));
    EXPECT_EQ(run->steps[1].input, "a(in)");
    EXPECT_EQ(run->steps[1].writes, "b");
    EXPECT_EQ(run->steps[2].index, 2u);
    EXPECT_EQ(run->context.find("a")->text, "a(in)");
    ASSERT_TRUE(run->completed_at.has_value());
}

TEST_F(Linear, FailingStepEndsTheRun) {
    auto p = make();
    auto c = says("c", "never");
    p.add_agent(says("a", "A")).add_agent(fails("b", "broke")).add_agent(c);
    auto run = p.execute("in");
    // A failing agent is not an error of execute: the run comes back as a value, with the failure
    // text as its output.
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, kestrova::agents::PipelineStatus::Failed);
    EXPECT_EQ(run->output, "broke");
    EXPECT_EQ(c->calls(), 0);
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart L Pipeline", "PipelineStepStart a agent 0",
                     "PipelineStepDone a agent 0", "PipelineStepStart b agent 1",
                     "PipelineStepError b agent 1 broke", "PipelineError L pipeline broke"}));
    ASSERT_EQ(run->steps.size(), 2u);
    EXPECT_EQ(run->steps[1].status, kestrova::agents::PipelineStatus::Failed);
    EXPECT_EQ(run->steps[1].error, "broke");
    // The failure text goes to the record's error and to the run's output, not to the step's
    // output, and no context entry is made for "b".
    EXPECT_EQ(run->steps[1].output, "");
    EXPECT_EQ(run->context.find("b"), nullptr);
}

TEST_F(Linear, EmptyAndSilentSteps) {
    auto empty = make();
    auto r0 = empty.execute("input");
    ASSERT_TRUE(r0.has_value());
    EXPECT_EQ(r0->output, "input");
    // Read before the next pipeline runs, since its events would go to the same recorder.
    EXPECT_EQ(trace_of(*rec), (Lines{"PipelineStart L Pipeline", "PipelineCompleted L pipeline"}));

    auto p = make("M");
    // Step a makes the text "T", b answers with nothing so "T" stays, and c answers with nothing
    // plus a stop mark. All three still leave a record.
    p.add_agent(says("a", "T")).add_agent(says("b", "")).add_agent(says("c", "", true));
    auto r = p.execute("x");
    ASSERT_TRUE(r.has_value());
    // Empty outputs keep the current text; a stop mark does not stop a linear pipeline.
    EXPECT_EQ(r->output, "T");
    EXPECT_EQ(r->steps.size(), 3u);
    // The empty answer is stored under its key even though it did not replace the current text.
    EXPECT_EQ(r->context.find("b")->text, "");
}

TEST_F(Linear, CancelFlag) {
    std::stop_source flag;
    flag.request_stop();
    auto a = says("a", "A");
    auto p = make();
    p.add_agent(a).set_cancel(flag);
    auto r = p.execute("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Flow cancelled");
    EXPECT_EQ(a->calls(), 0);
    // The start event is emitted before the stop takes effect, and no error or completion event
    // follows it.
    EXPECT_EQ(trace_of(*rec), (Lines{"PipelineStart L Pipeline"}));
}

TEST_F(Linear, CancelMidRunStopsBeforeTheNextStep) {
    std::stop_source flag;
    // The agent holds a copy of the stop source; copies share one stop state, so the pipeline sees
    // its request. The agent itself still answers, which is why step a is reported as done.
    auto stopper =
        std::make_shared<FakeAgent>("a", "a", [flag](const kestrova::agents::AgentInput&) {
            flag.request_stop();  // the stop command arrives while this step runs
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                reply("A"));
        });
    auto b = says("b", "B");
    auto p = make();
    p.add_agent(stopper).add_agent(b).set_cancel(flag);
    auto r = p.execute("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(b->calls(), 0);
    // The step in progress ran to its end; nothing follows it.
    EXPECT_EQ(trace_of(*rec), (Lines{"PipelineStart L Pipeline", "PipelineStepStart a agent 0",
                                     "PipelineStepDone a agent 0"}));
}

TEST_F(Linear, ReadsKeysPicturesAndTemplates) {
    auto p = make();
    kestrova::agents::AgentPayload flow_input;
    flow_input.text = "in";
    flow_input.images = {kestrova::agents::ImageRef{"pic", std::nullopt}};
    kestrova::agents::AgentPayload notes;
    notes.text = "";
    notes.images = {kestrova::agents::ImageRef{"n1", "low"},
                    kestrova::agents::ImageRef{"n2", std::nullopt}};
    p.set_initial_payloads({{"_input", flow_input},
                            {"notes", notes},
                            {"topic", kestrova::agents::AgentPayload{"cats", {}, {}}}});
    // {topic} is in the context and {audience} is not, so this prompt changes in one place.
    auto first = std::make_shared<FakeAgent>(
        "first", "first",
        [](const kestrova::agents::AgentInput&) {
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                reply("F"));
        },
        "Write about {topic} for {audience}.");
    // Its only placeholder is absent from the context, so filling leaves the prompt as it was and
    // no runtime prompt is set.
    auto plain = std::make_shared<FakeAgent>(
        "plain", "plain",
        [](const kestrova::agents::AgentInput&) {
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                reply("P"));
        },
        "No placeholders {audience}");
    auto reader = echoes("reader");
    auto second = echoes("second");
    const std::vector<std::string> reads{"notes"};
    const std::vector<std::string> two{"topic", "missing", "first"};
    p.add_agent(first)
        .add_agent(plain)
        .add_agent_with(reader, reads, "r")
        .add_agent(second)
        .add_agent_with(echoes("both"), two, "both");
    auto r = p.execute("in");
    ASSERT_TRUE(r.has_value());
    // The first step without reads gets the flow's pictures; "_input" keeps only its text.
    ASSERT_EQ(first->inputs().size(), 1u);
    EXPECT_EQ(first->inputs()[0].images.size(), 1u);
    EXPECT_TRUE(plain->inputs()[0].images.empty());
    // An empty-text key carries the run's input; its pictures go along.
    EXPECT_EQ(reader->inputs()[0].text, "in");
    EXPECT_EQ(reader->inputs()[0].images.size(), 2u);
    EXPECT_EQ(r->steps[2].reads, (std::vector<std::string>{"notes"}));
    EXPECT_TRUE(second->inputs()[0].images.empty());
    // Several keys are joined as one "key: text" line apiece in the order asked for, and the
    // absent key is left out. The single key read above gave bare text without a label.
    EXPECT_EQ(r->steps[4].input, "topic: cats\nfirst: F");
    // Placeholders: a present key filled, an absent one kept; an unchanged prompt not handed on.
    EXPECT_EQ(first->runtime_prompts(),
              (std::vector<std::string>{"Write about cats for {audience}."}));
    EXPECT_TRUE(plain->runtime_prompts().empty());
    EXPECT_TRUE(r->context.find("_input")->images.empty());
    EXPECT_EQ(r->context.find("_input")->text, "in");
}

TEST_F(Linear, OutputKeyEqualToNodeIdAndInitialTexts) {
    auto p = make();
    p.set_initial_context({{"seed", ""}, {"fixed", "F"}});
    const std::vector<std::string> reads{"seed"};
    // Output key and node id are both "n", so a single entry serves for both.
    p.add_agent_with(echoes("n"), reads, "n");
    const std::vector<std::string> fixed{"fixed"};
    // Here they differ: the same result is stored under the output key "out" and under the node id
    // "m".
    p.add_agent_with(echoes("m"), fixed, "out");
    auto r = p.execute("go");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->context.find("n")->text, "n(go)");
    EXPECT_EQ(r->context.find("out")->text, "m(F)");
    EXPECT_EQ(r->context.find("m")->text, "m(F)");
}

TEST_F(Linear, QuietWithoutVerbose) {
    auto p = make();
    p.add_agent(says("a", "A")).add_agent(fails("b", "x"));
    ::testing::internal::CaptureStdout();
    (void)p.execute("x");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(Linear, VerboseTrace) {
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("CLICOLOR_FORCE");
    // Reset once the environment is in place, so that an earlier colour decision does not carry
    // over; colour codes in the output would break the exact matches below.
    kestrova::agents::reset_color_decision();
    auto p = make();
    p.base().verbose = true;
    p.add_agent(says("a", "A")).add_agent(fails("b", "bad"));
    ::testing::internal::CaptureStdout();
    (void)p.execute("x");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  Pipeline: Line\n"), std::string::npos) << out;
    // Step numbers count from zero, so b, the second step, is Step 1; its "_prev" read is shown as
    // "prev".
    EXPECT_NE(out.find("  \u25b6 Step 1 \u2014 b \u2192 \"b\" \u2190 prev\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  \u2717 [1] b ("), std::string::npos) << out;
    EXPECT_NE(out.find("  Status: FAILED  Time: "), std::string::npos) << out;
    EXPECT_NE(out.find("  Output: bad\n"), std::string::npos) << out;
    ::unsetenv("NO_COLOR");
    kestrova::agents::reset_color_decision();
}

}  // namespace
