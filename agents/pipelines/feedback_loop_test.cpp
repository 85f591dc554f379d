/*
 * Tests the feedback loop with fake agents, checking both the returned run and the trace of events
 * it emitted. The critic and writer helpers number their replies, so an expected text such as
 * "critique 5 of draft 5" shows which iteration it came from. The fixture builds loops whose
 * events are recorded in rec, and the cases cover the limit, stop marks, the chosen output,
 * failure, cancelling and nesting.
 */
#include "agents/pipelines/feedback_loop.h"

#include <gtest/gtest.h>

#include "agents/pipelines/linear.h"
#include "testing/fake_agent.h"

namespace {

using namespace kestrova::testing;
using Lines = std::vector<std::string>;

// A critic that asks to stop on its n-th run (1-based); 0 never.
std::shared_ptr<FakeAgent> critic(int stop_on_run) {
    // The count sits behind a shared pointer because the lambda's captures are const when it runs,
    // and so that copies of the lambda raise one count. A critic made by another call starts again
    // from 0.
    auto runs = std::make_shared<int>(0);
    return std::make_shared<FakeAgent>(
        "critic", "Critic", [runs, stop_on_run](const kestrova::agents::AgentInput& in) {
            ++*runs;
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(reply(
                "critique " + std::to_string(*runs) + " of " + in.text, *runs == stop_on_run));
        });
}

// Gives each draft its own text and one picture with the same number, so a test can tell whose
// payload reached the output: the second run yields "draft 2" with "img2".
std::shared_ptr<FakeAgent> writer() {
    auto runs = std::make_shared<int>(0);
    return std::make_shared<FakeAgent>(
        "writer", "Writer", [runs](const kestrova::agents::AgentInput&) {
            ++*runs;
            kestrova::agents::AgentResult r = reply("draft " + std::to_string(*runs));
            r.payload.images = {
                kestrova::agents::ImageRef{"img" + std::to_string(*runs), std::nullopt}};
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(r);
        });
}

class Loop : public PipelineTest<kestrova::agents::FeedbackLoop> {
  protected:
    kestrova::agents::FeedbackLoop make() { return build("Loop", "FL"); }
    std::vector<std::string> types_of(const std::string& type) {
        std::vector<std::string> out;
        for (const auto& line : trace_of(*rec)) {
            // The space after the type makes the match cover the whole word; without it
            // "PipelineStep" would also pick up "PipelineStepStart" lines.
            if (line.rfind(type + " ", 0) == 0) out.push_back(line);
        }
        return out;
    }
};

TEST_F(Loop, RunsToItsLimit) {
    auto l = make();
    auto w = writer();
    auto c = critic(0);
    l.add_agent(w).add_agent(c);
    auto r = l.execute("topic");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, kestrova::agents::PipelineStatus::Completed);
    EXPECT_EQ(types_of("FeedbackLoopIteration").size(), 5u);
    auto starts = types_of("PipelineStepStart");
    // Two steps in each of the five default iterations give 10 starts, numbered 0 to 9 without a
    // restart, so the last one is the critic at 9.
    ASSERT_EQ(starts.size(), 10u);
    EXPECT_EQ(starts[9], "PipelineStepStart critic agent 9");
    EXPECT_EQ(r->output, "critique 5 of draft 5");
    // Entry 3 is the critic's step in iteration 1: one full iteration of two steps, then position
    // 1.
    EXPECT_EQ(r->steps[3].index, 3u);
    // Memory is cleared at the start of every iteration, the first included.
    EXPECT_EQ(w->clears(), 5);
    EXPECT_EQ(c->clears(), 5);
    const auto last = rec->events().back();
    ASSERT_TRUE(last.is<kestrova::agents::CallbackEvent::PipelineCompleted>());
    EXPECT_EQ(last.node_type(), "feedback_loop");
    ASSERT_TRUE(
        last.get_if<kestrova::agents::CallbackEvent::PipelineCompleted>()->payload.has_value());
    EXPECT_EQ(last.get_if<kestrova::agents::CallbackEvent::PipelineCompleted>()->payload->text,
              r->output);
    EXPECT_EQ(trace_of(*rec).front(), "PipelineStart FL feedback_loop");
    EXPECT_EQ(trace_of(*rec)[1], "FeedbackLoopIteration FL feedback_loop 0/5");
}

