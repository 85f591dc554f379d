/*
 * Runs resolve_templates over a table of short texts that share one context, then over texts of
 * about 100 KB made of long key runs or many unclosed braces. The first test compares exact
 * output, and the second also puts one time limit on its three calls together. Malformed
 * placeholders and unknown keys are expected back unchanged.
 */
#include "agents/pipelines/template_resolver.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

TEST(Templates, Table) {
    kestrova::agents::PipelineContext c;
    c.set_text("a", "A");
    c.set_text("notes", "N");
    c.set_text("my-key_2", "K");
    c.set_text("empty", "");
    // This value is itself a placeholder for a known key, so a resolver that scanned its own
    // output would give "A" for "{brace}" instead of "{a}".
    c.set_text("brace", "{a}");
    struct Case {
        std::string in;
        std::string out;
    };
    for (const auto& k : std::vector<Case>{
             {"", ""},
             {"plain text", "plain text"},
             {"{a}", "A"},
             {"x{a}y{a}z", "xAyAz"},
             {"{{a}}", "{A}"},
             {"{notes} for {audience}", "N for {audience}"},
             {"{my-key_2}", "K"},
             {"[{empty}]", "[]"},
             {"{}", "{}"},
             {"{ }", "{ }"},
             {"{a }", "{a }"},
             {"{caf\xc3\xa9}", "{caf\xc3\xa9}"},
             {"{a", "{a"},
             {"a}", "a}"},
             {"{{a}", "{A"},
             {"{a{a}", "{aA"},
             {"{brace}", "{a}"},  // inserted text is not scanned again
             {"{unknown}{a}", "{unknown}A"},
             {"-{a}-", "-A-"},
         }) {
        EXPECT_EQ(kestrova::agents::resolve_templates(k.in, c), k.out) << k.in;
    }
}

TEST(Templates, UnclosedRunStaysLinear) {
    kestrova::agents::PipelineContext c;
    c.set_text("a", "A");
    // 100 KB of "{a-a-a-..." without a closing brace, and a text of many unclosed braces.
    std::string unclosed = "{";
    while (unclosed.size() < 100 * 1024) unclosed += "a-";
    // Grows to 51,200 copies of "{a". Each key run is one letter long and stops at the next brace,
    // where the scan resumes, so nothing is replaced although "a" is a known key.
    std::string braces;
    while (braces.size() < 100 * 1024) braces += "{a";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kestrova::agents::resolve_templates(unclosed, c), unclosed);
    EXPECT_EQ(kestrova::agents::resolve_templates(braces, c), braces);
    // The added brace turns the whole run into one well-formed key of 102,400 characters, which
    // the context lacks.
    EXPECT_EQ(kestrova::agents::resolve_templates(unclosed + "}", c), unclosed + "}");
    // A generous bound that only a quadratic or backtracking scan could exceed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
