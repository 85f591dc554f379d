/*
 * Checks how parallel branches overlap, fail, stop and nest, by the returned run, the recorded
 * events and the agents' inputs. Branch order would otherwise depend on the scheduler, so tests
 * that need one force it: gates hold a branch until a chosen event is seen, a barrier makes
 * branches meet, and a latch tells when agents are running. The group waits for its branches
 * before it returns, so a held branch must be released during the run.
 */
#include "agents/pipelines/parallel.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "agents/pipelines/feedback_loop.h"
#include "agents/pipelines/linear.h"
#include "testing/fake_agent.h"

namespace {

using namespace kestrova::testing;
using Lines = std::vector<std::string>;

// An agent that waits for its gate, answers, then opens the next gate.
std::shared_ptr<FakeAgent> gated(const std::string& id, std::shared_ptr<Gate> in,
                                 std::shared_ptr<Gate> out, const std::string& text) {
    // The out gate opens before the reply is returned, so it shows only that the agent woke, not
    // that the group has its result. The tests below pass null for it and use OpenOn where
    // gathering order matters.
    return std::make_shared<FakeAgent>(
        id, id, [in, out, text](const kestrova::agents::AgentInput&) {
            in->wait();
            if (out) out->open();
            return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                reply(text));
        });
}

// Opens a gate when it sees an event of the given kind (of the given node, if one is named).
class OpenOn : public kestrova::agents::Callback {
  public:
    OpenOn(std::string type, std::shared_ptr<Gate> gate, std::string node_id = "")
        : type_(std::move(type)), gate_(gate), node_id_(std::move(node_id)) {}
    void on_event(const kestrova::agents::CallbackEvent& e) override {
        if (e.type_name() == type_ && (node_id_.empty() || e.node_id().str() == node_id_))
            gate_->open();
    }

  private:
    std::string type_;
    std::shared_ptr<Gate> gate_;
    std::string node_id_;
};

class Parallel : public PipelineTest<kestrova::agents::ParallelPipeline> {
  protected:
    kestrova::agents::ParallelPipeline make(const std::string& id = "P") {
        return build("Fan", id);
    }
};

TEST_F(Parallel, GathersInFinishingOrder) {
    // Branch 2 finishes first, then 0, then 1. Each next branch is let go only once the group
    // has gathered the one before it: a branch that merely answered may still be on its way.
    auto g2 = std::make_shared<Gate>(), g0 = std::make_shared<Gate>(),
         g1 = std::make_shared<Gate>();
    g2->open();
    // Both hooks must be in place before execute: the done event of b2 frees b0, and that of b0
    // frees b1. A missed event would leave a gate closed.
    callbacks.register_callback(std::make_shared<OpenOn>("PipelineStepDone", g0, "b2"));
    callbacks.register_callback(std::make_shared<OpenOn>("PipelineStepDone", g1, "b0"));
    auto p = make();
    p.add_agent(gated("b0", g0, nullptr, "zero"))
        .add_agent(gated("b1", g1, nullptr, "one"))
        .add_agent(gated("b2", g2, nullptr, "two"));
    auto r = p.execute("in");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, kestrova::agents::PipelineStatus::Completed);
    // The output is the last non-empty one gathered: "two", then "zero", then "one". The branch
    // added last, b2, does not win.
    EXPECT_EQ(r->output, "one");
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart P ParallelPipeline", "PipelineStepStart b0 agent 0",
                     "PipelineStepStart b1 agent 1", "PipelineStepStart b2 agent 2",
                     "PipelineStepDone b2 agent 2", "PipelineStepDone b0 agent 0",
                     "PipelineStepDone b1 agent 1", "PipelineCompleted P parallel"}));
    ASSERT_EQ(r->steps.size(), 3u);
    // Records lie in finishing order, while index keeps the position in which the branch was
    // added.
    EXPECT_EQ(r->steps[0].index, 2u);
    EXPECT_EQ(r->steps[1].index, 0u);
    EXPECT_EQ(r->steps[2].index, 1u);
    EXPECT_EQ(r->context.find("b2")->text, "two");
    EXPECT_EQ(r->steps[0].input, "in");
}

