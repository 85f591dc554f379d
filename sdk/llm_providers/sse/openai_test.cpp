/*
 * Feeds reply bodies to the stream processor in memory and compares the events, collected as text,
 * and the final outcome with what is expected. The shared wire-shape rows are used twice: cut at
 * several chunk sizes with the default readers, and whole with the value-tree reader alone. Other
 * tests pin how a reply ends, whether by a read failure, by the done marker or by an overlong
 * line, and that both readers agree on odd payloads. The log tests move the process into a scratch
 * directory, run a reply there and read the written file back.
 */
#include "sdk/llm_providers/sse/openai.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sdk/llm_providers/sse/wire_shapes_test_rows.h"

namespace {

using namespace kestrova::sdk;

// Keeps each event as its describe() text, so a whole reply compares as one vector of strings and
// a mismatch prints readably.
struct Collect : kestrova::sdk::EventSink {
    std::vector<std::string> seen;
    void send(kestrova::llm::StreamEvent e) override { seen.push_back(kestrova::llm::describe(e)); }
};

// The pieces are views into `body`, which must outlive them. The last one may be shorter: 7 bytes
// at size 3 give 3, 3 and 1. An empty body gives no chunks at all. `size` must be above 0, or `i`
// would not advance.
std::vector<std::string_view> cut(std::string_view body, std::size_t size) {
    std::vector<std::string_view> chunks;
    for (std::size_t i = 0; i < body.size(); i += size) chunks.push_back(body.substr(i, size));
    return chunks;
}

// Folds success and error text into one string, in the same form as the `result` of a wire-shape
// row.
std::string outcome(const kestrova::sdk::Result& r) {
    return r ? "ok" : r.error().to_string();
}

TEST(ProcessOpenAiSse, EveryWireShapeGivesItsEventsAtEveryChunkSize) {
    for (const auto& row : kestrova::sdk::wire_shapes()) {
        // body.size() + 1 delivers the body in one piece and keeps the step above zero even for an
        // empty body. The small sizes split field names, escapes, CRLF pairs and multi-byte
        // characters between chunks; size 1 breaks at every possible place.
        for (std::size_t size : {row.body.size() + 1, std::size_t{1}, std::size_t{2},
                                 std::size_t{5}, std::size_t{13}, std::size_t{64}}) {
            Collect sink;
            auto chunks = cut(row.body, size);
            auto result = kestrova::sdk::process_openai_sse(chunks, sink, "m", row.format);
            EXPECT_EQ(sink.seen, row.events) << row.name << " cut every " << size << " bytes";
            EXPECT_EQ(outcome(result), row.result) << row.name << " cut every " << size << " bytes";
        }
    }
}

TEST(ProcessOpenAiSse, ReadFailureEndsWithOneErrorAndNoDone) {
    Collect sink;
    kestrova::sdk::OpenAiSseProcessor p(sink, "m", kestrova::llm::ReasoningFormat::None, nullptr);
    p.on_chunk(kestrova::sdk::sse({R"({"choices":[{"delta":{"content":"a"}}]})"}));
    // No line feed ends this chunk, so its payload is still incomplete when the read fails and the
    // tool call must not appear among the events.
    p.on_chunk(
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"name":"f"}}]}}]})");
    auto r = p.on_read_error("Transferred a partial file");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kestrova::llm::LlmError::Kind::Http);
    // The open text block gets no BlockEnd: after a failure the Error event is the last one.
    EXPECT_EQ(sink.seen, (std::vector<std::string>{
                             "BlockStart(Text)", R"(Delta(Text, "a"))",
                             R"(Error("HTTP request failed: Transferred a partial file"))"}));
    // Anything after the end changes nothing.
    EXPECT_FALSE(p.on_chunk("data: [DONE]\n"));
    // Ending the body afterwards must still report the failure, not turn it into a success.
    EXPECT_FALSE(p.on_end().has_value());
    EXPECT_EQ(sink.seen.size(), 3u);
}

TEST(ProcessOpenAiSse, StopsAskingForBytesAtDone) {
    Collect sink;
    kestrova::sdk::OpenAiSseProcessor p(sink, "m", kestrova::llm::ReasoningFormat::None, nullptr);
    // A chunk without choices gives no event but leaves the reply open, so more bytes are wanted.
    EXPECT_TRUE(p.on_chunk("data: {}\n"));
    // The late content arrives in the same bytes as the marker, so refusing further chunks is not
    // enough: what follows the marker within this chunk has to be dropped too.
    EXPECT_FALSE(
        p.on_chunk("data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n"));
    EXPECT_TRUE(p.ended());
    EXPECT_EQ(sink.seen, std::vector<std::string>{R"(Done(none, "m"))"});
}

