#include "core/grep_literals.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/grep.h"
#include "testing/scratch_dir.h"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

}  // namespace

void PrintTo(const Needle& n, std::ostream* os) {
    *os << '"' << n.bytes << '"' << (n.fold ? " folded" : "");
}

namespace {

TEST(RequiredLiterals, WhatEveryMatchMustHold) {
    struct Case {
        const char* pattern;
        bool icase;
        std::vector<Needle> want;
    };
    const Case cases[] = {
        {"kestrova_needle", false, {{"kestrova_needle", false}}},
        {"\\b[A-Z][a-z]+Error\\b", false, {{"Error", false}}},
        {"\\bparse_\\w+", false, {{"parse_", false}}},
        // Case ignored: lower-case needles, without k and s (their partners lie beyond ASCII).
        {"kestrova_needle", true, {{"trova_needle", true}}},
        {"[a-z_]+ERROR", true, {{"error", true}}},
        {"Kiss", true, {{"i", true}}},
        {"KSk", true, {}},
        {"_=_", true, {{"_=_", false}}},
        // Optional and repeated characters end a run; the longest run is taken.
        {"abcx*defg", false, {{"defg", false}}},
        {"ab?cd", false, {{"cd", false}}},
        {"abc+def", false, {{"abc", false}}},
        {"ab{0}cd", false, {{"cd", false}}},
        {"ab{1}cd", false, {{"abcd", false}}},
        // A count with a leading zero is no repetition to the engine: "b{01}" is five characters.
        {"ab{01}cd", false, {}},
        {"xab{2,}cd", false, {{"xab", false}}},
        {"ab+?c", false, {{"ab", false}}},
        // Escaped punctuation is literal; class escapes and assertions end a run.
        {"a\\.b\\(c", false, {{"a.b(c", false}}},
        {"foo\\d+bar\\sbaz1", false, {{"baz1", false}}},
        {"^abc$", false, {{"abc", false}}},
        {"\\x{41}BCD\\pLxy\\p{Greek}z", false, {{"BCD", false}}},
        // Classes and groups are skipped whole, brackets and parentheses inside included.
        {"[]a(]xyz[[:alpha:]]q", false, {{"xyz", false}}},
        {"(a|b(c))main\\(", false, {{"main(", false}}},
        {"(?i:abc)defg", false, {{"defg", false}}},
        {"(?P<n>a)xyzw", false, {{"xyzw", false}}},
        // One needle per alternative; any alternative without one gives up.
        {"foo|barbaz", false, {{"foo", false}, {"barbaz", false}}},
        {"foo|a*", false, {}},
        {"foo|", false, {}},
        // Non-ASCII characters are literal bytes only when case matters.
        {"grüße", false, {{"grüße", false}}},
        {"grüne", true, {{"gr", true}}},
        // What the parse does not fully know gives up.
        {"(?i)abc", false, {}},
        {"\\Qa(b\\E", false, {}},
        {"a{,3}bc", false, {}},
        {"\\C", false, {}},
        {".*", false, {}},
        {"a\nb", false, {{"b", false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(required_literals(c.pattern, c.icase), c.want)
            << c.pattern << (c.icase ? " (case ignored)" : "");
    }
}

TEST(LeadingLiteral, TheLiteralEveryMatchBeginsWith) {
    struct Case {
        const char* pattern;
        bool icase;
        std::optional<Needle> want;
    };
    const Case cases[] = {
        {"\\bparse_\\w+", false, Needle{"parse_", false}},
        {"^\\B\\Aparse", false, Needle{"parse", false}},
        {"Parse_", true, Needle{"par", true}},
        {"_=_x?", true, Needle{"_=_", false}},
        // A repeated character is the run's last; an optional one is not in it.
        {"abc+d", false, Needle{"abc", false}},
        {"ab?c", false, Needle{"a", false}},
        // Letters whose case partners lie beyond ASCII end it.
        {"ask", true, Needle{"a", true}},
        {"kestrova", true, std::nullopt},
        // Anything before the literal that takes a character, or a second alternative.
        {"\\b[A-Z][a-z]+Error\\b", false, std::nullopt},
        {"[a-z_]+error", true, std::nullopt},
        {".parse", false, std::nullopt},
        {"(parse)_", false, std::nullopt},
        {"a?parse", false, std::nullopt},
        {"ab|[0-9]ab", false, std::nullopt},
        {"ab|ab", false, std::nullopt},
        {"\\Qab\\E", false, std::nullopt},
        {"\\b", false, std::nullopt},
        {"ab(", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(leading_literal(c.pattern, c.icase), c.want)
            << c.pattern << (c.icase ? " (case ignored)" : "");
    }
}

// The first occurrence by the plain definition.
const char* naive_find(const Needle& n, const std::string& text, std::size_t from) {
    for (std::size_t s = from; s + n.bytes.size() <= text.size(); ++s) {
        bool all = true;
        for (std::size_t i = 0; i < n.bytes.size() && all; ++i) {
            auto c = static_cast<unsigned char>(text[s + i]);
            if (n.fold && c >= 'A' && c <= 'Z') c |= 0x20;
            all = c == static_cast<unsigned char>(n.bytes[i]);
        }
        if (all) return text.data() + s;
    }
    return nullptr;
}

TEST(NeedleFinder, AgreesWithThePlainDefinitionAtEveryOffset) {
    // Bytes that fold onto the needle's letters by their 0x20 bit without being letters
    // ('@' and '`', '[' and '{') must not be taken for them.
    const std::vector<Needle> needles = {{"q", false},
                                         {"Zq", false},
                                         {"error", true},
                                         {"a{", true},
                                         {"@x`", false},
                                         {"needle_x", true},
                                         {std::string("x\0y", 3), false}};
    std::mt19937 rng(3);
    const std::string alphabet = "qQzZerRoOa{[@`xXyY\n_ne dlE";
    for (const auto& needle : needles) {
        NeedleFinder finder(needle);
        for (int round = 0; round < 200; ++round) {
            std::string text(rng() % 90, ' ');
            for (auto& c : text) c = alphabet[rng() % alphabet.size()];
            // Plant the needle, in mixed case when folded, somewhere now and then.
            if (round % 3 == 0 && text.size() >= needle.bytes.size()) {
                const std::size_t at = rng() % (text.size() - needle.bytes.size() + 1);
                for (std::size_t i = 0; i < needle.bytes.size(); ++i) {
                    char c = needle.bytes[i];
                    if (needle.fold && c >= 'a' && c <= 'z' && rng() % 2)
                        c = static_cast<char>(c - 32);
                    text[at + i] = c;
                }
            }
            for (std::size_t from = 0; from <= text.size(); from += 7) {
                EXPECT_EQ(finder.find(text.data() + from, text.data() + text.size()),
                          naive_find(needle, text, from))
                    << needle.bytes << " in [" << text << "] from " << from;
            }
        }
    }
}

TEST(NeedleFinder, EarliestOfSeveralNeedles) {
    Prefilter pf({{"beta", false}, {"alpha", false}});
    const std::string text = "xx alpha yy beta zz alpha";
    const char* b = text.data();
    const char* e = b + text.size();
    pf.reset();
    EXPECT_EQ(pf.next(b, e), b + 3);
    EXPECT_EQ(pf.next(b + 4, e), b + 12);
    EXPECT_EQ(pf.next(b + 13, e), b + 20);
    EXPECT_EQ(pf.next(b + 21, e), nullptr);
    pf.reset();
    EXPECT_EQ(pf.next(b + 13, e), b + 20);
}

TEST(CountLineFeeds, EveryLengthAndAlignment) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += (i * 7919 % 13 == 0) ? '\n' : 'x';
    for (std::size_t from : {0, 1, 5, 15, 16, 17}) {
        for (std::size_t len : {0, 1, 15, 16, 17, 63, 64, 65, 4079, 4080, 4081, 9000}) {
            const char* b = text.data() + from;
            EXPECT_EQ(count_line_feeds(b, b + len),
                      static_cast<std::size_t>(std::count(b, b + len, '\n')))
                << from << "+" << len;
        }
    }
}

// One pass tells what a byte at a time would, for every length and start, with the telling byte
// anywhere: in the wide steps, in the narrow ones, in the tail, or the very last.
TEST(LookAtBytes, TellsWhatEachByteWouldFromEveryPlace) {
    const auto by_byte = [](const char* b, const char* e) {
        TextBytes want;
        want.line_feeds = static_cast<std::size_t>(std::count(b, e, '\n'));
        want.carriage_return = std::find(b, e, '\r') != e;
        want.ascii = std::all_of(b, e, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        return want;
    };
    std::string plain;
    for (int i = 0; i < 10000; ++i) plain += (i * 7919 % 13 == 0) ? '\n' : 'x';
    struct Odd {
        char byte;
        const char* what;
    };
    for (const Odd odd : {Odd{'x', "none"}, Odd{'\r', "a carriage return"},
                          Odd{'\x80', "a byte of 0x80"}, Odd{'\xff', "a byte of 0xff"}}) {
        for (std::size_t from : {0, 1, 15, 17, 33}) {
            for (std::size_t len :
                 {0, 1, 15, 16, 17, 31, 32, 63, 64, 65, 127, 128, 129, 4081, 9000}) {
                for (std::size_t at : {std::size_t{0}, len / 2, len == 0 ? 0 : len - 1}) {
                    std::string text = plain;
                    if (len > 0) text[from + at] = odd.byte;
                    const char* b = text.data() + from;
                    const TextBytes got = look_at_bytes(b, b + len);
                    const TextBytes want = by_byte(b, b + len);
                    const std::string where = std::string(odd.what) + " at " + std::to_string(at) +
                                              " of " + std::to_string(from) + "+" +
                                              std::to_string(len);
                    EXPECT_EQ(got.line_feeds, want.line_feeds) << where;
                    EXPECT_EQ(got.carriage_return, want.carriage_return) << where;
                    EXPECT_EQ(got.ascii, want.ascii) << where;
                }
            }
        }
    }
    // Runs of line feeds longer than a byte lane can count before it is summed.
    for (std::size_t len :
         {std::size_t{255} * 16 + 1, std::size_t{127} * 64 + 65, std::size_t{100'000}}) {
        const std::string feeds(len, '\n');
        const TextBytes got = look_at_bytes(feeds.data(), feeds.data() + len);
        EXPECT_EQ(got.line_feeds, len);
        EXPECT_FALSE(got.carriage_return);
        EXPECT_TRUE(got.ascii);
    }
}

// grep_dir with needles scanned first must find exactly the lines the engine finds when it
// judges each line alone.
class PrefilteredGrep : public ::testing::Test {
  protected:
    testing::ScratchDir scratch_{"kestrova-grep-literals"};
    fs::path root_ = scratch_.path();
};

TEST_F(PrefilteredGrep, FindsWhatTheEngineFindsLineByLine) {
    // Lines chosen to sit near the patterns: case variants, the Kelvin sign and long s that
    // fold to k and s, needles split by a line break, needles in lines that do not match.
    // The file begins with a needle that has no byte before it.
    std::string text =
        "Error first, then aError\n"
        "class ValueError(Exception): pass\n"
        "raise TypeError('x')\n"
        "notanError here; MyError; Error alone\n"
        "KESTROVA_NEEDLE\r\n"
        "\xE2\x84\xAA"
        "estrova_needle (kelvin)\n"
        "ke\xC5\xBFtrova_needle (long s)\n"
        "kestrova_\nneedle split\n"
        "error at parse_value\x00 and null bytes\n"
        "PARSE_config\n"
        "\n"
        "trailing Error\0"s;
    text += "\nnothing\nparse_ at end";
    for (int i = 0; i < 300; ++i) text += "filler line " + std::to_string(i) + " parse\n";
    text += "parse7 after the filler\nlast ValueError\n";
    // The needle that begins every match, first where no match starts: the line's leftmost
    // match is a later one, or there is none.
    text += "xparse_a then parse_b\nparse_ (parse_c)\nparse_ alone\nPARSE_(PArse_d\n";
    // Needles that lack what a match holds next to them, then one that has it, in one line.
    text += "_Error, 9Error, then xError\nErrorless _Error\nErrorq Error. Errors\n";
    // For the patterns without a literal: runs of classes, near misses, and the Kelvin sign.
    text +=
        "ABCD12 and XYZ123 and ABC12\nWORDS99\nlower abcd12\n\xE2\x84\xAA"
        "ELV12 kelvin\n555-1234 call\n55-1234\ndeadbeef \ndeadbee\n";
    // A brace before a count with a leading zero stands for itself.
    text += "see ab{01}cd here\nabcd\n1{04}23\n123456\n";
    for (int i = 0; i < 300; ++i) text += "ABC" + std::to_string(i % 10) + "1 filler\n";
    text += "TAIL77";
    std::ofstream(root_ / "a.txt", std::ios::binary) << text;

    struct Case {
        const char* pattern;
        bool icase;
    };
    const Case cases[] = {
        {"\\b[A-Z][a-z]+Error\\b", false},
        // Needles found where the bytes next to every match's needle are missing.
        {"[a-z]Error", false},
        {"[a-z_]+error", true},
        {"\\dError", false},
        {"Error[a-z]+", false},
        {"Error\\b", false},
        {"[A-Z][a-z]Error[a-z]", false},
        // At the file's end: two digits after the needle, and not three.
        {"TAIL\\d\\d", false},
        {"TAIL\\d{3}", false},
        {"kestrova_needle", true},
        {"kestrova_needle", false},
        {"parse_\\w*", false},
        {"parse_\\w*", true},
        {"\\bparse_\\w+", false},
        {"\\bparse_\\w+", true},
        {"^parse_\\w", false},
        {"parse_\\(", true},
        {"error|needle", true},
        {"Error$", false},
        {"^Error", false},
        {"e\\b", false},
        // Its needle is common enough in the filler to hand the rest of the file to the engine.
        {"parse\\d", false},
        // No literal: a run of byte classes is scanned for instead.
        {"[A-Z]{4,}[0-9]{2}", false},
        {"[A-Z]{4,}[0-9]{2}", true},
        {"[a-z]{4}\\d\\d", true},
        {"\\d{3}-\\d{4}", false},
        {"\\b[a-f0-9]{8}\\b", false},
        {"[[:upper:]]{4}[0-9]{2}", false},
        {"[^a-z]{4}[0-9]{2}", false},
        {"ab{01}cd", false},
        {"[0-9]{04}[0-9]{2}", false},
    };
    for (const auto& c : cases) {
        GrepOptions o;
        o.case_insensitive = c.icase;
        auto got = grep_dir(root_, c.pattern, o);
        ASSERT_TRUE(got.has_value());
        auto re = compile_pattern(c.pattern, o);
        ASSERT_TRUE(re.has_value());
        std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // line, column
        std::uint64_t line = 1;
        for (std::size_t start = 0; start < text.size(); ++line) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end + 1;
            re2::StringPiece m;
            const re2::StringPiece piece(text.data() + start, end - start);
            if ((*re)->Match(piece, 0, piece.size(), re2::RE2::UNANCHORED, &m, 1))
                want.emplace_back(line, static_cast<std::uint64_t>(m.data() - piece.data()) + 1);
            start = end;
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> have;
        for (const auto& h : *got) have.emplace_back(h.line, h.col.value_or(0));
        EXPECT_EQ(have, want) << c.pattern << (c.icase ? " (case ignored)" : "");
    }
}

}  // namespace
}  // namespace kestrova::core

namespace kestrova::core {
namespace {

std::string describe(const std::optional<ClassRun>& run) {
    if (!run) return "none";
    std::string out;
    for (const auto& set : run->sets) {
        std::string members;
        for (unsigned c = 0; c < 256; ++c) {
            if (!set.test(c)) continue;
            unsigned e = c;
            while (e + 1 < 256 && set.test(e + 1)) ++e;
            members += static_cast<char>(c);
            if (e > c) members += std::string("-") + static_cast<char>(e);
            c = e;
        }
        out += "[" + members + "]";
    }
    return out;
}

TEST(RequiredClassRun, TheRarestRunEveryMatchHolds) {
    struct Case {
        const char* pattern;
        bool icase;
        const char* want;
    };
    const Case cases[] = {
        {"[A-Z]{4,}[0-9]{2}", false, "[A-Z][A-Z][A-Z][A-Z][0-9][0-9]"},
        {"^\\b[A-Z]+\\d\\d$", false, "[A-Z][0-9][0-9]"},
        {"\\d{3}-\\d{4}", false, "[0-9][0-9][0-9][-][0-9][0-9][0-9][0-9]"},
        {"[x-z]{2}a?[0-9]", false, "[x-z][x-z]"},
        {"[qz]{3}", true, "[QZqz][QZqz][QZqz]"},
        // k and s fold onto characters of more than one byte.
        {"[a-z]{4}[0-9]{2}", true, "[0-9][0-9]"},
        {"\\w+", false, "none"},                  // far too common to pay
        {"[A-Z].[0-9]{2}", false, "[0-9][0-9]"},  // '.' may be more than one byte
        {"(AB)[0-9]", false, "none"},             // groups are not read
        {"A|[0-9]{3}", false, "none"},
        {"\\pL{3}[0-9]{3}", false, "none"},    // an escape it does not know
        {"x{,3}[0-9]", false, "none"},         // a literal '{' the engine reads as text
        {"[0-9]{04}[0-9]{2}", false, "none"},  // so is one before a count with a leading zero
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(required_class_run(c.pattern, c.icase)), c.want) << c.pattern;
    }
}

TEST(NeedleContext, TheBytesEveryMatchHoldsNextToItsNeedle) {
    struct Case {
        const char* pattern;
        bool icase;
        const char* before;  // "none": no context at all
        const char* after;
    };
    const Case cases[] = {
        {"\\b[A-Z][a-z]+Error\\b", false, "[a-z]", ""},
        {"[0-9_]+error", true, "[0-9_]", ""},
        {"[a-j]error", true, "[A-Ja-j]", ""},
        // k and s fold onto characters of more than one byte.
        {"[a-z_]+error", true, "none", ""},
        {"\\bparse_\\w+", false, "", "[0-9A-Z_a-z]"},
        {"\\d{2}ab\\d", false, "[0-9][0-9]", "[0-9]"},
        {"[A-Z]{2}[0-9]{3}xyz[0-9]{1,2}q", false, "[A-Z][A-Z][0-9][0-9][0-9]", "[0-9]"},
        // The needle's last byte may repeat: what follows it need not come right after it.
        {"[0-9]ab+c", false, "[0-9]", ""},
        // An atom that may take no byte, or a byte not known, ends the context there.
        {"[a-z]?Error", false, "none", ""},
        {".Error", false, "none", ""},
        {"\\WError", false, "none", ""},
        // Nothing next to it, more than one place, or more than a sequence of atoms.
        {"Error", false, "none", ""},
        {"Error[a-z]Error", false, "none", ""},
        {"(x)Error", false, "none", ""},
        {"xError|yError", false, "none", ""},
    };
    for (const auto& c : cases) {
        const auto needles = required_literals(c.pattern, c.icase);
        ASSERT_FALSE(needles.empty()) << c.pattern;
        const auto got = needle_context(c.pattern, c.icase, needles.front());
        if (std::string_view(c.before) == "none") {
            EXPECT_FALSE(got.has_value()) << c.pattern;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.pattern;
        EXPECT_EQ(describe(ClassRun{got->before}), c.before) << c.pattern;
        EXPECT_EQ(describe(ClassRun{got->after}), c.after) << c.pattern;
    }
}

TEST(ClassRunFinder, AgreesWithThePlainDefinitionAtEveryOffset) {
    const std::vector<std::string> patterns = {"[A-Z]{4,}[0-9]{2}", "\\d{3}-\\d{2}",
                                               "[_a-fA-F0-9]{3}[xX]\\d"};
    std::mt19937 rng(5);
    const std::string alphabet = "ABCDZaf09_-xX \n\x80";
    for (const auto& pattern : patterns) {
        auto run = required_class_run(pattern, false);
        ASSERT_TRUE(run.has_value()) << pattern;
        ClassRunFinder finder(*run);
        auto naive = [&](const std::string& text, std::size_t from) -> const char* {
            const std::size_t n = run->sets.size();
            for (std::size_t at = from; at + n <= text.size(); ++at) {
                bool all = true;
                for (std::size_t i = 0; i < n && all; ++i)
                    all = run->sets[i].test(static_cast<unsigned char>(text[at + i]));
                if (all) return text.data() + at;
            }
            return nullptr;
        };
        for (int round = 0; round < 300; ++round) {
            std::string text(rng() % 100, ' ');
            for (auto& c : text) c = alphabet[rng() % alphabet.size()];
            for (std::size_t from = 0; from <= text.size(); from += 5) {
                EXPECT_EQ(finder.find(text.data() + from, text.data() + text.size()),
                          naive(text, from))
                    << pattern << " in [" << text << "] from " << from;
            }
        }
    }
}

}  // namespace
}  // namespace kestrova::core
