/*
 * Pins down the word rules that the stored index and its queries share: where words split, how
 * they are lower-cased, which are dropped, and how raw values and escaped text pass through the
 * same tokenizer.
 */
#include "core/search_tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::core {
namespace {

using V = std::vector<std::string>;

TEST(TokenizeWords, Table) {
    struct Case {
        std::string text;
        V want;
    };
    const std::string w40(40, 'a');
    const std::string w41(41, 'b');
    // An invalid UTF-8 byte separates words like punctuation does. Its literal is written in two
    // pieces because the b after \xff would otherwise be read as another hex digit. Lower-casing İ
    // gives two characters, three bytes in all.
    const Case cases[] = {
        {"foo_bar", {"foo", "bar"}},
        {"FooBar fooBAR", {"foobar", "foobar"}},
        {"abc123def 42", {"abc123def", "42"}},
        {"fn main() { let x = a.b::<T>(); }", {"fn", "main", "let", "x", "a", "b", "t"}},
        {w40 + " " + w41 + " end", {w40, "end"}},
        {"ÜBER Straße ÉCOLE", {"über", "straße", "école"}},
        {"Σίσυφος", {"σίσυφος"}},
        {"İstanbul", {"i\xCC\x87stanbul"}},
        {"проект_2", {"проект", "2"}},
        {"a\xff"
         "b",
         {"a", "b"}},
        {"", {}},
        {"--- ***", {}},
        {"x²", {"x²"}},
    };
    for (const auto& c : cases) EXPECT_EQ(words_of(c.text), c.want) << c.text;
}

TEST(TokenizeWords, LengthLimitCountsBytesBeforeLowerCasing) {
    // 20 two-byte letters = 40 bytes: kept. 21 = 42 bytes: dropped.
    std::string twenty, twentyone;
    for (int i = 0; i < 20; ++i) twenty += "Ä";
    twentyone = twenty + "Ä";
    EXPECT_EQ(words_of(twenty).size(), 1u);
    EXPECT_TRUE(words_of(twentyone).empty());
}

TEST(TokenizeWords, OffsetsPointIntoTheOriginal) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    tokenize_words("  Foo-bar", [&](std::string_view, std::size_t b, std::size_t e) {
        spans.emplace_back(b, e);
    });
    // Ranges are half-open: after two spaces Foo takes bytes 2 to 4, the hyphen is byte 5 and bar
    // takes 6 to 8.
    EXPECT_EQ(spans, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 5}, {6, 9}}));
}

TEST(RawAndTextEncoding, WholeValueIsOneTermAndTextRoundTrips) {
    // Spaces, slashes and capitals survive, since a raw value is matched whole.
    EXPECT_EQ(words_of(encode_raw("/w/src/Main File.rs")), (V{"/w/src/Main File.rs"}));
    EXPECT_TRUE(words_of(encode_raw("")).empty());
    for (const std::string& s : {std::string("plain"), std::string("\x01raw-looking"),
                                 std::string("\x02x"), std::string()}) {
        EXPECT_EQ(decode_text(encode_text(s)), s);
    }
    // Text that starts like a raw value is still split into words.
    EXPECT_EQ(words_of(encode_text("\x01Hello world")), (V{"hello", "world"}));
}

}  // namespace
}  // namespace kestrova::core