TEST_F(Parallel, BranchesReallyOverlap) {
    // Each branch waits at a barrier for all the others: run one after another they never would.
    constexpr int kBranches = 8;
    // The count must match the number of branches: seven arrivals stay blocked until the eighth
    // comes. It is shared, because the agents' lambdas must all hold the same barrier.
    auto barrier = std::make_shared<std::barrier<>>(kBranches);
    auto p = make();
    for (int i = 0; i < kBranches; ++i) {
        p.add_agent(std::make_shared<FakeAgent>(
            "b" + std::to_string(i), "b" + std::to_string(i),
            [barrier](const kestrova::agents::AgentInput&) {
                barrier->arrive_and_wait();
                return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                    reply("met"));
            }));
    }
    auto r = p.execute("x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, kestrova::agents::PipelineStatus::Completed);
    EXPECT_EQ(r->steps.size(), static_cast<std::size_t>(kBranches));
}

TEST_F(Parallel, OneFailingBranchEndsTheRunAndCancelsTheFlow) {
    std::stop_source flag;
    auto slow_gate = std::make_shared<Gate>();
    // The slow branch is held until the run has reported its failure.
    callbacks.register_callback(std::make_shared<OpenOn>("PipelineError", slow_gate));
    auto slow = gated("slow", slow_gate, nullptr, "late");
    auto p = std::make_shared<kestrova::agents::ParallelPipeline>("Fan", "");
    // Both pipelines get the same stop source. When the inner group fails it requests that stop,
    // which is how the outer chain learns not to go on.
    p->set_id("P").set_cancel(flag);
    p->base().callbacks = callbacks;
    p->add_agent(fails("bad", "boom")).add_agent(slow);

    kestrova::agents::LinearFlowPipeline outer("Outer", "");
    outer.set_id("O").set_cancel(flag);
    outer.base().callbacks = callbacks;
    auto after = says("after", "never");
    outer.add_node(std::make_shared<kestrova::agents::PipelineAsNode>(p)).add_agent(after);

    auto r = outer.execute("x");
    const std::size_t events_at_return = rec->size();
    // The nested failure alone would come back as a result with the text "boom"; it is the stop
    // requested on the shared flag that turns the outer run into an error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Flow cancelled");
    EXPECT_TRUE(flag.stop_requested());
    EXPECT_EQ(after->calls(), 0);
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart O Pipeline", "PipelineStepStart P agent 0",
                     "PipelineStart P ParallelPipeline", "PipelineStepStart bad agent 0",
                     "PipelineStepStart slow agent 1", "PipelineStepError bad agent 0 boom",
                     "PipelineError P parallel boom",
                     // The failed nested run is still a result: its text goes on as data.
                     "PipelineStepDone P agent 0"}));
    // Nothing of the abandoned branch arrives after the run has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec->size(), events_at_return);
}

TEST_F(Parallel, FailedRunRecords) {
    auto p = make();
    auto gate = std::make_shared<Gate>();
    // The slow branch is let go only by the failure report, so bad is sure to be gathered first;
    // and it must be let go, as the group waits for its branches before returning.
    callbacks.register_callback(std::make_shared<OpenOn>("PipelineError", gate));
    p.add_agent(gated("slow", gate, nullptr, "late")).add_agent(fails("bad", "boom"));
    auto r = p.execute("x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, kestrova::agents::PipelineStatus::Failed);
    EXPECT_EQ(r->output, "boom");
    // The only record is the one of bad. The late reply of slow is not gathered, so it has neither
    // a step nor a context entry.
    ASSERT_EQ(r->steps.size(), 1u);
    EXPECT_EQ(r->steps[0].status, kestrova::agents::PipelineStatus::Failed);
    EXPECT_EQ(r->steps[0].error, "boom");
    EXPECT_EQ(r->context.find("slow"), nullptr);
    EXPECT_TRUE(r->completed_at.has_value());
}

TEST_F(Parallel, CancelledBeforeStart) {
    std::stop_source flag;
    flag.request_stop();
    auto a = says("a", "A");
    auto b = says("b", "B");
    auto p = make();
    p.add_agent(a).add_agent(b).set_cancel(flag);
    auto r = p.execute("x");
    // The branches see the stop as they begin and never call their agents; a stopped group
    // reports nothing more and its run ends as cancelled.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Flow cancelled");
    // Start events are emitted whether or not a stop was requested, so the trace below shows both
    // starts although no agent was called.
    EXPECT_EQ(a->calls() + b->calls(), 0);
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart P ParallelPipeline", "PipelineStepStart a agent 0",
                     "PipelineStepStart b agent 1"}));
}

