/*
 * Checks the tag splitter, the format switch around it and the block events, each by feeding small
 * inputs and comparing the complete output. The expected fragments depend on the hold-back: 8
 * bytes inside reasoning and 7 outside, the lengths of the closing and opening tags. Most splitter
 * cases therefore end with flush, which shows what was still held.
 */
#include "sdk/llm_providers/stream_parser.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrova::sdk;
using Json = nlohmann::json;

Fragment R(std::string t) {
    return {std::move(t), kestrova::llm::StreamType::Reasoning};
}
Fragment T(std::string t) {
    return {std::move(t), kestrova::llm::StreamType::Text};
}
using Frags = std::vector<Fragment>;

TEST(ThinkTagParser, ClosingTagThenAnswerHoldsBackSevenBytes) {
    ThinkTagParser p;
    // After the tag, "Hello world" has 11 bytes; 7 are held, so 4 come out.
    EXPECT_EQ(p.feed("abc</think>Hello world"), (Frags{R("abc"), T("Hell")}));
    EXPECT_EQ(p.flush(), T("o world"));
}

TEST(ThinkTagParser, OpeningTagSplitOverTwoDeltas) {
    ThinkTagParser p;
    EXPECT_EQ(p.feed("<th"), Frags{});
    EXPECT_EQ(p.feed("ink>x"), Frags{});
    EXPECT_EQ(p.flush(), R("x"));
}

TEST(ThinkTagParser, ClosingTagSplitOverTwoDeltas) {
    ThinkTagParser p;
    EXPECT_EQ(p.feed("</thi"), Frags{});
    // Nothing stands before the completed tag, so no empty fragment appears, and the 6 bytes of
    // "answer" fit within the 7 held.
    EXPECT_EQ(p.feed("nk>answer"), Frags{});
    EXPECT_FALSE(p.inside());
    EXPECT_EQ(p.flush(), T("answer"));
}

TEST(ThinkTagParser, TenCharactersInsideGiveTwoAndHoldEight) {
    ThinkTagParser p;
    EXPECT_EQ(p.feed("0123456789"), (Frags{R("01")}));
    EXPECT_EQ(p.flush(), R("23456789"));
}

TEST(ThinkTagParser, ClosingTagOutsideIsPlainTextAndRepeatedOpenEndsNothing) {
    ThinkTagParser p;
    EXPECT_EQ(p.feed("a</think>b"), (Frags{R("a")}));
    // The held "b" joins the new text to make 14 bytes. Outside, the closing tag is not matched,
    // so the plain cut at 14 - 7 = 7 goes right through it.
    EXPECT_EQ(p.feed(" x </think> y"), (Frags{T("b x </t")}));
    EXPECT_EQ(p.flush(), T("hink> y"));

    ThinkTagParser q;
    // The parser starts inside, so the opening tag only splits the reasoning in two; the closing
    // tag then switches to text.
    EXPECT_EQ(q.feed("r1<think>r2</think>t"), (Frags{R("r1"), R("r2")}));
    EXPECT_EQ(q.flush(), T("t"));
}

TEST(ThinkTagParser, HeldBackTailNeverCutsACharacter) {
    ThinkTagParser p;
    // Inside, eight bytes are held; the cut would fall inside the three-byte 漢, so it moves before
    // it.
    auto out = p.feed("ab漢1234567");
    // The buffer has 2 + 3 + 7 = 12 bytes, so the first cut is 12 - 8 = 4, in the middle of the
    // character at bytes 2 to 4. It moves back to 2.
    EXPECT_EQ(out, (Frags{R("ab")}));
    EXPECT_EQ(p.flush(), R("漢1234567"));
}

TEST(ReasoningParser, SeparateFieldMode) {
    struct Row {
        const char* delta;
        Frags fragments;
    };
    const Row rows[] = {
        {R"({"reasoning_content":"","reasoning":"r","content":"c"})",
         {T("c")}},  // empty reasoning_content wins
        {R"({"reasoning":"r","content":"c"})", {R("r"), T("c")}},
        {R"({"reasoning_content":"rc"})", {R("rc")}},
        {R"({"reasoning_content":5,"reasoning":"r"})", {R("r")}},  // wrong type counts as missing
        {R"({"content":""})", {}},
        {R"(null)", {}},
    };
    for (const Row& row : rows) {
        ReasoningParser p(kestrova::llm::ReasoningFormat::ReasoningContent);
        EXPECT_EQ(p.process_delta(Json::parse(row.delta)), row.fragments) << row.delta;
        // This format emits everything at once, so no tail is left after any row.
        EXPECT_EQ(p.flush(), std::nullopt);
    }
}

TEST(ReasoningParser, PlainModeIgnoresReasoningAndTagModeIgnoresFields) {
    ReasoningParser plain(kestrova::llm::ReasoningFormat::None);
    EXPECT_EQ(plain.process_delta(Json::parse(R"({"reasoning_content":"x"})")), Frags{});
    EXPECT_EQ(plain.process_delta(Json::parse(R"({"content":"<think>y"})")), Frags{T("<think>y")});

    ReasoningParser tags(kestrova::llm::ReasoningFormat::ThinkTags);
    EXPECT_EQ(tags.process_delta(Json::parse(R"({"reasoning_content":"x","content":""})")),
              Frags{});
    // The tag parser starts inside: 11 bytes less 8 held leaves 3.
    EXPECT_EQ(tags.process_delta(Json::parse(R"({"content":"hello world"})")), (Frags{R("hel")}));
    EXPECT_EQ(tags.flush(), R("lo world"));
}

struct Collect : EventSink {
    std::vector<kestrova::llm::StreamEvent> seen;
    void send(kestrova::llm::StreamEvent e) override { seen.push_back(std::move(e)); }
};

TEST(StreamLifecycle, OpensSwitchesAndClosesBlocks) {
    Collect sink;
    StreamLifecycle life;
    life.ensure_started(sink, kestrova::llm::StreamType::Reasoning);
    // Repeating the open kind must add no event; the expected list has a single reasoning start.
    life.ensure_started(sink, kestrova::llm::StreamType::Reasoning);
    life.ensure_started(sink, kestrova::llm::StreamType::Text);
    life.finish(sink, std::nullopt, "m");
    std::vector<kestrova::llm::StreamEvent> want{
        kestrova::llm::StreamEvent::BlockStart{kestrova::llm::StreamType::Reasoning},
        kestrova::llm::StreamEvent::BlockEnd{kestrova::llm::StreamType::Reasoning},
        kestrova::llm::StreamEvent::BlockStart{kestrova::llm::StreamType::Text},
        kestrova::llm::StreamEvent::BlockEnd{kestrova::llm::StreamType::Text},
        kestrova::llm::StreamEvent::Done{std::nullopt, "m"}};
    EXPECT_EQ(sink.seen, want);
    Collect empty;
    StreamLifecycle idle;
    idle.finish(empty, std::nullopt, "m");
    EXPECT_EQ(empty.seen, (std::vector<kestrova::llm::StreamEvent>{
                              kestrova::llm::StreamEvent::Done{std::nullopt, "m"}}));
}

}  // namespace
