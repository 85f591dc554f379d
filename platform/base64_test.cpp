/*
 * Checks that base64 encoding and decoding undo each other, and that malformed text decodes to no
 * value.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string plain, encoded;
    };
    // The explicit length 3 keeps the NUL byte; FB FF 00 splits into 62, 63, 60, 0, so both + and
    // / appear.
    for (const Case& c :
         {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
          Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"},
          Case{std::string("\xFB\xFF\x00", 3), "+/8A"}}) {
        EXPECT_EQ(kestrova::platform::base64::encode(c.plain), c.encoded);
        auto d = kestrova::platform::base64::decode(c.encoded);
        ASSERT_TRUE(d.has_value()) << c.encoded;
        EXPECT_EQ(*d, c.plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(
        kestrova::platform::base64::decode(kestrova::platform::base64::encode(all)).value_or(""),
        all);
}

TEST(Base64, RefusesMalformedInput) {
    // Zh== and Zm9= are well padded but leave nonzero bits past the last whole byte: h is 33, its
    // low four bits 0001.
    for (const char* bad :
         {"Zg", "Zg=", "Zm9v!", "Zm9-", "Zh==", "Zm9=", "=Zg=", "Zg==Zg==", "Z===", "Zm 9v"}) {
        EXPECT_FALSE(kestrova::platform::base64::decode(bad).has_value()) << bad;
    }
}

}  // namespace