// The fast reader takes the common chunks; the value-tree reader is the reference. Both must
// give the same events for every chunk, including the odd ones.
// A body whose line never ends is read up to the line limit and no further: the reply ends with
// one Error event and an Http error that says why, after the events of the lines before it.
TEST(ProcessOpenAiSse, LineLongerThanTheLimitEndsTheReply) {
    Collect sink;
    kestrova::sdk::OpenAiSseProcessor p(sink, "m", kestrova::llm::ReasoningFormat::None, nullptr);
    ASSERT_TRUE(p.on_chunk(kestrova::sdk::sse({R"({"choices":[{"delta":{"content":"a"}}]})"})));
    // Opens a line that is never completed: the pieces fed below hold no line feed, so they all
    // add to this one line.
    ASSERT_TRUE(p.on_chunk("data: {\"choices\":[{\"delta\":{\"content\":\""));
    const std::string piece(std::size_t{1} << 20, 'z');
    std::size_t fed = 0;
    bool reading = true;
    // The bound of 65 MiB only stops the loop if the processor keeps accepting bytes; the checks
    // below then fail instead of the test running on.
    while (reading && fed <= (std::size_t{65} << 20)) {
        reading = p.on_chunk(piece);
        fed += piece.size();
    }
    EXPECT_FALSE(reading);
    // After 63 pieces of 1 MiB the line, with its short opening, is still under the limit. The
    // 64th piece brings it to 64 MiB plus the opening, which is over, so that call returns false
    // with `fed` at exactly 64 MiB.
    EXPECT_EQ(fed, std::size_t{64} << 20) << "stops at the first byte past 64 MiB";
    ASSERT_TRUE(p.result().has_value());
    ASSERT_FALSE(p.result()->has_value());
    const auto& error = p.result()->error();
    EXPECT_EQ(error.kind, kestrova::llm::LlmError::Kind::Http);
    EXPECT_EQ(error.to_string(),
              "HTTP request failed: a line of the event stream is longer than 64 MiB");
    EXPECT_EQ(
        sink.seen,
        (std::vector<std::string>{
            "BlockStart(Text)", R"(Delta(Text, "a"))",
            R"(Error("HTTP request failed: a line of the event stream is longer than 64 MiB"))"}));
    EXPECT_FALSE(p.on_end().has_value());
    EXPECT_EQ(sink.seen.size(), 3u);
}

