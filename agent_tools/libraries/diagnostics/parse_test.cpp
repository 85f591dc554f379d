// The two line parsers on tables of lines: the compilers' real output (kept
// in testdata/, as the TypeScript compiler and cargo printed it for small
// broken projects) and the hand-made corner cases.

#include "agent_tools/libraries/diagnostics/parse.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::tools::diagnostics {
namespace {

using Json = nlohmann::json;

// Reads a testdata file into lines without their newlines. The check on opening does not stop the
// test: a missing file gives an empty list, so the caller's comparison fails as well.
// KESTROVA_DIAGNOSTICS_TESTDATA has to be defined by the build as the folder's path.
std::vector<std::string> lines_of(const std::string& name) {
    std::ifstream in(std::string(KESTROVA_DIAGNOSTICS_TESTDATA) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Makes findings comparable as text, with nullopt kept apart from any JSON. nlohmann's default
// object sorts its keys, so the expected strings below list code, col, line, message, path,
// severity in that order, not in the order to_json writes them.
std::optional<std::string> shown(const std::optional<Diagnostic>& d) {
    if (!d) return std::nullopt;
    return Json(*d).dump();
}

// Lines that are no finding are kept as nullopt, so the comparison also fixes how many lines the
// file has and which of them are findings.
TEST(ParseTscLine, RealCompilerOutput) {
    std::vector<std::optional<std::string>> got;
    for (const auto& line : lines_of("tsc.txt")) got.push_back(shown(parse_tsc_line(line)));
    // One entry for each line of tsc.txt, in file order. The third has no place in front of its
    // severity, hence the empty path and the zeros.
    const std::vector<std::optional<std::string>> want = {
        R"({"code":"TS2322","col":7,"line":1,"message":"Type 'string' is not assignable to type 'number'.","path":"src/app.ts","severity":"error"})",
        R"({"code":"TS2304","col":13,"line":2,"message":"Cannot find name 'missing'.","path":"src/app.ts","severity":"error"})",
        R"({"code":"TS6053","col":0,"line":0,"message":"File '/projects/demo/ts2/nothere.ts' not found.","path":"","severity":"error"})",
        std::nullopt,  // the indented lines that continue a message
        std::nullopt,
    };
    EXPECT_EQ(got, want);
}

// Compares whole Diagnostic values through their defaulted equality, so a case fails on any one
// differing field, including a code that is empty instead of absent.
TEST(ParseTscLine, Corners) {
    struct Case {
        std::string line;
        std::optional<Diagnostic> want;
    };
    // In "a.ts( +4 , 99999999999999999999)" the first coordinate is trimmed and loses its plus to
    // give 4, while the second overflows 64 bits and gives 0. In "a.ts(1,2))" both closing
    // parentheses are stripped before the comma is looked for. "TS: m" is a finding because no
    // digit is required after TS. Only the end of a line is trimmed, so the indented path keeps
    // its two spaces.
    const std::vector<Case> cases = {
        {"src/a.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'.",
         Diagnostic{"src/a.ts", 3, 7, "error", "TS2322",
                    "Type 'string' is not assignable to type 'number'."}},
        {"error TS6053: File 'x.ts' not found.",
         Diagnostic{"", 0, 0, "error", "TS6053", "File 'x.ts' not found."}},
        {"lib/b.ts(10,2): warning TS6133: 'x' is declared but never used.",
         Diagnostic{"lib/b.ts", 10, 2, "warning", "TS6133", "'x' is declared but never used."}},
        {"warning TS5000: spaced out   \t ",
         Diagnostic{"", 0, 0, "warning", "TS5000", "spaced out"}},
        {"weird(name).ts(1,2): error TS1: m",
         Diagnostic{"weird(name).ts", 1, 2, "error", "TS1", "m"}},
        {"a.ts(x,y): error TS1: m", Diagnostic{"a.ts", 0, 0, "error", "TS1", "m"}},
        {"a.ts(5): error TS1: m", Diagnostic{"a.ts", 0, 0, "error", "TS1", "m"}},
        {"a.ts( +4 , 99999999999999999999): error TS1: m",
         Diagnostic{"a.ts", 4, 0, "error", "TS1", "m"}},
        {"a.ts(1,2)): error TS1: m", Diagnostic{"a.ts", 1, 2, "error", "TS1", "m"}},
        {"no_parens.ts: error TS9: m", Diagnostic{"no_parens.ts", 0, 0, "error", "TS9", "m"}},
        {"  indented.ts(1,1): error TS2: leading space stays",
         Diagnostic{"  indented.ts", 1, 1, "error", "TS2", "leading space stays"}},
        {"a.ts(1,1): error TS1", std::nullopt},  // no ": " after the code
        {"  The file is in the program because:", std::nullopt},
        {"Found 2 errors in the same file, starting at: src/app.ts:1", std::nullopt},
        {"", std::nullopt},
        {"a.ts(1,1): error TS: m", Diagnostic{"a.ts", 1, 1, "error", "TS", "m"}},
        // Words split at any Unicode white space (here U+3000).
        {"a.ts(1,1): error TS7\xE3\x80\x80x: m", Diagnostic{"a.ts", 1, 1, "error", "TS7", "m"}},
    };
    // The line is printed on failure, since the cases share one assertion; EXPECT lets the
    // remaining cases run.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_tsc_line(c.line), c.want) << c.line;
    }
}

// The results of both files go into one list, the errors first, so `want` must keep that order. A
// line added to either testdata file needs an entry at the matching place.
TEST(ParseCargoLine, RealCompilerOutput) {
    std::vector<std::optional<std::string>> got;
    for (const auto& line : lines_of("cargo_error.jsonl")) {
        got.push_back(shown(parse_cargo_line(line)));
    }
    for (const auto& line : lines_of("cargo_warnings.jsonl")) {
        got.push_back(shown(parse_cargo_line(line)));
    }
    // For lints the code is the lint's name, such as unused_variables, where errors have a number
    // like E0308; the parser passes both through as they are.
    const std::vector<std::optional<std::string>> want = {
        R"({"code":"E0308","col":18,"line":3,"message":"mismatched types","path":"src/main.rs","severity":"error"})",
        std::nullopt,  // the failure note has no spans and is neither error nor warning
        std::nullopt,  // build-finished
        R"({"code":"unused_variables","col":9,"line":2,"message":"unused variable: `unused`","path":"src/main.rs","severity":"warning"})",
        R"({"code":"dead_code","col":4,"line":4,"message":"function `helper` is never used","path":"src/main.rs","severity":"warning"})",
        std::nullopt,  // compiler-artifact
        std::nullopt,  // build-finished
    };
    EXPECT_EQ(got, want);
}

TEST(ParseCargoLine, Corners) {
    // Wraps a message in the envelope that parse_cargo_line accepts, so that a case built with it
    // can be rejected only for what is inside the message. Cases about the envelope itself write
    // out their whole line.
    auto msg = [](const std::string& message) {
        return R"({"reason":"compiler-message","message":)" + message + "}";
    };
    // Not primary, at 1:2: chosen when it stands alone, passed over when span_b follows it.
    const std::string span_a =
        R"({"file_name":"src/a.rs","is_primary":false,"line_start":1,"column_start":2})";
    // Primary, at 7:3. File, line and column all differ from span_a's, so a mix of the two spans
    // would show.
    const std::string span_b =
        R"({"file_name":"src/b.rs","is_primary":true,"line_start":7,"column_start":3})";
    struct Case {
        std::string line;
        std::optional<Diagnostic> want;
    };
    // In the linker case the first note starts with a space and a quote and is dropped as the
    // command line, and the "some arguments are omitted" note is dropped by its opening words. The
    // mold note is joined with a newline; its inner line break stays and its last one is trimmed.
    // `"spans":{}` is empty but no array, so it does not count as a message without a position and
    // gives nothing. The "aborting" case has no spans member at all and reaches the same path as
    // an empty array.
    const std::vector<Case> cases = {
        // The primary span wins even when it is not the first.
        {msg(R"({"level":"error","message":"m","code":{"code":"E1"},"spans":[)" + span_a + "," +
             span_b + "]}"),
         Diagnostic{"src/b.rs", 7, 3, "error", "E1", "m"}},
        // Without a primary span the first one is taken.
        {msg(R"({"level":"warning","message":"w","code":null,"spans":[)" + span_a + "]}"),
         Diagnostic{"src/a.rs", 1, 2, "warning", std::nullopt, "w"}},
        // No code object, negative or fractional positions, no message text.
        {msg(R"({"level":"error","spans":[{"file_name":"x.rs","line_start":-1,"column_start":2.5}]})"),
         Diagnostic{"x.rs", 0, 0, "error", std::nullopt, ""}},
        // Without a position (a linker's failure): kept in the checker's words, its notes
        // after it but the linker's command line; rustc's summaries are no finding.
        {msg(R"({"level":"error","message":"m","spans":[]})"),
         Diagnostic{"", 0, 0, "error", std::nullopt, "m"}},
        {msg(R"({"level":"error","message":"linking with `cc` failed: exit status: 1","spans":[],)"
             R"("children":[{"level":"note","message":" \"cc\" \"-m64\" \"-o\" \"/projects/lb/)"
             R"(target/debug/build/lb-1/build_script_build-1\"","spans":[]},)"
             R"({"level":"note","message":"some arguments are omitted. use `--verbose` to show )"
             R"(all linker arguments","spans":[]},{"level":"note","message":"mold: fatal: )"
             R"(fchmod failed: Operation not permitted\ncollect2: error: ld returned 1 exit )"
             R"(status\n","spans":[]}]})"),
         Diagnostic{"", 0, 0, "error", std::nullopt,
                    "linking with `cc` failed: exit status: 1\nmold: fatal: fchmod failed: "
                    "Operation not permitted\ncollect2: error: ld returned 1 exit status"}},
        {msg(R"({"level":"error","message":"aborting due to 1 previous error"})"), std::nullopt},
        {msg(R"({"level":"warning","message":"2 warnings emitted","spans":[]})"), std::nullopt},
        {msg(R"({"level":"error","message":"m","spans":{}})"), std::nullopt},
        {msg(R"({"level":"error","message":"m","spans":[{"file_name":"","line_start":1}]})"),
         std::nullopt},
        {msg(R"({"level":"error","message":"m","spans":[{"file_name":7}]})"), std::nullopt},
        {msg(R"({"level":"note","message":"m","spans":[)" + span_a + "]}"), std::nullopt},
        {msg(R"({"level":"Error","message":"m","spans":[)" + span_a + "]}"), std::nullopt},
        {msg(R"({"level":"failure-note","message":"m","spans":[)" + span_a + "]}"), std::nullopt},
        {R"({"reason":"compiler-artifact","message":{"level":"error","spans":[)" + span_a + "]}}",
         std::nullopt},
        {R"({"message":{"level":"error","spans":[)" + span_a + "]}}", std::nullopt},
        {"   Compiling demo v0.1.0 (/projects/demo)", std::nullopt},
        {"error: could not compile `demo`", std::nullopt},
        {"[1, 2]", std::nullopt},
        {"", std::nullopt},
    };
    // Lines that are not JSON, or are JSON but no object, run through the same loop: the parser
    // must answer nullopt for them and not throw.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_cargo_line(c.line), c.want) << c.line;
    }
}

