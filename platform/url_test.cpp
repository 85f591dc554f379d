/*
 * Checks the encoders and percent_decode() against exact strings, and parse() on complete URLs and
 * on texts it must refuse. Encoding and decoding are also run one after the other to show that no
 * byte is lost.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace {

TEST(Url, EncodesOnePathSegment) {
    struct Case {
        std::string in, out;
    };
    // Escaping is per byte, so the two-byte "é" gives two escapes. The row with a NUL passes its
    // length, or the string would end after "a".
    for (const Case& c :
         {Case{"task-1_a.b~", "task-1_a.b~"}, Case{"a/b", "a%2Fb"}, Case{"..", "%2E%2E"},
          Case{".", "%2E"}, Case{"...", "%2E%2E%2E"}, Case{"..a", "..a"},
          Case{"a b?#%", "a%20b%3F%23%25"}, Case{"\xC3\xA9", "%C3%A9"},
          Case{std::string("a\0b", 3), "a%00b"}, Case{"", ""}}) {
        EXPECT_EQ(kestrova::platform::url::encode_path_segment(c.in), c.out) << c.in;
    }
}

TEST(Url, EncodesQueryValuesAndDecodes) {
    EXPECT_EQ(kestrova::platform::url::encode_query_value("a b&c=d+e/.."),
              "a%20b%26c%3Dd%2Be%2F..");
    EXPECT_EQ(kestrova::platform::url::percent_decode("a%20b%2fc%C3%A9"), "a b/c\xC3\xA9");
    EXPECT_EQ(kestrova::platform::url::percent_decode("100%"), "100%");
    // Neither "%" has two hex digits after it: "zz" are not hex and "%4" ends too early.
    EXPECT_EQ(kestrova::platform::url::percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(kestrova::platform::url::percent_decode("a+b"), "a+b");
    // Includes a byte that is not valid UTF-8, a control character and a bare "%", which must all
    // survive the round trip.
    for (std::string s : {"x y/z..", "\xFF\x01%"}) {
        EXPECT_EQ(
            kestrova::platform::url::percent_decode(kestrova::platform::url::encode_query_value(s)),
            s);
    }
}

TEST(Url, ParsesAbsoluteUrls) {
    auto u =
        kestrova::platform::url::parse("HTTPS://User:pw@Example.COM:8443/v1/chat?x=1&y=2#frag");
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->scheme, "https");
    // The userinfo keeps its capitals, while scheme and host are lowered.
    EXPECT_EQ(u->userinfo, "User:pw");
    EXPECT_EQ(u->host, "example.com");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/v1/chat");
    EXPECT_EQ(u->query, "x=1&y=2");
    EXPECT_EQ(u->fragment, "frag");

    auto v6 = kestrova::platform::url::parse("http://[::1]:9000");
    ASSERT_TRUE(v6.has_value()) << v6.error();
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port_or_default(), 9000);
    EXPECT_EQ(v6->path, "");

    auto plain = kestrova::platform::url::parse("https://api.example.org");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->port.has_value());
    EXPECT_EQ(plain->port_or_default(), 443);
}

TEST(Url, RefusesMalformedUrls) {
    for (const char* bad : {"", "example.com/x", "/v1", "://x", "1http://x", "http://",
                            "http://:80", "http://host:99999", "http://host:8a", "http://[::1",
                            "http://ho st/", "http://host/a b", "http://a%2f/"}) {
        EXPECT_FALSE(kestrova::platform::url::parse(bad).has_value()) << bad;
    }
}

}  // namespace

TEST(Url, FormEncodingKeepsOrderAndWritesSpaceAsPlus) {
    EXPECT_EQ(kestrova::platform::url::encode_form({}), "");
    EXPECT_EQ(kestrova::platform::url::encode_form({{"after_seq", "-1"}, {"limit", "2000"}}),
              "after_seq=-1&limit=2000");
    // "b" stays before "a", so the pairs are not sorted; "~" is escaped here, unlike in a path
    // segment or query value.
    EXPECT_EQ(kestrova::platform::url::encode_form({{"b", "x y"}, {"a", "*-._~+/&=\xC3\xA9"}}),
              "b=x+y&a=*-._%7E%2B%2F%26%3D%C3%A9");
    EXPECT_EQ(kestrova::platform::url::encode_form({{"k", ""}}), "k=");
}