TEST(ProcessOpenAiSse, FastReaderAndTreeReaderAgree) {
    // The nesting sits in a member that gives no event, behind ordinary content, so the readers
    // must agree on whether that content still counts.
    std::string deep = R"({"choices":[{"delta":{"content":"deep"}}],"x":)" +
                       std::string(3000, '[') + std::string(3000, ']') + "}";
    // Beyond the JSON readers' depth limit: skipped like text that is not JSON, never copied.
    std::string deep_usage = R"({"usage":)";
    // Together with the outer object this opens 100001 braces, hence the same number of closing
    // ones.
    for (int i = 0; i < 100000; ++i) deep_usage += R"({"a":)";
    deep_usage += "1" + std::string(100001, '}');
    // These are places where a streaming reader and a value tree could easily differ: duplicate
    // keys, indexes that are huge, negative, fractional or strings, members of the wrong type, a
    // lone surrogate, text after the object, and top-level values that are not objects. Only
    // agreement is checked, so a new payload needs no expected events.
    std::vector<std::string> payloads = {
        R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
        R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":99999999999999999999999,"id":"a","function":{"name":"f"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"n","function":{"name":"g","arguments":"1"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"id":"m","function":{"name":"h","name":"i"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":"2","id":7,"function":{"arguments":{"a":1}}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[3,null,{"index":18446744073709551615,"id":"u"}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":{}}}]})",
        R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r","content":5}}]})",
        R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude42\n\"q\""}}]})",
        R"({"choices":[{"delta":{"content":"lone \ud800"}}]})",
        R"({"choices":{"0":{"delta":{"content":"not a list"}}}})",
        R"({"choices":[null,{"delta":{"content":"second"}}]})",
        R"({"choices":[{"delta":"text"}]})",
        R"({"usage":[1,2]})",
        R"({"usage":{"prompt_tokens":1e2,"completion_tokens":3}})",
        R"({"error":"just a string","choices":[{"delta":{"content":"still text"}}]})",
        R"({"error":{"message":5,"b":[1],"a":null}})",
        R"({"object":"error","message":"gone"})",
        R"({"object":"error","message":"x","object":"chunk"})",
        R"({"choices":[{"delta":{"content":"tail"}}]} trailing)",
        R"(123)",
        R"([])",
        R"("s")",
        R"({"a":1,})",
        deep,
        deep_usage,
    };
    for (kestrova::llm::ReasoningFormat format :
         {kestrova::llm::ReasoningFormat::None, kestrova::llm::ReasoningFormat::ReasoningContent,
          kestrova::llm::ReasoningFormat::ThinkTags}) {
        for (const std::string& payload : payloads) {
            // Ordinary content follows each payload to show whether the reply carried on after it.
            // Where the payload ends the reply with an error, "end" must be absent from both event
            // lists.
            std::string body =
                "data: " + payload +
                "\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"end\"}}]}\n\ndata: [DONE]\n\n";
            Collect fast, tree;
            kestrova::sdk::OpenAiSseProcessor a(fast, "m", format, nullptr);
            kestrova::sdk::OpenAiSseProcessor b(tree, "m", format, nullptr);
            // Switched before the first chunk, so that no payload of `b` goes through the fast
            // reader.
            b.use_tree_reader_only();
            a.on_chunk(body);
            b.on_chunk(body);
            EXPECT_EQ(outcome(a.on_end()), outcome(b.on_end())) << payload;
            EXPECT_EQ(fast.seen, tree.seen) << payload;
        }
    }
    // Agreement would also hold if both readers made the same mistake, so the tree reader is
    // checked against the fixed events of the rows as well.
    for (const auto& row : kestrova::sdk::wire_shapes()) {
        Collect tree;
        kestrova::sdk::OpenAiSseProcessor b(tree, "m", row.format, nullptr);
        b.use_tree_reader_only();
        b.on_chunk(row.body);
        EXPECT_EQ(outcome(b.on_end()), row.result) << row.name;
        EXPECT_EQ(tree.seen, row.events) << row.name;
    }
}

// Gives each test an empty current directory, because the logger's default folder, data/logs, is
// relative to it. The current directory and the environment belong to the whole process, so these
// tests cannot share a process with others running at the same time.
class RawLog : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kestrova-sse-log-" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left, since the tests count
        // the files they find.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, so the process does not stay in one that is
        // gone.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
        ::unsetenv("KESTROVA_SSE_LOG");
    }
    std::filesystem::path dir_, old_;
};

TEST_F(RawLog, OffWhenTheVariableIsUnset) {
    ::unsetenv("KESTROVA_SSE_LOG");
    EXPECT_EQ(kestrova::sdk::create_sse_logger("m", kestrova::llm::ReasoningFormat::None), nullptr);
    // While logging is off, not even the folder may be created.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

TEST_F(RawLog, EmptyValueSwitchesItOnAndEveryPayloadIsWritten) {
    ::setenv("KESTROVA_SSE_LOG", "", 1);
    Collect sink;
    std::string body = kestrova::sdk::sse({R"({"choices":[{"delta":{"content":"a"}}]})", "[DONE]"});
    std::vector<std::string_view> chunks{body};
    auto log =
        kestrova::sdk::create_sse_logger("vendor/model", kestrova::llm::ReasoningFormat::ThinkTags);
    ASSERT_NE(log, nullptr);
    // The log is passed by value and is destroyed by the end of this statement, so nothing is
    // still writing to the file when it is read back below.
    ASSERT_TRUE(kestrova::sdk::process_openai_sse(
        chunks, sink, "vendor/model", kestrova::llm::ReasoningFormat::ThinkTags, std::move(log)));

    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "data" / "logs"))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The slash in the model name becomes an underscore; kept as it is, it would be taken as a
    // directory separator.
    EXPECT_TRUE(name.starts_with("sse_raw_vendor_model_")) << name;
    EXPECT_TRUE(name.ends_with(".log")) << name;
    // The time differs from run to run, so only its width is checked, against a sample name of the
    // same form.
    EXPECT_EQ(name.size(), std::string("sse_raw_vendor_model_20260101_000000.log").size()) << name;

    std::ifstream in(files[0]);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Four header lines, then one line per payload: the blank lines that separate events in the
    // body are not copied.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "# Model: vendor/model");
    EXPECT_EQ(lines[1], "# Reasoning format: ThinkTags");
    EXPECT_TRUE(lines[2].starts_with("# Time: ") && lines[2].ends_with(" UTC")) << lines[2];
    EXPECT_EQ(lines[3], "---");
    EXPECT_EQ(lines[4], R"(data: {"choices":[{"delta":{"content":"a"}}]})");
    EXPECT_EQ(lines[5], "data: [DONE]");

    // The log can hold whole conversations: only its owner may read it.
    EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A directory also needs the execute bit to be entered, hence owner_all here but only read and
    // write for the file.
    EXPECT_EQ(
        std::filesystem::status(dir_ / "data" / "logs").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
}