// The run's stop, handed to the group, reaches branches that are already running: each agent
// gets a stop of its own that is requested with it. The group then reports nothing more.
TEST_F(Parallel, RunStopReachesRunningBranches) {
    // The stop is requested only after both agents have counted down. Sooner, a branch might find
    // the stop already requested and skip its agent, and the count of 2 below would not be
    // reached.
    std::latch running(2);
    std::atomic<int> saw_stop{0};
    // References to locals are enough here: execute returns only after the branches have stopped,
    // so the latch and the counter outlive their use.
    auto waits_for_stop = [&](const std::string& id) {
        return std::make_shared<FakeAgent>(
            id, id, [&](const kestrova::agents::AgentInput&, std::stop_token stop) {
                running.count_down();
                std::mutex mu;
                std::condition_variable_any cv;
                std::unique_lock lock(mu);
                // Nobody notifies and the predicate is false, so the wait ends by the stop or
                // after 30 seconds, and returns false either way. The stop_requested check then
                // tells the two apart; the time limit keeps the test from hanging.
                if (cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; }) ||
                    stop.stop_requested()) {
                    ++saw_stop;
                }
                return std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError>(
                    std::unexpected(kestrova::agents::AgentError::cancelled()));
            });
    };
    auto p = make();
    p.add_agent(waits_for_stop("a")).add_agent(waits_for_stop("b"));
    std::stop_source run_stop;
    std::jthread stopper([&] {
        running.wait();
        run_stop.request_stop();
    });
    auto r = p.execute("x", run_stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Flow cancelled");
    EXPECT_EQ(saw_stop.load(), 2);
    // The agents' own cancelled errors are not reported as step errors, because the group checks
    // its stop before it looks at a gathered result.
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart P ParallelPipeline", "PipelineStepStart a agent 0",
                     "PipelineStepStart b agent 1"}));
}

TEST_F(Parallel, PanickingBranch) {
    auto p = make();
    p.add_agent(std::make_shared<FakeAgent>(
        "t", "t",
        [](const kestrova::agents::AgentInput&)
            -> std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError> {
            // The exception leaves the agent and ends the branch's task; its what() text, "kaput",
            // is appended to the panic message.
            throw std::runtime_error("kaput");
        }));
    auto r = p.execute("x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, kestrova::agents::PipelineStatus::Failed);
    EXPECT_EQ(r->output, "Parallel branch panicked: kaput");
    // Unlike an agent that returns an error, one that throws leaves no step record and no step
    // event after its start.
    EXPECT_TRUE(r->steps.empty());
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart P ParallelPipeline", "PipelineStepStart t agent 0",
                     "PipelineError P parallel Parallel branch panicked: kaput"}));
}