TEST_F(Loop, StopSignalEndsBothLoops) {
    ::setenv("NO_COLOR", "1", 1);
    // The colour decision is reset after NO_COLOR is set so that it is made anew; the log lines
    // below are compared as plain text.
    kestrova::agents::reset_color_decision();
    auto l = make();
    l.base().verbose = true;
    l.add_agent(writer()).add_agent(critic(2));
    ::testing::internal::CaptureStdout();
    auto r = l.execute("topic");
    // The capture ends before the first ASSERT, which would otherwise leave the test with stdout
    // still redirected.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value());
    // The critic stops on its second run. The log names that iteration 1, counting from 0, while
    // the summary counts iterations that began and says 2.
    EXPECT_EQ(types_of("FeedbackLoopIteration").size(), 2u);
    EXPECT_EQ(r->output, "critique 2 of draft 2");
    EXPECT_NE(out.find("\U0001F6D1 Critic signaled stop_feedback at iteration 1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Status: COMPLETED  Iterations: 2  Time: "), std::string::npos) << out;
    EXPECT_NE(out.find("Nodes: 2  Max iterations: 5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[1:0] Writer"), std::string::npos) << out;
    ::unsetenv("NO_COLOR");
    // Reset again once the variable is gone, so later tests do not inherit the decision made here.
    kestrova::agents::reset_color_decision();
}

TEST_F(Loop, StopByFirstStepSkipsTheRest) {
    auto l = make();
    auto second = says("second", "S");
    l.add_agent(says("first", "F", true)).add_agent(second);
    auto r = l.execute("x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(second->calls(), 0);
    // The step that asks to stop still has its text taken over, so the output is "F" and not the
    // input "x".
    EXPECT_EQ(r->output, "F");
}

// With a limit of 0 no iteration begins, so the step never runs and the input comes back as the
// output of a completed run.
TEST_F(Loop, LimitZeroAndNoSteps) {
    auto zero = make();
    zero.max_iterations = 0;
    zero.add_agent(says("a", "A"));
    auto r0 = zero.execute("input");
    ASSERT_TRUE(r0.has_value());
    EXPECT_EQ(r0->output, "input");
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart FL feedback_loop", "PipelineCompleted FL feedback_loop"}));

    auto empty = make();
    empty.max_iterations = 3;
    auto r1 = empty.execute("in");
    ASSERT_TRUE(r1.has_value());
    EXPECT_EQ(r1->output, "in");
    // Iterations are announced even when there are no steps to run. The recorder is shared with
    // the first loop, which added no such events, so the count is 3.
    EXPECT_EQ(types_of("FeedbackLoopIteration").size(), 3u);
}

TEST_F(Loop, OutputAgentPayload) {
    auto l = make();
    l.set_output_agent_id("writer");
    l.add_agent(writer()).add_agent(critic(0));
    l.max_iterations = 2;
    auto r = l.execute("x");
    ASSERT_TRUE(r.has_value());
    // The critic runs last, so the running text ends as "critique 2 of draft 2"; the chosen id
    // picks the writer's payload instead, and the later iteration's payload has replaced the first
    // one.
    EXPECT_EQ(r->output, "draft 2");
    const auto events = rec->events();
    const auto* completed =
        events.back().get_if<kestrova::agents::CallbackEvent::PipelineCompleted>();
    ASSERT_NE(completed, nullptr);
    ASSERT_EQ(completed->payload->images.size(), 1u);
    EXPECT_EQ(completed->payload->images[0].url, "img2");

    auto other = make();
    // No step writes under this id, so the output falls back to the running text.
    other.set_output_agent_id("nobody");
    other.add_agent(says("a", "A"));
    other.max_iterations = 1;
    auto r2 = other.execute("x");
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2->output, "A");
}

