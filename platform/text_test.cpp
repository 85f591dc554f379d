/*
 * Checks the UTF-8 helpers against byte strings written as hex escapes, so that the exact input
 * and output bytes are visible. Several tests tie two functions together: lossy() with
 * is_valid_utf8(), floor_char_boundary() with cut_at_boundary(), and next_scalar() plus
 * append_utf8() with lossy(). A change to how one of them splits invalid bytes therefore shows up
 * as a disagreement with its partner. The stream decoder tests depend on call order, because bytes
 * held back by one feed() show up in the result of a later call.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

// A std::string rather than the header's string_view, so that rows can build expected text with
// operator+.
const std::string R = "\xEF\xBF\xBD";

TEST(Text, LossyReplacesEachMaximalInvalidSubsequence) {
    struct Case {
        // Strings with a stored length, so the row that holds a NUL keeps all six of its bytes
        // instead of ending at the third.
        std::string in, out;
    };
    for (const Case& c : {
             // Some literals below are split after an escape because a hex escape takes in every
             // hex digit that follows it: "\xFFb" would be read as one escape, not as the byte FF
             // and a "b".
             Case{"plain", "plain"},
             Case{"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
                  "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
             Case{"a\xFF"
                  "b",
                  "a" + R + "b"},
             Case{"\xE2\x82"
                  "A",
                  R + "A"},                            // truncated 3-byte sequence: one U+FFFD
             Case{"\xC0\xAF", R + R},                  // overlong form
             Case{"\xED\xA0\x80", R + R + R},          // surrogate
             Case{"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
             Case{"end\xF0\x9F\x98", "end" + R},       // cut at the end
             Case{std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
         }) {
        EXPECT_EQ(kestrova::platform::text::lossy(c.in), c.out) << c.in;
        // Validity needs no column of its own: input is valid exactly when lossy() has nothing to
        // replace and so returns the same bytes.
        EXPECT_EQ(kestrova::platform::text::is_valid_utf8(c.in), c.in == c.out) << c.in;
    }
}

TEST(Text, StreamDecoderJoinsCharactersSplitAcrossChunks) {
    // Nine bytes: "a" at 0, a four-byte character at 1 to 4, "b" at 5 and a three-byte one at 6 to
    // 8. Cuts at 2, 3, 4, 7 and 8 fall inside a character; cuts at 0 and 9 feed an empty chunk.
    const std::string whole =
        "a\xF0\x9F\x98\x80"
        "b\xE2\x82\xAC";
    // Every way of cutting the input in two gives the same text as decoding it at once.
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        // A new decoder for each cut, so bytes held back by a failing turn cannot spoil the next
        // one.
        kestrova::platform::text::Utf8StreamDecoder d;
        std::string out = d.feed(std::string_view(whole).substr(0, cut));
        out += d.feed(std::string_view(whole).substr(cut));
        // The input is complete, so this should add nothing; a character still held back would
        // come out here as U+FFFD.
        out += d.finish();
        EXPECT_EQ(out, whole) << "cut at " << cut;
    }
    // One byte at a time.
    kestrova::platform::text::Utf8StreamDecoder d;
    std::string out;
    // The view points at the loop variable, which the next turn overwrites, so the decoder has to
    // keep its own copy of unfinished bytes.
    for (char c : whole) out += d.feed(std::string_view(&c, 1));
    EXPECT_EQ(out + d.finish(), whole);
}

TEST(Text, StreamDecoderReplacesInvalidAndUnfinishedBytes) {
    // One decoder serves the whole test, so each expectation depends on what the calls before it
    // left pending.
    kestrova::platform::text::Utf8StreamDecoder d;
    // No character can begin with FF, so it is replaced at once and not held back.
    EXPECT_EQ(d.feed("x\xFF"), "x" + R);
    EXPECT_EQ(d.feed("\xE2\x82"), "");  // held back: may still complete
    // The two held bytes form one invalid subsequence, hence a single U+FFFD, and "Z" is still
    // decoded normally.
    EXPECT_EQ(d.feed("Z"), R + "Z");    // it did not
    EXPECT_EQ(d.feed("\xF0\x9F"), "");
    EXPECT_EQ(d.finish(), R);  // the stream ended inside a character
    // The first finish() also cleared the pending bytes, so a second call has nothing left to
    // report.
    EXPECT_EQ(d.finish(), "");
}

TEST(Text, CuttingNeverSplitsACharacter) {
    const std::string s =
        "ab\xE2\x82\xAC"
        "c";  // a b € c
    struct Case {
        std::size_t max, floor;
    };
    // The euro sign fills bytes 2 to 4, so limits 3 and 4 fall back to 2, while 5 is the boundary
    // just after it. A limit of 100 is brought down to the size, 6.
    for (const Case& c :
         {Case{0, 0}, Case{2, 2}, Case{3, 2}, Case{4, 2}, Case{5, 5}, Case{6, 6}, Case{100, 6}}) {
        EXPECT_EQ(kestrova::platform::text::floor_char_boundary(s, c.max), c.floor) << c.max;
        EXPECT_EQ(kestrova::platform::text::cut_at_boundary(s, c.max), s.substr(0, c.floor))
            << c.max;
    }
}

TEST(Text, CountsScalarsAndTrimsUnicodeWhiteSpace) {
    EXPECT_EQ(kestrova::platform::text::count_scalars(""), 0u);
    // Seven bytes, but three characters of one, two and four bytes.
    EXPECT_EQ(kestrova::platform::text::count_scalars("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(kestrova::platform::text::count_scalars("\xE2\x82"
                                                      "A"),
              2u);  // U+FFFD and A

    for (char32_t ws : {U'\t', U'\n', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                        U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        // The value is cast for the failure message because C++20 deletes the stream operator that
        // would print a char32_t to a narrow stream.
        EXPECT_TRUE(kestrova::platform::text::is_unicode_whitespace(ws))
            << static_cast<unsigned>(ws);
    }
    // Zero-width characters such as U+200B and U+FEFF, and U+180E, lack the White_Space property,
    // although they may look like blanks or nothing at all.
    for (char32_t no : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0'}) {
        EXPECT_FALSE(kestrova::platform::text::is_unicode_whitespace(no))
            << static_cast<unsigned>(no);
    }

    // Only the ends are trimmed: the blank before "llo" is inside the text and stays.
    EXPECT_EQ(kestrova::platform::text::trim_unicode("\xE3\x80\x80 \t h\xC3\xA9 llo\xC2\xA0\n"),
              "h\xC3\xA9 llo");
    EXPECT_EQ(kestrova::platform::text::trim_unicode(" \xE2\x80\xA8 "), "");
    EXPECT_EQ(kestrova::platform::text::trim_unicode("\xFF x"),
              "\xFF x");  // invalid bytes are not white space
}

TEST(Text, AppendUtf8) {
    std::string out;
    // One character for each encoded length, from one byte to four, appended to the same string.
    for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'})
        kestrova::platform::text::append_utf8(out, c);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    out.clear();
    kestrova::platform::text::append_utf8(out, 0xD800);
    EXPECT_EQ(out, R);
}

TEST(Text, NextScalarStepsLikeLossy) {
    // Decoding character by character and re-encoding gives what lossy() gives.
    for (const std::string& in : {std::string("h\xC3\xA9llo \xF0\x9F\x98\x80"),
                                  std::string("a\xFF"
                                              "b\xE2\x82"
                                              "A\xC0\xAF\xED\xA0\x80"),
                                  std::string("end\xF0\x9F\x98")}) {
        std::string out;
        std::size_t pos = 0;
        // The loop ends only if next_scalar() moves pos forward on each call, on invalid bytes
        // too.
        while (pos < in.size())
            kestrova::platform::text::append_utf8(out,
                                                  kestrova::platform::text::next_scalar(in, pos));
        // Landing exactly on the size shows that a character cut off at the end does not carry pos
        // beyond the text.
        EXPECT_EQ(pos, in.size()) << in;
        EXPECT_EQ(out, kestrova::platform::text::lossy(in)) << in;
    }
    // Starts in the middle of the string: the euro sign takes bytes 1 to 3, so pos ends at 4.
    std::size_t pos = 1;
    EXPECT_EQ(kestrova::platform::text::next_scalar("x\xE2\x82\xAC", pos), U'\u20AC');
    EXPECT_EQ(pos, 4u);
}

TEST(Text, CharacterProperties) {
    struct Case {
        char32_t c;
        bool alnum, upper;
    };
    for (const Case& c : {
             Case{U'a', true, false},
             Case{U'Z', true, true},
             Case{U'7', true, false},
             Case{U'-', false, false},
             Case{U'\u00C9', true, true},   // É
             Case{U'\u0436', true, false},  // ж
             Case{U'\u0663', true, false},  // Arabic-Indic three (Nd)
             Case{U'\u2167', true, true},   // Roman numeral eight (Nl, Uppercase)
             Case{U'\u00BD', true, false},  // one half (No)
             Case{U'\u3000', false, false},
         }) {
        EXPECT_EQ(kestrova::platform::text::is_alphanumeric(c.c), c.alnum)
            << static_cast<std::uint32_t>(c.c);
        EXPECT_EQ(kestrova::platform::text::is_uppercase(c.c), c.upper)
            << static_cast<std::uint32_t>(c.c);
    }
}

TEST(Text, AsciiIequalsFoldsAsciiLettersOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // In the row of neighbours, "@" and "`" differ only in bit 0x20, as do "[" and "{". Folding
    // case by masking that bit without a range check would make the two strings equal.
    for (const Case& c : {
             Case{"", "", true},
             Case{"Content-Length", "content-length", true},
             Case{"INF", "inf", true},
             Case{"nan", "NaN", true},
             Case{"inf", "infinity", false},
             Case{"a-b", "a_b", false},
             Case{"@[`{", "`{@[", false},  // neighbours of the letter ranges
             Case{"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // É is not folded
             Case{"\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
         }) {
        EXPECT_EQ(kestrova::platform::text::ascii_iequals(c.a, c.b), c.equal)
            << c.a << " / " << c.b;
        // The same pair with the arguments swapped, since the comparison must be symmetric.
        EXPECT_EQ(kestrova::platform::text::ascii_iequals(c.b, c.a), c.equal)
            << c.b << " / " << c.a;
    }
}

TEST(Text, AsciiLowerLowersAsciiLettersOnly) {
    EXPECT_EQ(kestrova::platform::text::ascii_lower(""), "");
    EXPECT_EQ(kestrova::platform::text::ascii_lower("Content-LENGTH 42"), "content-length 42");
    EXPECT_EQ(kestrova::platform::text::ascii_lower("@[`{AZ"),
              "@[`{az");  // neighbours of the letter range stay
    EXPECT_EQ(kestrova::platform::text::ascii_lower("\xC3\x89T\xC3\xA9"),
              "\xC3\x89t\xC3\xA9");  // É is not lowered
}

TEST(Text, DecodeFirstAndJoinWords) {
    EXPECT_EQ(kestrova::platform::text::decode_first(""),
              std::make_pair(char32_t{0}, std::size_t{0}));
    // The "!" shows that bytes after the first character are left out of the length.
    EXPECT_EQ(kestrova::platform::text::decode_first("\xE2\x82\xAC!"),
              std::make_pair(char32_t{0x20AC}, std::size_t{3}));
    // Malformed input gives length 0 here, where next_scalar() would give U+FFFD and move on.
    EXPECT_EQ(kestrova::platform::text::decode_first("\xC0\xAF"),
              std::make_pair(char32_t{0}, std::size_t{0}));
    EXPECT_EQ(kestrova::platform::text::decode_first("\xE2\x82"),
              std::make_pair(char32_t{0}, std::size_t{0}));
    EXPECT_EQ(kestrova::platform::text::join_words("  a\tb\xE2\x80\x83 c\n"),
              "a b c");                                                     // U+2003 em space
    EXPECT_EQ(kestrova::platform::text::join_words("x\xFF y"), "x\xFF y");  // invalid bytes kept
}

}  // namespace
