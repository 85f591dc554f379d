/*
 * Writes the progress of a pipeline run to stdout as text lines. The log functions build each line
 * from pieces passed through styled, which adds ANSI escapes only when color_enabled allows it,
 * and hand the finished line to print_line. The colour decision is cached in g_color and shared by
 * all threads, while g_out_mu keeps concurrent writers apart. No function here tests a verbosity
 * flag, so the caller decides whether to log.
 */
#include "agents/pipelines/pipeline_logger.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/time.h"

namespace kestrova::agents {

namespace {

// 0: undecided, 1: off, 2: on.
std::atomic<int> g_color{0};
// Held for one line at a time, so lines from parallel steps can alternate, but one line is never
// split by another.
std::mutex g_out_mu;

// The order of the tests sets the precedence. CLICOLOR_FORCE with any value but "0" wins even over
// NO_COLOR; a value of "0" does not turn colour off, it only falls through. NO_COLOR counts by
// being present, even when empty. CLICOLOR=0 disables colour, and with none of these deciding,
// colour is on only if stdout is a terminal.
bool decide_color() {
    if (const char* force = std::getenv("CLICOLOR_FORCE"); force && std::strcmp(force, "0") != 0) {
        return true;
    }
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const char* clicolor = std::getenv("CLICOLOR");
    if (clicolor && std::strcmp(clicolor, "0") == 0) return false;
    return ::isatty(STDOUT_FILENO) == 1;
}

// Joins the attribute and colour codes with a semicolon: Bold and Red give ESC[1;31m, Dim alone
// gives ESC[2m. With neither, the result would be ESC[m, which is itself a reset, so styled
// returns before calling this.
std::string sequence(Attr attr, Color color) {
    std::string codes;
    if (attr == Attr::Bold) codes = "1";
    if (attr == Attr::Dim) codes = "2";
    const char* c = nullptr;
    switch (color) {
        case Color::Red:
            c = "31";
            break;
        case Color::Green:
            c = "32";
            break;
        case Color::Yellow:
            c = "33";
            break;
        case Color::Cyan:
            c = "36";
            break;
        case Color::White:
            c = "37";
            break;
        case Color::None:
            break;
    }
    if (c) {
        if (!codes.empty()) codes += ';';
        codes += c;
    }
    return "\x1b[" + codes + "m";
}

}  // namespace

// Decides on first use and then answers from the cache. Two threads may both run decide_color, but
// only one exchange from 0 succeeds; the loser reloads and takes the winner's value.
bool color_enabled() {
    int v = g_color.load(std::memory_order_acquire);
    if (v == 0) {
        const int decided = decide_color() ? 2 : 1;
        int expected = 0;
        // The first decision wins, so every thread sees the same answer.
        g_color.compare_exchange_strong(expected, decided, std::memory_order_acq_rel);
        v = g_color.load(std::memory_order_acquire);
    }
    return v == 2;
}

// Back to undecided: the next color_enabled call reads the environment and the terminal state
// again.
void reset_color_decision() {
    g_color.store(0, std::memory_order_release);
}

// A reset inside the text would end the outer style early, so the opening sequence is repeated
// after each one. Bold text "a", reset, "b" becomes open, "a", reset, open, "b", reset, and "b"
// stays bold. With colour off the text comes back unchanged, including any escapes it already
// holds.
std::string styled(std::string_view text, Attr attr, Color color) {
    if ((attr == Attr::None && color == Color::None) || !color_enabled()) {
        return std::string(text);
    }
    constexpr std::string_view kReset = "\x1b[0m";
    const std::string open = sequence(attr, color);
    std::string out = open;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(kReset, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit + kReset.size() - pos));
        out += open;
        // Resume after the reset just copied, or the same one would be found forever.
        pos = hit + kReset.size();
    }
    out.append(text.substr(pos));
    out += kReset;
    return out;
}