TEST_F(Loop, FailureInAnIteration) {
    auto runs = std::make_shared<int>(0);
    auto flaky =
        std::make_shared<FakeAgent>("flaky", "Flaky", [runs](const kestrova::agents::AgentInput&) {
            // With one step per iteration, the third call is iteration 2 and step index 2, which
            // is the number expected in the trace below.
            if (++*runs == 3) {
                return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                    std::unexpected(kestrova::agents::AgentError::other("third time")));
            }
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                reply("ok"));
        });
    auto l = make();
    l.add_agent(flaky);
    auto r = l.execute("x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, kestrova::agents::PipelineStatus::Failed);
    // A failed step still yields a run and not an error value, with the error's text as its
    // output.
    EXPECT_EQ(r->output, "third time");
    auto lines = trace_of(*rec);
    EXPECT_EQ(lines[lines.size() - 2], "PipelineStepError flaky agent 2 third time");
    EXPECT_EQ(lines.back(), "PipelineError FL feedback_loop third time");
}

TEST_F(Loop, InputKeyAndCancel) {
    auto l = make();
    // The stale value proves that the loop overwrites "_input": the reader takes its input from
    // that context key.
    l.set_initial_context({{"_input", "stale"}});
    const std::vector<std::string> reads{"_input"};
    auto reader = echoes("r");
    l.add_agent_with(reader, reads, "r");
    l.max_iterations = 1;
    auto r = l.execute("fresh");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(reader->inputs()[0].text, "fresh");

    // Copies of a stop source share one state, so the request made inside the step reaches the
    // loop that was given flag.
    std::stop_source flag;
    auto setter =
        std::make_shared<FakeAgent>("s", "s", [flag](const kestrova::agents::AgentInput&) {
            flag.request_stop();
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                reply("S"));
        });
    auto after = says("after", "A");
    auto c = make();
    c.add_agent(setter).add_agent(after).set_cancel(flag);
    auto rc = c.execute("x");
    ASSERT_FALSE(rc.has_value());
    EXPECT_TRUE(rc.error().is_cancelled());
    // The iteration in progress finished; the next one never began.
    EXPECT_EQ(after->calls(), 1);
    EXPECT_EQ(setter->calls(), 1);
}

TEST_F(Loop, NestedPipelineCanStopTheLoop) {
    // A nested linear pipeline whose step writes "true" under "_stop" stops the loop around it.
    auto inner = std::make_shared<kestrova::agents::LinearFlowPipeline>("Inner", "");
    inner->set_id("IN");
    // The inner pipeline reports to the same callbacks, so its events land in the one trace
    // compared below.
    inner->base().callbacks = callbacks;
    const std::vector<std::string> none;
    inner->add_agent_with(says("judge", "true"), none, "_stop");
    auto outer = make();
    auto after = says("after", "A");
    outer.add_node(std::make_shared<kestrova::agents::PipelineAsNode>(inner)).add_agent(after);
    auto r = outer.execute("x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(types_of("FeedbackLoopIteration").size(), 1u);
    EXPECT_EQ(after->calls(), 0);
    // The inner run's events lie between the start and the end of step IN. The outer loop then
    // completes at once, with no start for "after" and no second iteration.
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart FL feedback_loop", "FeedbackLoopIteration FL feedback_loop 0/5",
                     "PipelineStepStart IN agent 0", "PipelineStart IN Pipeline",
                     "PipelineStepStart judge agent 0", "PipelineStepDone judge agent 0",
                     "PipelineCompleted IN pipeline", "PipelineStepDone IN agent 0",
                     "PipelineCompleted FL feedback_loop"}));
}

}  // namespace
