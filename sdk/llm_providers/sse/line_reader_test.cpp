/*
 * Feeds SseLineReader bodies cut in various ways and checks the payloads, remainder, overlong
 * state and memory that result. The rule table calls the static payload_of_line() directly; the
 * other tests run the whole path from feed() through decoding and cutting to next_payload(). Each
 * test builds its own readers, so no state passes between them. Payloads are taken out through one
 * helper that empties the queue, so a second call shows only what was queued since.
 */
#include "sdk/llm_providers/sse/line_reader.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> drain(kestrova::sdk::SseLineReader& r) {
    std::vector<std::string> out;
    while (auto p = r.next_payload()) out.push_back(*p);
    return out;
}

TEST(SseLineReader, LineRules) {
    struct Row {
        const char* line;
        const char* payload;  // nullptr: dropped
    };
    const Row rows[] = {
        {"data: {\"a\":1}", "{\"a\":1}"},
        {"data:{\"a\":1}", "{\"a\":1}"},  // the space after the colon is optional
        {"data:  x y", " x y"},           // only one space is part of the field syntax
        {"data: ", nullptr},              // trims to 5 bytes
        {"data:", nullptr},
        {"", nullptr},
        {": comment line", nullptr},
        {"event: delta", nullptr},
        {"event:delta", nullptr},
        {"id: 123456", nullptr},
        {"retry: 1000", nullptr},
        {"  data: [DONE]\t\r", "[DONE]"},
        {"\u3000data: x\u00a0", "x"},  // Unicode white space is trimmed too
        {"DATA: x", nullptr},
    };
    // Rows such as "id: 123456" are longer than 5 bytes, so it is the missing "data:" prefix that
    // drops them and not the length check.
    for (const Row& row : rows) {
        auto got = kestrova::sdk::SseLineReader::payload_of_line(row.line);
        if (row.payload) {
            // ASSERT leaves the test here when there is no payload, so the next line never
            // dereferences an empty optional.
            ASSERT_TRUE(got.has_value()) << row.line;
            EXPECT_EQ(*got, row.payload) << row.line;
        } else {
            // The message is built only when the expectation fails, which is when got holds a
            // value, so *got is not read while empty.
            EXPECT_FALSE(got.has_value()) << row.line << " gave " << *got;
        }
    }
}

TEST(SseLineReader, CrlfAndLfGiveTheSamePayloads) {
    kestrova::sdk::SseLineReader lf, crlf;
    lf.feed("data: a1\n\ndata: b2\n\n");
    // The blank lines hold just "\r" here, which trims to nothing and is dropped like an empty
    // line.
    crlf.feed("data: a1\r\n\r\ndata: b2\r\n\r\n");
    EXPECT_EQ(drain(lf), (std::vector<std::string>{"a1", "b2"}));
    EXPECT_EQ(drain(crlf), (std::vector<std::string>{"a1", "b2"}));
}

TEST(SseLineReader, MultiByteCharacterSplitAtEveryBytePositionComesOutWhole) {
    const std::string body = "data: {\"t\":\"aé漢🙂z\"}\n\ndata: [DONE]\n";
    // cut1 visits every byte offset, so each multi-byte character is split at each inner byte.
    // Cuts at 0, at the end or at the same place also feed empty chunks, which must change
    // nothing.
    for (std::size_t cut1 = 0; cut1 <= body.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= body.size(); cut2 += 3) {
            kestrova::sdk::SseLineReader r;
            r.feed(std::string_view(body).substr(0, cut1));
            r.feed(std::string_view(body).substr(cut1, cut2 - cut1));
            r.feed(std::string_view(body).substr(cut2));
            EXPECT_EQ(drain(r), (std::vector<std::string>{"{\"t\":\"aé漢🙂z\"}", "[DONE]"}))
                << cut1 << "," << cut2;
        }
    }
}

TEST(SseLineReader, InvalidBytesBecomeReplacementCharacters) {
    kestrova::sdk::SseLineReader r;
    r.feed("data: a\xff");
    r.feed("b\xe6\x97\n");  // a truncated three-byte sequence followed by the line end
    // The lone \xff and the two-byte fragment each give one U+FFFD, and the line feed after the
    // fragment still ends the line.
    EXPECT_EQ(drain(r), std::vector<std::string>{"a\uFFFDb\uFFFD"});
}