// The newline is joined on before locking so that text and line end go out in one write. The flush
// makes the line appear at once even when stdout is a pipe or file, where output is normally
// buffered.
void print_line(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::lock_guard lock(g_out_mu);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

namespace {

// Built once on first call; initialisation of a function-local static is thread-safe. The loop
// counts glyphs, not bytes: 60 box characters of three UTF-8 bytes each make 180 bytes.
const std::string& double_rule() {
    static const std::string rule = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "\u2550";
        return s;
    }();
    return rule;
}

const std::string& single_rule() {
    static const std::string rule = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "\u2500";
        return s;
    }();
    return rule;
}

}  // namespace

// The limit counts characters, and the dots come on top of it. With max_chars 2, "aéb" counts "a"
// and "é", skips the second byte of "é", and cuts at "b" to give "aé..."; "aé" fits and is
// returned whole.
std::string truncate_preview(std::string_view text, std::size_t max_chars) {
    // Count scalar values by their lead bytes; a cut never falls inside a character.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
        if ((c & 0xC0) == 0x80) continue;
        if (chars == max_chars) return std::string(text.substr(0, i)) + "...";
        ++chars;
    }
    return std::string(text);
}

// The source shown mirrors how the step gets its input: no reads means the previous output, while
// reads a and b are shown as "[a, b]". The step's node must not be null, since its name is read
// here.
void log_step_start(std::uint64_t index, const NodeEntry& step) {
    std::string source;
    if (step.reads.empty()) {
        source = "\u2190 prev";
    } else {
        source = "\u2190 [";
        for (std::size_t i = 0; i < step.reads.size(); ++i) {
            if (i) source += ", ";
            source += step.reads[i];
        }
        source += "]";
    }
    print_line(fmt::format(
        "  {} Step {} \u2014 {} \u2192 \"{}\" {}", styled("\u25b6", Attr::None, Color::Yellow),
        styled(std::to_string(index), Attr::Bold, Color::Yellow),
        styled(step.node->name(), Attr::Bold, Color::White),
        styled(step.writes, Attr::None, Color::Cyan), styled(source, Attr::Dim, Color::None)));
}

// Prints two lines, the result and then a preview of at most 120 characters of output. They are
// separate print_line calls, so another thread's line may land between them.
void log_step_ok(std::string_view label, const NodeEntry& step, std::uint64_t duration_ms,
                 std::string_view output) {
    print_line(fmt::format("  {} [{}] {} {}  \u2192 \"{}\"",
                           styled("\u2713", Attr::Bold, Color::Green), label,
                           styled(step.node->name(), Attr::Bold, Color::White),
                           styled(fmt::format("({}ms)", duration_ms), Attr::Dim, Color::None),
                           styled(step.writes, Attr::None, Color::Cyan)));
    print_line(fmt::format("    {} {}", styled("\u2192", Attr::Dim, Color::None),
                           styled(truncate_preview(output, 120), Attr::Dim, Color::None)));
}

// Unlike the output preview in log_step_ok, the error is printed in full.
void log_step_err(std::string_view label, const NodeEntry& step, std::uint64_t duration_ms,
                  std::string_view error) {
    print_line(fmt::format("  {} [{}] {} {}", styled("\u2717", Attr::Bold, Color::Red), label,
                           styled(step.node->name(), Attr::Bold, Color::White),
                           styled(fmt::format("({}ms)", duration_ms), Attr::Dim, Color::None)));
    print_line(fmt::format("    {} {}", styled("\u2717", Attr::None, Color::Red),
                           styled(error, Attr::None, Color::Red)));
}

void log_iteration_start(std::uint32_t iteration) {
    print_line(fmt::format("  \U0001F504 Iteration {}",
                           styled(std::to_string(iteration), Attr::Bold, Color::Yellow)));
}

void log_stop(std::uint32_t iteration, std::string_view node_name) {
    print_line(fmt::format("  \U0001F6D1 {} signaled {} at iteration {}",
                           styled(node_name, Attr::Bold, Color::White),
                           styled("stop_feedback", Attr::Bold, Color::Yellow), iteration));
}

