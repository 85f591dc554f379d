#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// One line of a type checker's standard output read as one finding, or as
// nothing when the line is not a finding (progress text, continuation lines,
// build summaries).
namespace kestrova::tools::diagnostics {

struct Diagnostic {
    std::string path;   // as the checker wrote it; may be empty
    uint64_t line = 0;  // 0 when the checker gave none
    uint64_t col = 0;
    std::string severity;  // "error" or "warning"
    std::optional<std::string> code;
    std::string message;

    bool operator==(const Diagnostic&) const = default;
};

// {path, line, col, severity, code, message}; `code` is left out when absent.
void to_json(nlohmann::json& j, const Diagnostic& d);

// A line of the TypeScript compiler's plain output ("--pretty false"), such as
// src/app.ts(12,5): error TS2304: Cannot find name 'x'.
std::optional<Diagnostic> parse_tsc_line(std::string_view line);

// A line of `cargo check --message-format=json`: one JSON message.
std::optional<Diagnostic> parse_cargo_line(std::string_view line);

// The crate that `cargo check --offline` could not find among what was downloaded, from its
// standard error ("no matching package named `serde` found", "failed to get `serde` as a
// dependency", "failed to download `serde v1.0.0`", "failed to select a version for the
// requirement `serde = ...`"), or could not unpack again from its download ("failed to unpack
// package `serde v1.0.0`": cargo's clean-up removes unpacked crates long unused, and the check
// may not write cargo's downloads); none when the text says nothing of the offline mode or of
// unpacking, or names no crate so.
std::optional<std::string> offline_missing_crate(std::string_view cargo_stderr);

// What a checker that failed said of it, from its standard error: from the first line that
// starts with `error` (cargo's and rustup's own) to the end, else the whole text; white space
// around it cut off, at most `max_bytes` (cut at a character's boundary, marked with "…").
std::string failure_words(std::string_view text, std::size_t max_bytes);

}  // namespace kestrova::tools::diagnostics