// The exact text shows that the key is gone, not written as null; a reader of this JSON has to
// allow for its absence.
TEST(DiagnosticJson, CodeIsLeftOutWhenAbsent) {
    EXPECT_EQ(Json(Diagnostic{"a.rs", 1, 2, "error", std::nullopt, "m"}).dump(),
              R"({"col":2,"line":1,"message":"m","path":"a.rs","severity":"error"})");
}

// What `cargo check --offline` prints when a crate it needs was never downloaded: the first
// two as cargo 1.95 printed them for a registry and a git dependency.
TEST(OfflineMissingCrate, NamesTheCrateCargoWouldFetch) {
    // Holds the word "offline", without which most phrases are not looked at. The same "no
    // matching package" text therefore gives "serde" with this reminder and nothing without it. It
    // also holds a pair of backticks, which matters to the unclosed case below.
    const std::string reminder =
        "As a reminder, you're using offline mode (--offline) which can sometimes cause "
        "surprising resolution failures, if this error is too confusing you may wish to retry "
        "without `--offline`.\n";
    // `crate` is the bare name, without version or requirement, or nullopt when the text does not
    // qualify.
    struct Case {
        std::string text;
        std::optional<std::string> crate;
    };
    // The vendor case never says "offline" and is let in by its unpack phrase; the download phrase
    // comes earlier in the text and supplies the name. In "`serde = \"^1.0.300\"`" the name ends
    // at the first space. The empty name is skipped and no other phrase follows, so nothing is
    // found. "`unclosed" has no closing backtick on its own line; if the search ran past the
    // newline, it would meet the reminder's backtick and wrongly return a name.
    const std::vector<Case> cases = {
        {"error: no matching package named `serde` found\nlocation searched: crates.io index\n"
         "required by package `s1 v0.1.0 (/tmp/s1)`\n" +
             reminder,
         "serde"},
        {"error: failed to get `depcrate` as a dependency of package `app v0.1.0 (/tmp/app)`\n\n"
         "Caused by:\n  failed to load source for dependency `depcrate`\n\nCaused by:\n  unable "
         "to update file:///tmp/dep\n\nCaused by:\n  can't checkout from 'file:///tmp/dep': you "
         "are in the offline mode (--offline)\n",
         "depcrate"},
        {"error: failed to download `serde v1.0.200`\n\nCaused by:\n  attempting to make an "
         "HTTP request, but --offline was specified\n",
         "serde"},
        {"error: failed to select a version for the requirement `serde = \"^1.0.300\"`\n" +
             reminder,
         "serde"},
        // A download that cargo may not unpack again (its unpacked copy was cleaned up).
        {"error: failed to download `depcrate v0.1.0`\n\nCaused by:\n  unable to get packages "
         "from source\n\nCaused by:\n  failed to unpack package `depcrate v0.1.0 (registry "
         "`vendor`)`\n\nCaused by:\n  failed to open `/home/u/.cargo/registry/src/x/"
         "depcrate-0.1.0/.cargo-ok`\n",
         "depcrate"},
        {"error: failed to unpack package `serde v1.0.0`\n", "serde"},
        // Not about the offline mode, or no crate named: nothing to fetch.
        {"error: no matching package named `serde` found\n", std::nullopt},
        {"error: could not compile `app` (bin \"app\") due to 1 previous error\n", std::nullopt},
        {"error: failed to get `` as a dependency\n" + reminder, std::nullopt},
        {"error: failed to get `unclosed as a dependency\n" + reminder, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(offline_missing_crate(c.text), c.crate) << c.text;
}

// A failed checker's words: from cargo's or rustup's first error line on, else all it said.
TEST(FailureWords, FromTheFirstErrorLine) {
    // `cap` is a limit in bytes, not characters, and includes the mark.
    struct Case {
        std::string text;
        std::size_t cap;
        std::string words;
    };
    // In the first case the scan skips the 11 bytes of "warning: x" and its newline and finds
    // "error" at the next line's start; everything after it is kept but the trailing newlines.
    // "error: " and three two-byte letters make 13 bytes, so a cap of 13 returns them unmarked. A
    // cap of 12 leaves 9 for text, which is "error: " and one letter, and the mark brings it to
    // exactly 12.
    const std::vector<Case> cases = {
        {"warning: x\nerror: y\n\nCaused by:\n  z\n\n", 100, "error: y\n\nCaused by:\n  z"},
        {"  thread panicked\n", 100, "thread panicked"},
        {"noerror: x\n", 100, "noerror: x"},
        {"", 100, ""},
        // Cut at a character's boundary: "é" is two bytes, the mark three.
        {"error: \u00e9\u00e9\u00e9", 12, "error: \u00e9\u2026"},
        {"error: \u00e9\u00e9\u00e9", 13, "error: \u00e9\u00e9\u00e9"},
    };
    // Prints the input and not the cap, so the two cut cases, which share a text, are told apart
    // by their expected words.
    for (const auto& c : cases) EXPECT_EQ(failure_words(c.text, c.cap), c.words) << c.text;
}

}  // namespace
}  // namespace kestrova::tools::diagnostics