void log_header(std::string_view label, std::string_view name, std::string_view description,
                std::size_t steps, std::optional<ExtraItem> extra) {
    print_line(styled(double_rule(), Attr::None, Color::Cyan));
    print_line(fmt::format("  {} {}", styled(fmt::format("{}:", label), Attr::Bold, Color::Cyan),
                           styled(name, Attr::Bold, Color::White)));
    print_line(fmt::format("  {} {}", styled("Desc:", Attr::None, Color::Cyan),
                           styled(description, Attr::Dim, Color::None)));
    std::string nodes = fmt::format("  {} {}", styled("Nodes:", Attr::None, Color::Cyan),
                                    styled(std::to_string(steps), Attr::None, Color::Yellow));
    // The extra counter joins the node count on the same line, so a header has the same number of
    // lines with or without it.
    if (extra) {
        nodes += fmt::format("  {} {}",
                             styled(fmt::format("{}:", extra->label), Attr::None, Color::Cyan),
                             styled(std::to_string(extra->value), Attr::None, Color::Yellow));
    }
    print_line(nodes);
    print_line(styled(double_rule(), Attr::None, Color::Cyan));
}

// Reads status, output and end time from the run, so it must be called after these are set.
void log_footer(const PipelineRun& run, std::optional<ExtraItem> extra) {
    print_line(styled(single_rule(), Attr::Dim, Color::None));
    std::string word;
    Color color = Color::Yellow;
    switch (run.status) {
        case PipelineStatus::Running:
            word = "RUNNING";
            color = Color::Yellow;
            break;
        case PipelineStatus::Completed:
            word = "COMPLETED";
            color = Color::Green;
            break;
        case PipelineStatus::Failed:
            word = "FAILED";
            color = Color::Red;
            break;
    }
    // A run that has not ended is timed up to now.
    const auto end = run.completed_at.value_or(std::chrono::system_clock::now());
    const auto ms = platform::time::millis_between(run.started_at, end);
    std::string line = fmt::format("  {} {}", styled("Status:", Attr::Bold, Color::None),
                                   styled(word, Attr::Bold, color));
    if (extra) {
        line += fmt::format("  {} {}",
                            styled(fmt::format("{}:", extra->label), Attr::Bold, Color::None),
                            styled(std::to_string(extra->value), Attr::None, Color::Yellow));
    }
    line += fmt::format("  {} {}", styled("Time:", Attr::Bold, Color::None),
                        styled(fmt::format("{}ms", ms), Attr::None, Color::Yellow));
    print_line(line);
    // An empty output drops the whole line rather than printing a bare label.
    if (!run.output.empty()) {
        print_line(fmt::format("  {} {}", styled("Output:", Attr::Bold, Color::None),
                               styled(truncate_preview(run.output, 200), Attr::Dim, Color::None)));
    }
    print_line(styled(double_rule(), Attr::None, Color::Cyan));
}

void log_parallel_launch(std::uint64_t count) {
    print_line(fmt::format("  \u26a1 Launching {} nodes in parallel",
                           styled(std::to_string(count), Attr::Bold, Color::Yellow)));
}

// Takes a bare name instead of a NodeEntry, so neither a step label nor the key written is shown.
void log_parallel_node_done(std::string_view node_name, std::uint64_t duration_ms,
                            std::string_view output) {
    print_line(fmt::format("  {} {} {}", styled("\u2713", Attr::Bold, Color::Green),
                           styled(node_name, Attr::Bold, Color::White),
                           styled(fmt::format("({}ms)", duration_ms), Attr::Dim, Color::None)));
    print_line(fmt::format("    {} {}", styled("\u2192", Attr::Dim, Color::None),
                           styled(truncate_preview(output, 120), Attr::Dim, Color::None)));
}

void log_parallel_node_failed(std::string_view node_name, std::uint64_t duration_ms,
                              std::string_view error) {
    print_line(fmt::format("  \u2717 {} ({}ms) \u2014 {}", node_name, duration_ms, error));
}

}  // namespace kestrova::agents