// Only payloads that were read go into the log: a body whose last line "data: [DONE]" has no line
// feed is finished as at "[DONE]", but that unterminated line was never read as a payload.
TEST_F(RawLog, UnterminatedFinalDoneLineIsNotLogged) {
    const std::string first = R"({"choices":[{"delta":{"content":"a"}}]})";
    struct Row {
        const char* name;
        std::string body;
        std::vector<std::string> logged;
    };
    // The two bodies differ in a single final line feed, and so must the logs: one line against
    // two.
    const Row rows[] = {
        {"unterminated", "data: " + first + "\n\ndata: [DONE]", {"data: " + first}},
        {"terminated", "data: " + first + "\n\ndata: [DONE]\n", {"data: " + first, "data: [DONE]"}},
    };
    int n = 0;
    for (const Row& row : rows) {
        // File names carry the time only to the second, so both rows could get the same name. A
        // folder for each row keeps the count at exactly one file.
        const auto folder = dir_ / ("case" + std::to_string(n++));
        // The folder is given directly, so the environment variable plays no part here.
        auto log = kestrova::sdk::open_sse_log(folder, "m", kestrova::llm::ReasoningFormat::None,
                                               std::chrono::system_clock::now());
        ASSERT_NE(log, nullptr);
        Collect sink;
        std::vector<std::string_view> chunks{row.body};
        ASSERT_TRUE(kestrova::sdk::process_openai_sse(
            chunks, sink, "m", kestrova::llm::ReasoningFormat::None, std::move(log)));
        EXPECT_EQ(sink.seen.back(), R"(Done(none, "m"))") << row.name;

        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
        ASSERT_EQ(files.size(), 1u);
        std::ifstream in(files[0]);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        // The header holds a time that varies, so the comparison starts behind its closing line;
        // the 4 added below skips the three dashes and their line feed.
        const auto body_start = all.find("---\n");
        ASSERT_NE(body_start, std::string::npos);
        std::vector<std::string> lines;
        std::stringstream body(all.substr(body_start + 4));
        for (std::string line; std::getline(body, line);) lines.push_back(line);
        EXPECT_EQ(lines, row.logged) << row.name;
        // getline() gives the same lines with or without a final line feed, so the ending is
        // checked on the raw text.
        EXPECT_TRUE(all.ends_with("\n")) << row.name;
    }
}

TEST(RawLogNames, ModelSlashAndNulBecomeUnderscoresAndTimeIsUtc) {
    using namespace std::chrono;
    sys_time<nanoseconds> t = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
    // The explicit length of 5 keeps the NUL and the "c" behind it; built from the bare literal,
    // the string would end at "b".
    EXPECT_EQ(kestrova::sdk::log_file_name(std::string("a/b\0c", 5), t),
              "sse_raw_a_b_c_20260304_050607.log");
    // The cast brings the time to the system clock's own resolution. The 5 nanosecond case relies
    // on that being nanoseconds, as a coarser clock would cut it to zero.
    auto at = [&](nanoseconds extra) { return time_point_cast<system_clock::duration>(t + extra); };
    // The fraction is left out when zero and otherwise has 3, 6 or 9 digits, the fewest of these
    // that lose nothing: 250 ms gives .250 and 1 microsecond gives .000001.
    EXPECT_EQ(kestrova::sdk::header_time(at(nanoseconds{0})), "2026-03-04 05:06:07 UTC");
    EXPECT_EQ(kestrova::sdk::header_time(at(milliseconds{250})), "2026-03-04 05:06:07.250 UTC");
    EXPECT_EQ(kestrova::sdk::header_time(at(microseconds{1})), "2026-03-04 05:06:07.000001 UTC");
    EXPECT_EQ(kestrova::sdk::header_time(at(nanoseconds{5})), "2026-03-04 05:06:07.000000005 UTC");
}

}  // namespace