TEST_F(Parallel, EmptyAndTextOnly) {
    auto empty = make();
    auto r0 = empty.execute("input");
    ASSERT_TRUE(r0.has_value());
    // With no branch there is no output to gather, so the result is empty, whereas a linear
    // pipeline without steps gives its input back.
    EXPECT_EQ(r0->output, "");
    EXPECT_EQ(trace_of(*rec),
              (Lines{"PipelineStart P ParallelPipeline", "PipelineCompleted P parallel"}));

    auto p = make();
    kestrova::agents::AgentPayload pics;
    pics.text = "with pictures";
    pics.images = {kestrova::agents::ImageRef{"u", std::nullopt}};
    // Both entries hold a picture and the same text. The text given to execute takes the place of
    // "_input", so plain reads "x", while reader gets the text of "k".
    p.base().initial_context = {{"_input", pics}, {"k", pics}};
    auto plain = echoes("plain");
    const std::vector<std::string> reads{"k"};
    auto reader = echoes("reader");
    p.add_agent(plain).add_agent_with(reader, reads, "out");
    auto r = p.execute("x");
    ASSERT_TRUE(r.has_value());
    // A branch hands its node only the text of the resolved input, so the pictures are dropped for
    // both agents.
    EXPECT_TRUE(plain->inputs()[0].images.empty());
    EXPECT_TRUE(reader->inputs()[0].images.empty());
    EXPECT_EQ(reader->inputs()[0].text, "with pictures");
    EXPECT_EQ(plain->inputs()[0].text, "x");
    EXPECT_EQ(r->context.find("out")->text, "reader(with pictures)");
}

TEST_F(Parallel, NestingEachKindInsideTheOthers) {
    // parallel { linear [a, b], loop [c stops] } inside a linear with a final step.
    auto inner_linear = std::make_shared<kestrova::agents::LinearFlowPipeline>("Chain", "");
    inner_linear->set_id("IL");
    inner_linear->base().callbacks = callbacks;
    inner_linear->add_agent(echoes("a")).add_agent(echoes("b"));
    auto loop = std::make_shared<kestrova::agents::FeedbackLoop>("Loop", "");
    loop->set_id("FL");
    loop->base().callbacks = callbacks;
    // The stop mark ends the loop after its first round; the single iteration event counted at the
    // end relies on it.
    loop->add_agent(says("c", "C", true));
    auto par = std::make_shared<kestrova::agents::ParallelPipeline>("Fan", "");
    par->set_id("P");
    par->base().callbacks = callbacks;
    par->add_node(std::make_shared<kestrova::agents::PipelineAsNode>(inner_linear))
        .add_node(std::make_shared<kestrova::agents::PipelineAsNode>(loop));
    kestrova::agents::LinearFlowPipeline top("Top", "");
    top.set_id("T");
    top.base().callbacks = callbacks;
    top.add_node(std::make_shared<kestrova::agents::PipelineAsNode>(par)).add_agent(echoes("z"));
    auto r = top.execute("in");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, kestrova::agents::PipelineStatus::Completed);
    // The chain gives "b(a(in))" and the loop gives "C". Whichever is gathered last becomes the
    // group's output and so the input of z.
    EXPECT_TRUE(r->output == "z(b(a(in)))" || r->output == "z(C)") << r->output;
    // Each nested pipeline's events sit between its outer step's start and done.
    const auto lines = trace_of(*rec);
    auto pos = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    // The two nested pipelines run at once and their events may interleave, so order is checked
    // within one branch and not between them.
    EXPECT_LT(pos("PipelineStepStart IL agent 0"), pos("PipelineStart IL Pipeline"));
    EXPECT_LT(pos("PipelineCompleted IL pipeline"), pos("PipelineStepDone IL agent 0"));
    EXPECT_LT(pos("PipelineStart FL feedback_loop"), pos("PipelineCompleted FL feedback_loop"));
    EXPECT_LT(pos("PipelineCompleted FL feedback_loop"), pos("PipelineStepDone FL agent 1"));
    EXPECT_LT(pos("PipelineCompleted P parallel"), pos("PipelineStepDone P agent 0"));
    EXPECT_EQ(lines.back(), "PipelineCompleted T pipeline");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "FeedbackLoopIteration FL feedback_loop 0/5"),
              1);
}

}  // namespace
