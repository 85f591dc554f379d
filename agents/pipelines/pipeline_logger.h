// The console trace of pipeline runs: coloured lines on standard output, printed only by
// pipelines whose `verbose` switch is on. Every line is written in one piece, so lines of
// concurrent runs may interleave but never tear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/pipelines/pipeline.h"
#include "agents/pipelines/pipeline_common.h"

namespace kestrova::agents {

// A label with a number for the header or footer ("Max iterations" 5, "Iterations" 2).
struct ExtraItem {
    std::string_view label;
    std::uint32_t value = 0;
};

enum class Attr { None, Bold, Dim };
enum class Color { None, Red, Green, Yellow, Cyan, White };

// Whether escape sequences are written: decided once per process from CLICOLOR_FORCE (any value
// but "0" turns them on), NO_COLOR (set turns them off) and CLICOLOR with standard output being
// a terminal.
bool color_enabled();
// Forgets the decision so the next styled piece decides again (tests change the environment).
void reset_color_decision();

// The text wrapped in its SGR sequence when colour is on; a reset inside the text is followed
// by the piece's sequence again so the rest keeps its style.
std::string styled(std::string_view text, Attr attr, Color color);

// Writes one line (a line feed is added) to standard output in one piece.
void print_line(std::string_view line);

// The first `max_chars` Unicode scalar values, followed by "..." when the text is longer.
std::string truncate_preview(std::string_view text, std::size_t max_chars);

void log_step_start(std::uint64_t index, const NodeEntry& step);
void log_step_ok(std::string_view label, const NodeEntry& step, std::uint64_t duration_ms,
                 std::string_view output);
void log_step_err(std::string_view label, const NodeEntry& step, std::uint64_t duration_ms,
                  std::string_view error);

void log_iteration_start(std::uint32_t iteration);
void log_stop(std::uint32_t iteration, std::string_view node_name);

void log_header(std::string_view label, std::string_view name, std::string_view description,
                std::size_t steps, std::optional<ExtraItem> extra);
void log_footer(const PipelineRun& run, std::optional<ExtraItem> extra);

void log_parallel_launch(std::uint64_t count);
void log_parallel_node_done(std::string_view node_name, std::uint64_t duration_ms,
                            std::string_view output);
// The plain line of a failed branch: "  ✗ {name} ({ms}ms) — {error}".
void log_parallel_node_failed(std::string_view node_name, std::uint64_t duration_ms,
                              std::string_view error);

}  // namespace kestrova::agents