TEST(SseLineReader, KeepsOnlyTheUnfinishedLine) {
    kestrova::sdk::SseLineReader r;
    std::string big(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) r.feed("data: " + std::to_string(i) + big.substr(0, 1000) + "\n");
    r.feed("data: tail-without-end");
    EXPECT_EQ(drain(r).size(), 50u);
    EXPECT_EQ(r.remainder(), "data: tail-without-end");
    // Finishing flushes the decoder but adds no line feed, so the tail is not queued.
    r.finish();
    EXPECT_EQ(drain(r).size(), 0u) << "an unterminated line is never a payload";
}

TEST(SseLineReader, OneMegabyteLineIsOnePayload) {
    kestrova::sdk::SseLineReader r;
    std::string payload(1 << 20, 'q');
    std::string line = "data: " + payload + "\n";
    // The line is 6 + 1048576 + 1 = 1048583 bytes, so it takes 257 feeds, and only the last, of 7
    // bytes, brings the line feed.
    for (std::size_t i = 0; i < line.size(); i += 4096)
        r.feed(std::string_view(line).substr(i, 4096));
    auto got = drain(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], payload);
}

// One line may hold at most the limit; one byte more makes the reader give up, however the
// line arrives, and nothing after that is read.
TEST(SseLineReader, LineBeyondTheLimitEndsReading) {
    constexpr std::size_t kLimit = 1000;
    struct Row {
        const char* name;
        std::size_t line_size;  // bytes before the line feed, "data: " included
        bool line_feed;
        std::size_t chunk;  // bytes per feed
        bool overlong;
    };
    // The overlong rows reach different checks. In pieces of 7, append() refuses the text before
    // storing it: with 996 bytes pending, 5 more exceed the 4 still allowed. In one chunk, the
    // ended line is caught in drain_lines() and the unended one by the check after it.
    const Row rows[] = {
        {"at the limit, ended", kLimit, true, 7, false},
        {"at the limit, unended", kLimit, false, 7, false},
        {"one past, in pieces", kLimit + 1, false, 7, true},
        {"one past, ended, in pieces", kLimit + 1, true, 7, true},
        {"one past, ended, one chunk", kLimit + 1, true, 5000, true},
        {"one past, unended, one chunk", kLimit + 1, false, 5000, true},
    };
    for (const Row& row : rows) {
        kestrova::sdk::SseLineReader r(kLimit);
        const std::string body = "data: first\n" +
                                 ("data: " + std::string(row.line_size - 6, 'x')) +
                                 (row.line_feed ? "\ndata: after\n" : "");
        for (std::size_t i = 0; i < body.size(); i += row.chunk)
            r.feed(std::string_view(body).substr(i, row.chunk));
        r.finish();
        EXPECT_EQ(r.overlong(), row.overlong) << row.name;
        auto got = drain(r);
        ASSERT_FALSE(got.empty()) << row.name;
        EXPECT_EQ(got.front(), "first") << row.name;
        if (row.overlong) {
            EXPECT_EQ(got.size(), 1u) << row.name << ": nothing of or after the long line is read";
            EXPECT_EQ(r.remainder(), "") << row.name;
        } else if (row.line_feed) {
            // The three are "first", the line of exactly 1000 bytes and "after".
            EXPECT_EQ(got.size(), 3u) << row.name;
        }
    }
}

// A line without end costs the reader about the limit, not the line's length, and nothing once
// it has given up.
TEST(SseLineReader, MemoryForALineWithoutEndStaysNearTheLimit) {
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    constexpr std::size_t kChunk = 16 * 1024;
    kestrova::sdk::SseLineReader r(kLimit);
    const std::string piece(kChunk, 'y');
    r.feed("data: ");
    std::size_t peak = 0;
    // The loop stops early: after "data: " and 63 pieces 1032198 bytes are pending, which leaves
    // room for 16378, so the 64th piece of 16384 makes the reader give up.
    for (int i = 0; i < 512 && !r.overlong(); ++i) {  // up to 8 MiB
        r.feed(piece);
        peak = std::max(peak, r.bytes_held());
    }
    EXPECT_TRUE(r.overlong());
    // Growth asks for at most the limit plus one chunk; the second chunk is slack for how the
    // string rounds its capacity.
    EXPECT_LE(peak, kLimit + 2 * kChunk);
    // The bound is not zero because an empty string may still report a small built-in capacity.
    EXPECT_LT(r.bytes_held(), 64u) << "what it held is released";
}

}  // namespace
