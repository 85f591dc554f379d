/*
 * Pins the text of the console trace by capturing standard output around the printer calls and
 * comparing it with literals, escape bytes included where colour is on. The fixture sets the
 * colour variables and then drops the cached decision, so its tests call color() before they print
 * or style anything. A stub node supplies the step name. The preview test needs no fixture, since
 * it only looks at a returned string.
 */
#include "agents/pipelines/pipeline_logger.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// The id and the name come from the same string. Nothing here runs the node, so process just
// returns an empty success.
class NamedNode : public kestrova::agents::PipelineNode {
  public:
    explicit NamedNode(std::string name) : name_(std::move(name)) {}
    kestrova::agents::NodeId id() const override { return kestrova::agents::NodeId(name_); }
    const std::string& name() const override { return name_; }
    std::expected<kestrova::agents::AgentResult, kestrova::agents::AgentError> process(
        std::string_view, std::stop_token) override {
        return kestrova::agents::AgentResult{};
    }

  private:
    std::string name_;
};

// Runs the printers with colour decided from a given environment.
class Trace : public ::testing::Test {
  protected:
    // NO_COLOR is set in both branches, so CLICOLOR_FORCE alone makes the difference, and CLICOLOR
    // is removed so a value inherited from the shell plays no part. Without the reset at the end,
    // a decision made earlier in the process would outlive the change of environment.
    void color(bool on) {
        ::unsetenv("CLICOLOR");
        if (on) {
            ::setenv("CLICOLOR_FORCE", "1", 1);
            ::setenv("NO_COLOR", "1", 1);  // the force wins
        } else {
            ::unsetenv("CLICOLOR_FORCE");
            ::setenv("NO_COLOR", "1", 1);
        }
        kestrova::agents::reset_color_decision();
    }
    // The environment and the cached decision belong to the whole process and would otherwise
    // carry over into the next test.
    void TearDown() override {
        ::unsetenv("CLICOLOR_FORCE");
        ::unsetenv("NO_COLOR");
        kestrova::agents::reset_color_decision();
    }
    // Google Test allows one capture of standard output at a time, so `f` must not call capture
    // itself.
    template <class F>
    std::string capture(F f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
    // Without arguments the step has no reads, which the start line shows as "prev"; with reads it
    // lists the keys in brackets.
    kestrova::agents::NodeEntry step(std::vector<std::string> reads = {}) {
        return kestrova::agents::NodeEntry{std::move(reads), "out",
                                           std::make_shared<NamedNode>("Writer")};
    }
};

TEST_F(Trace, StepLinesWithoutColour) {
    color(false);
    EXPECT_EQ(capture([&] { kestrova::agents::log_step_start(2, step()); }),
              "  \u25b6 Step 2 \u2014 Writer \u2192 \"out\" \u2190 prev\n");
    EXPECT_EQ(capture([&] {
                  kestrova::agents::log_step_start(0, step({"a", "b"}));
              }),
              "  \u25b6 Step 0 \u2014 Writer \u2192 \"out\" \u2190 [a, b]\n");
    EXPECT_EQ(capture([&] { kestrova::agents::log_step_ok("1:0", step(), 15, "done"); }),
              "  \u2713 [1:0] Writer (15ms)  \u2192 \"out\"\n    \u2192 done\n");
    // An empty output still gets its arrow line, which then ends in a space.
    EXPECT_EQ(capture([&] { kestrova::agents::log_step_ok("0", step(), 0, ""); }),
              "  \u2713 [0] Writer (0ms)  \u2192 \"out\"\n    \u2192 \n");
    // Errors are printed whole: all 500 characters must appear, with no "..." at the end.
    const std::string long_error(500, 'e');
    EXPECT_EQ(capture([&] { kestrova::agents::log_step_err("3", step(), 7, long_error); }),
              "  \u2717 [3] Writer (7ms)\n    \u2717 " + long_error + "\n");
    EXPECT_EQ(capture([&] { kestrova::agents::log_iteration_start(4); }),
              "  \U0001F504 Iteration 4\n");
    EXPECT_EQ(capture([&] { kestrova::agents::log_stop(1, "Critic"); }),
              "  \U0001F6D1 Critic signaled stop_feedback at iteration 1\n");
    EXPECT_EQ(capture([&] { kestrova::agents::log_parallel_launch(3); }),
              "  \u26a1 Launching 3 nodes in parallel\n");
    // A failed branch takes a single line with the error after a dash, while a finished one puts
    // its output on a second line.
    EXPECT_EQ(capture([&] { kestrova::agents::log_parallel_node_failed("B", 12, "boom"); }),
              "  \u2717 B (12ms) \u2014 boom\n");
    EXPECT_EQ(capture([&] { kestrova::agents::log_parallel_node_done("B", 12, "ok"); }),
              "  \u2713 B (12ms)\n    \u2192 ok\n");
}

TEST_F(Trace, StylesWhenColourIsForced) {
    color(true);
    EXPECT_EQ(
        kestrova::agents::styled("x", kestrova::agents::Attr::Bold, kestrova::agents::Color::Cyan),
        "\x1b[1;36mx\x1b[0m");
    // Without a colour the sequence holds the attribute alone, "2" for dim, with no separator;
    // with both it is "1;36". With neither, the text comes back without any sequence, not even a
    // reset.
    EXPECT_EQ(
        kestrova::agents::styled("x", kestrova::agents::Attr::Dim, kestrova::agents::Color::None),
        "\x1b[2mx\x1b[0m");
    EXPECT_EQ(
        kestrova::agents::styled("x", kestrova::agents::Attr::None, kestrova::agents::Color::None),
        "x");
    // A reset inside the text re-applies the piece's style.
    EXPECT_EQ(kestrova::agents::styled("a\x1b[0mb", kestrova::agents::Attr::None,
                                       kestrova::agents::Color::Red),
              "\x1b[31ma\x1b[0m\x1b[31mb\x1b[0m");
    const std::string start = capture([&] { kestrova::agents::log_step_start(5, step()); });
    // Only the step number's own piece is checked, bold yellow around the 5, so the styling of the
    // rest of the line can change without breaking this.
    EXPECT_NE(start.find("\x1b[1;33m5\x1b[0m"), std::string::npos) << start;
    const std::string ok = capture([&] { kestrova::agents::log_step_ok("1:2", step(), 3, "x"); });
    // The bracketed label and the spaces around it must stay in one run of text, with no escape
    // sequence between them.
    EXPECT_NE(ok.find(" [1:2] "), std::string::npos) << ok;
}

TEST_F(Trace, NoEscapesWithNoColor) {
    color(false);
    const std::string all = capture([&] {
        kestrova::agents::log_step_start(1, step());
        kestrova::agents::log_step_err("1", step(), 1, "e");
        kestrova::agents::log_header("Pipeline", "P", "", 3, std::nullopt);
    });
    // One search for the escape byte covers all three printers, so a piece that bypassed the
    // colour decision would show up here.
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
}

TEST_F(Trace, HeaderAndFooter) {
    color(false);
    std::string rule2, rule1;
    // The comma operator makes both appends part of the loop body, giving two rules of 60
    // characters each. The double rule frames the header and closes the footer, the single one
    // opens the footer.
    for (int i = 0; i < 60; ++i) rule2 += "\u2550", rule1 += "\u2500";
    EXPECT_EQ(capture([&] { kestrova::agents::log_header("Pipeline", "P", "", 3, std::nullopt); }),
              rule2 + "\n  Pipeline: P\n  Desc: \n  Nodes: 3\n" + rule2 + "\n");
    // The extra item joins the node count on the same line, two spaces after it.
    EXPECT_EQ(
        capture([&] {
            kestrova::agents::log_header("feedback_loop", "L", "d", 2,
                                         kestrova::agents::ExtraItem{"Max iterations", 5});
        }),
        rule2 + "\n  feedback_loop: L\n  Desc: d\n  Nodes: 2  Max iterations: 5\n" + rule2 + "\n");

    auto run = kestrova::agents::PipelineRun::make(kestrova::agents::NodeId("p"), "P", "in");
    run.status = kestrova::agents::PipelineStatus::Completed;
    // Setting the end from the start makes the duration exactly 42 ms, whatever the clock says.
    // The output is still empty here, so the footer has no Output line.
    run.completed_at = run.started_at + std::chrono::milliseconds(42);
    EXPECT_EQ(capture([&] { kestrova::agents::log_footer(run, std::nullopt); }),
              rule1 + "\n  Status: COMPLETED  Time: 42ms\n" + rule2 + "\n");
    run.output = std::string(250, 'o');
    run.status = kestrova::agents::PipelineStatus::Failed;
    // An end one second before the start must print as 0ms, not as a negative or wrapped number.
    // The 250-character output is cut to 200 plus "..." in the same footer.
    run.completed_at = run.started_at - std::chrono::seconds(1);
    EXPECT_EQ(capture([&] {
                  kestrova::agents::log_footer(run, kestrova::agents::ExtraItem{"Iterations", 2});
              }),
              rule1 + "\n  Status: FAILED  Iterations: 2  Time: 0ms\n  Output: " +
                  std::string(200, 'o') + "...\n" + rule2 + "\n");
    // Without an end time the printed duration can't be known in advance, so only the text before
    // the number is checked.
    run.completed_at.reset();
    run.status = kestrova::agents::PipelineStatus::Running;
    run.output.clear();
    const std::string running = capture([&] { kestrova::agents::log_footer(run, std::nullopt); });
    EXPECT_NE(running.find("Status: RUNNING  Time: "), std::string::npos);
}

TEST(Preview, CountsCharacters) {
    EXPECT_EQ(kestrova::agents::truncate_preview(std::string(120, 'a'), 120),
              std::string(120, 'a'));
    EXPECT_EQ(kestrova::agents::truncate_preview(std::string(121, 'a'), 120),
              std::string(120, 'a') + "...");
    // Each of these characters takes two bytes, so a limit of 2 keeps four bytes; counting bytes
    // would have kept only one character. The four-byte emoji in the next check likewise counts as
    // one.
    EXPECT_EQ(kestrova::agents::truncate_preview("\xc3\xa9\xc3\xa9\xc3\xa9", 2),
              "\xc3\xa9\xc3\xa9...");
    EXPECT_EQ(kestrova::agents::truncate_preview("\U0001F504x", 1), "\U0001F504...");
    EXPECT_EQ(kestrova::agents::truncate_preview("a\nb", 5), "a\nb");
    // With a limit of zero, text that isn't empty is reduced to the dots alone, while empty text
    // isn't longer than the limit and gets none.
    EXPECT_EQ(kestrova::agents::truncate_preview("abc", 0), "...");
    EXPECT_EQ(kestrova::agents::truncate_preview("", 0), "");
}

}  // namespace
