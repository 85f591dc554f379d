#include "core/grep_reach.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/grep.h"

namespace kestrova::core {
namespace {

constexpr std::optional<std::size_t> kAny = std::nullopt;

TEST(LongestMatchBytes, CountsTheMostBytesAMatchCanSpan) {
    struct Case {
        const char* pattern;
        bool icase;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {"needle", false, 6},
        {"ba*c", false, kAny},
        {"a+", false, kAny},
        {"x{2,}", false, kAny},
        {"x{2,5}y?", false, 6},
        {"x{3}", false, 3},
        {"(?:ab|cde){2}", false, 6},
        {"(?:ab|cde)|fghij", false, 5},
        {"^ab$", false, 2},
        {"\\bab\\b|\\Aa\\z", false, 2},
        {"(?:)*x", false, 1},  // an empty group repeated spans nothing
        // A character beyond ASCII takes its own length; '.', negated classes and classes
        // beyond ASCII take the most a character can.
        {"é€", false, 5},
        {"a.b", false, 6},
        {"[^a]", false, 4},
        {"[a-z0-9_]", false, 1},
        {"[é]", false, 4},
        {"\\d\\s\\w", false, 3},
        {"\\D", false, 4},
        {"\\pL\\p{Greek}\\x{41}\\x41", false, 16},
        {"\\101", false, 4},
        // Ignoring case, a letter may match a longer partner (k and the Kelvin sign).
        {"k", true, 4},
        {"1-2", true, 3},
        {"(?i)k(?-i)k", false, 5},
        {"(?i:k)k", false, 5},
        {"(?i)[a-z]", false, 4},
        // Braces that are no repetition stand for themselves.
        {"a{", false, 2},
        {"a{,3}", false, 5},
        {"a{x}", false, 4},
        {"a{01}", false, 5},
        {"a{1,02}", false, 7},
        {"a{0}b", false, 1},
        // Quoted text, a repetition after it repeating its last character.
        {"\\Qa*b\\E", false, 3},
        {"\\Qab\\E{3}", false, 4},
        {"\\Qab", false, 2},
        {"(?P<name>ab)+", false, kAny},
        {"(?P<name>ab){2}", false, 4},
        // Lazy forms bound nothing more than greedy ones.
        {"a{2,4}?b", false, 5},
        {"(?U)a{2,4}b", false, 5},
        // What the reading does not know counts as unbounded.
        {"(?<name>x)", false, kAny},
        {"\\8", false, kAny},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(longest_match_bytes(c.pattern, c.icase), c.want);
    }
}

TEST(LongestMatchBytes, NestedGroupsAndTheEnginesOwnPrefix) {
    std::string nested;
    for (int i = 0; i < 6000; ++i) nested += "(?:[ab]";
    for (int i = 0; i < 6000; ++i) nested += ")?";
    nested += "c";
    EXPECT_EQ(longest_match_bytes(nested, false), 6001u);
    // The compiled pattern's text starts with the line-anchor flag.
    EXPECT_EQ(longest_match_bytes("(?m)" + nested, false), 6001u);
}

// The reach is never less than a match the engine finds: random patterns over a few characters
// (one of them a letter with a longer case partner), and the longest match at every start of
// random texts.
TEST(LongestMatchBytes, NeverBelowAnyMatchTheEngineFinds) {
    std::mt19937 rng(20240611);
    const std::vector<std::string> atoms = {"a",        "k",   "é",   ".",    "[ab]",
                                            "[^a]",     "\\w", "\\W", "\\pL", "\\x{212A}",
                                            "(?:a|bc)", "\\b", "^",   "$",    "\\Qk.\\E"};
    const std::vector<std::string> quantifiers = {"",      "",       "?",    "{2}",
                                                  "{1,3}", "{0,2}?", "{01}", "{,2}"};
    const std::vector<std::string> letters = {"a", "b", "c", "k", "K", "\xE2\x84\xAA", "é", " "};
    int checked = 0;
    for (int round = 0; round < 400; ++round) {
        std::string pattern;
        const int n = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
            if (i > 0 && rng() % 6 == 0) pattern += "|";
            pattern += atoms[rng() % atoms.size()] + quantifiers[rng() % quantifiers.size()];
        }
        const bool icase = rng() % 2 == 0;
        re2::RE2::Options o;
        o.set_log_errors(false);
        o.set_never_nl(true);
        o.set_case_sensitive(!icase);
        o.set_longest_match(true);
        const re2::RE2 re("(?m)" + pattern, o);
        if (!re.ok()) continue;
        const auto reach = longest_match_bytes(pattern, icase);
        ASSERT_TRUE(reach.has_value()) << pattern;
        for (int t = 0; t < 20; ++t) {
            std::string text;
            const int len = static_cast<int>(rng() % 12);
            for (int i = 0; i < len; ++i) text += letters[rng() % letters.size()];
            for (std::size_t at = 0; at <= text.size(); ++at) {
                re2::StringPiece m;
                if (re.Match(text, at, text.size(), re2::RE2::ANCHOR_START, &m, 1)) {
                    ASSERT_LE(m.size(), *reach)
                        << pattern << (icase ? " (case ignored)" : "") << " over " << text;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace kestrova::core
