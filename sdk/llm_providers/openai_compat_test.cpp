#include "sdk/llm_providers/openai_compat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "llm_core/manager.h"
#include "platform/json.h"
#include "platform/rt.h"
#include "sdk/llm_providers/llm_providers.h"
#include "sdk/llm_providers/sse/wire_shapes_test_rows.h"
#include "testing/fake_openai_server.h"
#include "testing/memory_cap.h"

namespace {

using namespace kestrova::sdk;
using namespace kestrova::llm;
using namespace std::chrono_literals;

struct StreamOutcome {
    std::vector<std::string> events;
    std::expected<void, kestrova::llm::LlmError> result;
};

// Runs one streamed chat on its own task, as agents do, and reads the channel here.
StreamOutcome run_stream(kestrova::llm::LlmProvider& provider, const ChatRequest& request,
                         std::size_t capacity = 64) {
    auto [tx, rx] = stream_channel(capacity);
    auto task = kestrova::platform::rt::spawn([&provider, &request, tx = std::move(tx)]() mutable {
        return provider.chat_stream(request, std::move(tx));
    });
    StreamOutcome out{{}, {}};
    while (auto e = rx.recv()) out.events.push_back(describe(*e));
    auto joined = task.join();
    if (!joined) {
        out.result = std::unexpected(
            kestrova::llm::LlmError::other("task failed: " + joined.error().message));
    } else {
        out.result = *joined;
    }
    return out;
}

ChatRequest request_for(std::string model, kestrova::llm::ReasoningFormat format =
                                               kestrova::llm::ReasoningFormat::None) {
    ChatRequest r;
    r.model = std::move(model);
    r.messages = {ChatMessage::user("hi")};
    r.reasoning_format = format;
    return r;
}

std::string outcome(const std::expected<void, kestrova::llm::LlmError>& r) {
    return r ? "ok" : r.error().to_string();
}

class OpenAiCompatLoopback : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.start()); }
    void TearDown() override { server_.stop(); }

    kestrova::sdk::OpenAiCompatProvider provider(kestrova::sdk::ClientTimeouts t = {}) {
        return kestrova::sdk::OpenAiCompatProvider("p", server_.base_url() + "///", "sk-test", t);
    }

    kestrova::testing::FakeOpenAiServer server_;
};

TEST_F(OpenAiCompatLoopback, EveryWireShapeOverARealServer) {
    auto p = provider();
    for (const auto& row : kestrova::sdk::wire_shapes()) {
        server_.reply_with(kestrova::testing::FakeOpenAiServer::stream_body(row.body, 7));
        StreamOutcome got = run_stream(p, request_for("m", row.format));
        EXPECT_EQ(got.events, row.events) << row.name;
        EXPECT_EQ(outcome(got.result), row.result) << row.name;
    }
}

TEST_F(OpenAiCompatLoopback, BodyWithLengthEndingWithoutDoneStillDeliversToolCalls) {
    auto p = provider();
    server_.reply_with(kestrova::testing::FakeOpenAiServer::plain_body(kestrova::sdk::sse(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"k","function":{"name":"f","arguments":"{}"}}]}}]})"})));
    StreamOutcome got = run_stream(p, request_for("m"));
    EXPECT_EQ(got.events,
              (std::vector<std::string>{R"(ToolCall("f", "{}", "k"))", R"(Done(none, "m"))"}));
    EXPECT_TRUE(got.result.has_value());
}

TEST_F(OpenAiCompatLoopback, StreamedRequestHeadersAndBodyAreExact) {
    auto p = provider();
    server_.reply_with(kestrova::testing::FakeOpenAiServer::events({"[DONE]"}));
    ChatRequest r = request_for("vendor/model");
    r.temperature = 0.7f;
    r.max_tokens = 4096;
    r.tools = std::vector<nlohmann::json>{nlohmann::json{{"type", "function"}}};
    r.reasoning_format = kestrova::llm::ReasoningFormat::ThinkTags;
    ASSERT_TRUE(run_stream(p, r).result.has_value());

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/chat/completions") << "trailing slashes of the base URL are dropped";
    EXPECT_EQ(req.header("Accept"), "text/event-stream");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(
        req.body,
        R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],"model":"vendor/model","stream":true,)"
        R"("stream_options":{"include_usage":true},"temperature":0.699999988079071,"tools":[{"type":"function"}]})");
}

TEST_F(OpenAiCompatLoopback, RefusalsGiveOneErrorEventAndAnApiError) {
    struct Row {
        int status;
        std::string body;
        std::string content_type;
    };
    const Row rows[] = {
        {401, R"({"error":{"message":"bad key"}})", "application/json"},
        {429, R"({"error":{"message":"slow down","type":"rate_limit"}})", "application/json"},
        {500, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"},
        {201, "created?", "text/plain"},
    };
    auto p = provider();
    for (const Row& row : rows) {
        server_.reply_with(
            kestrova::testing::FakeOpenAiServer::error(row.status, row.body, row.content_type));
        StreamOutcome got = run_stream(p, request_for("m"));
        std::string quoted = nlohmann::json(row.body).dump();
        EXPECT_EQ(got.events, std::vector<std::string>{"Error(" + quoted + ")"}) << row.status;
        ASSERT_FALSE(got.result.has_value());
        EXPECT_EQ(got.result.error(),
                  kestrova::llm::LlmError::api(static_cast<std::uint16_t>(row.status), row.body));
        EXPECT_EQ(got.result.error().to_string(),
                  "API error (" + std::to_string(row.status) + "): " + row.body);
    }
}

TEST_F(OpenAiCompatLoopback, StreamCutMidLineEndsWithOneHttpErrorAndNoDone) {
    auto p = provider();
    std::string body = kestrova::sdk::sse({R"({"choices":[{"delta":{"content":"partial"}}]})"}) +
                       R"(data: {"choices":[{"delta":{"conte)";
    server_.reply_with(kestrova::testing::FakeOpenAiServer::cut_stream(body, 16));
    StreamOutcome got = run_stream(p, request_for("m"));
    ASSERT_EQ(got.events.size(), 3u);
    EXPECT_EQ(got.events[0], "BlockStart(Text)");
    EXPECT_EQ(got.events[1], R"(Delta(Text, "partial"))");
    EXPECT_TRUE(got.events[2].starts_with(R"(Error("HTTP request failed: )")) << got.events[2];
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().kind, kestrova::llm::LlmError::Kind::Http);
    EXPECT_EQ("Error(" + nlohmann::json(got.result.error().to_string()).dump() + ")",
              got.events[2]);
}

// Peak resident memory of the process, in bytes, from /proc (0 when it cannot be read).
std::size_t status_bytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// A server that sends one line without end, up to 256 MiB: the call stops reading at the
// 64 MiB line limit, ends with one error event and an Http error, closes the connection, and
// its memory stays near the limit instead of the line's length.
TEST_F(OpenAiCompatLoopback, EndlessLineEndsTheCallAtTheLimit) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    constexpr std::size_t kOffered = std::size_t{256} << 20;
    auto written = std::make_shared<std::atomic<std::size_t>>(0);
    auto piece = std::make_shared<const std::string>(kPiece, 'z');
    server_.server().route("POST", "/v1/chat/completions",
                           [written, piece](const httplib::Request&, httplib::Response& res) {
                               res.set_chunked_content_provider(
                                   "text/event-stream",
                                   [written, piece](std::size_t, httplib::DataSink& sink) {
                                       if (written->load() == 0) {
                                           static const std::string head =
                                               "data: {\"choices\":[{\"delta\":{\"content\":\"";
                                           if (!sink.write(head.data(), head.size())) return false;
                                       }
                                       if (written->load() >= kOffered) {
                                           sink.done();
                                           return true;
                                       }
                                       if (!sink.write(piece->data(), piece->size())) return false;
                                       *written += piece->size();
                                       return true;
                                   });
                           });

    // Under the sanitizers resident memory says little about the code under test.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool measure = false;
#else
    const bool measure = std::ofstream("/proc/self/clear_refs") << "5" && status_bytes("VmHWM") > 0;
#endif
    const std::size_t before = status_bytes("VmRSS");

    auto p = provider();
    StreamOutcome got = run_stream(p, request_for("m"));

    const std::string text =
        "HTTP request failed: a line of the event stream is longer than 64 MiB";
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().kind, kestrova::llm::LlmError::Kind::Http);
    EXPECT_EQ(got.result.error().to_string(), text);
    EXPECT_EQ(got.events, std::vector<std::string>{"Error(" + nlohmann::json(text).dump() + ")"});
    EXPECT_LT(written->load(), kOffered) << "the client stopped reading and closed the connection";
    if (measure) {
        const std::size_t peak = status_bytes("VmHWM");
        EXPECT_LT(peak - std::min(peak, before), std::size_t{100} << 20) << "peak growth in bytes";
    }
}

// A reply that never ends, served from a route: `head` once, then 1 MiB pieces made by `piece`
// until `offered` bytes went out (the client normally hangs up long before).
void serve_endless(kestrova::testing::FakeOpenAiServer& server, int status,
                   std::string content_type, std::string head, std::function<std::string()> piece,
                   std::shared_ptr<std::atomic<std::size_t>> written, std::size_t offered) {
    auto one = std::make_shared<const std::string>(piece());
    server.server().route(
        "POST", "/v1/chat/completions", [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_chunked_content_provider(
                content_type, [=](std::size_t, httplib::DataSink& sink) {
                    if (written->load() == 0 && !sink.write(head.data(), head.size())) {
                        return false;
                    }
                    if (written->load() >= offered) {
                        sink.done();
                        return true;
                    }
                    if (!sink.write(one->data(), one->size())) return false;
                    *written += one->size();
                    return true;
                });
        });
}

// Everything a model server sends that is kept whole has a cap of 64 MiB: one tool call's
// streamed arguments, a refusal's body, a non-streamed reply. Each read runs in a child whose
// address space ends 224 MiB above what it uses (the cap, its copy while it grows, and the
// client's own threads and arenas), against a server offering 256 MiB: the call ends with a text
// naming the cap instead of holding what it was sent.
TEST_F(OpenAiCompatLoopback, EverythingKeptWholeStopsAtItsCap) {
    if (kestrova::testing::kSanitized) GTEST_SKIP() << "the sanitizers reserve their own memory";
    constexpr std::size_t kOffered = std::size_t{256} << 20;
    const std::string args_line_start =
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":")";
    struct Case {
        const char* what;
        int status;
        std::string content_type, head;
        std::function<std::string()> piece;
        bool streamed;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"streamed tool-call arguments", 200, "text/event-stream", "",
         [&] { return args_line_start + std::string((1u << 20) - 200, 'z') + "\"}}]}}]}\n\n"; },
         true, "HTTP request failed: a tool call's arguments are longer than 64 MiB"},
        {"a refusal of a streamed call", 500, "text/plain", "",
         [] { return std::string(1u << 20, 'r'); }, true,
         "HTTP request failed: the answer is larger than 64 MiB"},
        {"a non-streamed reply", 200, "application/json", R"({"choices":[{"message":{"content":")",
         [] { return std::string(1u << 20, 'n'); }, false,
         "HTTP request failed: the answer is larger than 64 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto written = std::make_shared<std::atomic<std::size_t>>(0);
        serve_endless(server_, c.status, c.content_type, c.head, c.piece, written, kOffered);
        const std::string base = server_.base_url();
        const auto answer = kestrova::testing::answer_in_child_with_memory_cap(
            std::size_t{224} << 20, [&]() -> std::string {
                kestrova::sdk::OpenAiCompatProvider p("p", base, "sk-test");
                if (c.streamed) {
                    // Read on this thread alone: the error event fits in the channel.
                    auto [tx, rx] = stream_channel(64);
                    auto r = p.chat_stream(request_for("m"), std::move(tx));
                    return r ? "ok" : r.error().to_string();
                }
                auto r = p.chat(request_for("m"));
                return r ? "ok" : r.error().to_string();
            });
        ASSERT_TRUE(WIFEXITED(answer.status)) << answer.how_it_ended();
        EXPECT_EQ(WEXITSTATUS(answer.status), 0);
        const std::string& said = answer.said;
        EXPECT_EQ(said, c.error);
        EXPECT_LT(written->load(), kOffered) << "the client hung up";
    }
}

TEST_F(OpenAiCompatLoopback, TimeOutMidStreamIsAnHttpError) {
    auto p = provider({std::chrono::milliseconds{10'000}, std::chrono::milliseconds{10'000},
                       std::chrono::milliseconds{300}});
    auto reply =
        kestrova::testing::FakeOpenAiServer::events({R"({"choices":[{"delta":{"content":"a"}}]})"});
    reply.chunks.push_back({"data: [DONE]\n\n", std::chrono::milliseconds{30'000}});
    server_.reply_with(reply);
    StreamOutcome got = run_stream(p, request_for("m"));
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().kind, kestrova::llm::LlmError::Kind::Http);
    ASSERT_FALSE(got.events.empty());
    EXPECT_TRUE(got.events.back().starts_with(R"(Error("HTTP request failed: )"))
        << got.events.back();
    EXPECT_EQ(std::count_if(got.events.begin(), got.events.end(),
                            [](const std::string& e) { return e.starts_with("Done"); }),
              0);
}

// Reads one request's head as it came over the wire and answers with a finished event stream.
std::string capture_request_head(const std::string& base_path, const ChatRequest& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0)
        return "";
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string head;
    std::jthread peer([&] {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string body = "data: [DONE]\n\n";
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: "
            "close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    kestrova::sdk::OpenAiCompatProvider p(
        "p", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + base_path, "sk-1");
    auto [tx, rx] = stream_channel(64);
    auto result = p.chat_stream(request, std::move(tx));
    peer.join();
    ::close(fd);
    return result ? head.substr(0, head.find("\r\n\r\n")) : "";
}

TEST(OpenAiCompatWire, StreamedRequestSendsItsHeadersInOrder) {
    std::string head = capture_request_head("/api/v1/", request_for("m"));
    ASSERT_FALSE(head.empty());
    EXPECT_TRUE(head.starts_with("POST /api/v1/chat/completions HTTP/1.1\r\n")) << head;
    auto at = [&](const char* line) { return head.find(line); };
    ASSERT_NE(at("\r\nAccept: text/event-stream\r\n"), std::string::npos) << head;
    ASSERT_NE(at("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    ASSERT_NE(at("\r\nAuthorization: Bearer sk-1"), std::string::npos) << head;
    EXPECT_LT(at("\r\nAccept: "), at("\r\nContent-Type: "));
    EXPECT_LT(at("\r\nContent-Type: "), at("\r\nAuthorization: "));
}

TEST(OpenAiCompatUnreachable, RefusedConnectionAndBadUrlGiveHttpErrorsWithoutEvents) {
    for (std::string base :
         {"http://127.0.0.1:" + std::to_string(kestrova::testing::unused_loopback_port()) + "/v1",
          std::string("not a url"), std::string("ftp://127.0.0.1/v1")}) {
        kestrova::sdk::OpenAiCompatProvider p("p", base, "sk-secret-value");
        StreamOutcome got = run_stream(p, request_for("m"));
        EXPECT_TRUE(got.events.empty()) << base;
        ASSERT_FALSE(got.result.has_value()) << base;
        EXPECT_EQ(got.result.error().kind, kestrova::llm::LlmError::Kind::Http) << base;
        EXPECT_EQ(got.result.error().to_string().find("sk-secret-value"), std::string::npos);

        auto chat = p.chat(request_for("m"));
        ASSERT_FALSE(chat.has_value()) << base;
        EXPECT_EQ(chat.error().kind, kestrova::llm::LlmError::Kind::Http) << base;
    }
}

TEST(OpenAiCompatUnreachable, RefusedConnectionSaysOnceThatNothingAnswersThere) {
    const std::string port = std::to_string(kestrova::testing::unused_loopback_port());
    const std::string want = "HTTP request failed: nothing answers at http://127.0.0.1:" + port +
                             " \u2014 check that the model server is running and the endpoint "
                             "address is right";
    // Credentials written into the address are never part of the text.
    for (std::string base :
         {"http://127.0.0.1:" + port + "/v1", "http://me:sk-in-url@127.0.0.1:" + port + "/v1/"}) {
        kestrova::sdk::OpenAiCompatProvider p("p", base, "sk-secret-value");
        StreamOutcome got = run_stream(p, request_for("m"));
        ASSERT_FALSE(got.result.has_value()) << base;
        EXPECT_EQ(got.result.error().to_string(), want) << base;
        auto chat = p.chat(request_for("m"));
        ASSERT_FALSE(chat.has_value()) << base;
        EXPECT_EQ(chat.error().to_string(), want) << base;
    }
}

TEST_F(OpenAiCompatLoopback, SlowConsumerGetsEveryEventInOrderThroughAFullChannel) {
    auto p = provider();
    std::vector<std::string> payloads;
    for (int i = 0; i < 500; ++i)
        payloads.push_back(R"({"choices":[{"delta":{"content":")" + std::to_string(i) + ",\"}}]}");
    payloads.push_back("[DONE]");
    server_.reply_with(kestrova::testing::FakeOpenAiServer::events(payloads));

    auto [tx, rx] = stream_channel(64);
    ChatRequest request = request_for("m");
    auto task = kestrova::platform::rt::spawn([&p, &request, tx = std::move(tx)]() mutable {
        return p.chat_stream(request, std::move(tx));
    });
    std::string text;
    std::size_t count = 0;
    while (auto e = rx.recv()) {
        ++count;
        if (auto d = e->get_if<StreamEvent::Delta>()) text += d->text;
        if (count % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
    auto joined = task.join();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->has_value());
    EXPECT_EQ(count, 503u);  // start, 500 deltas, end, done
    std::string want;
    for (int i = 0; i < 500; ++i) want += std::to_string(i) + ",";
    EXPECT_EQ(text, want);
}

// A stop in the middle of a reply closes the connection at once (the server notices long
// before its reply would have ended) and nothing more reaches the channel.
TEST_F(OpenAiCompatLoopback, StopClosesTheConnectionMidStream) {
    auto p = provider();
    auto reply = kestrova::testing::ScriptedResponse::stream(
        {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 0ms},
         {"data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n", 4s},
         {"data: [DONE]\n\n", 0ms}});
    reply.heartbeat = 50ms;
    server_.reply_with(reply);
    auto [tx, rx] = stream_channel(64);
    std::stop_source stop;
    auto task =
        kestrova::platform::rt::spawn([&p, tx = std::move(tx), token = stop.get_token()]() mutable {
            return p.chat_stream(request_for("m"), std::move(tx), token);
        });
    std::vector<std::string> seen;
    while (auto e = rx.recv()) {
        seen.push_back(describe(*e));
        if (seen.size() == 2) stop.request_stop();  // BlockStart and the first delta
    }
    auto joined = task.join();
    ASSERT_TRUE(joined.has_value());
    ASSERT_FALSE(joined->has_value());
    EXPECT_EQ(joined->error().kind, kestrova::llm::LlmError::Kind::Http);
    EXPECT_EQ(seen, (std::vector<std::string>{"BlockStart(Text)", R"(Delta(Text, "a"))"}));
    // Seen by the server well before the second delta's 4 s were up.
    EXPECT_TRUE(server_.server().wait_for_client_closes(1, 3s));
}

TEST_F(OpenAiCompatLoopback, GoneReceiverDoesNotStopTheReply) {
    auto p = provider();
    std::vector<std::string> payloads(200, R"({"choices":[{"delta":{"content":"x"}}]})");
    payloads.push_back("[DONE]");
    server_.reply_with(kestrova::testing::FakeOpenAiServer::events(payloads));
    auto [tx, rx] = stream_channel(4);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(p.chat_stream(request_for("m"), std::move(tx)).has_value());
}

// One provider keeps its connection between calls, streamed or not (an agent's steps skip the
// TCP and TLS handshakes); another provider has a pool of its own.
TEST_F(OpenAiCompatLoopback, CallsOfOneProviderShareAConnection) {
    auto p = provider();
    auto other = provider();
    server_.reply_with(kestrova::testing::FakeOpenAiServer::events(
        {R"({"choices":[{"delta":{"content":"x"}}]})", "[DONE]"}));
    auto ports = [&] {
        std::vector<int> out;
        for (const auto& r : server_.requests()) out.push_back(r.remote_port);
        return out;
    };
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_stream(p, request_for("m")).result.has_value());
    server_.reply_with(kestrova::testing::FakeOpenAiServer::completion(
        200, R"({"choices":[{"message":{"role":"assistant","content":"hi"}}]})"));
    ASSERT_TRUE(p.chat(request_for("m")).has_value());
    ASSERT_TRUE(other.chat(request_for("m")).has_value());
    const auto seen = ports();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    EXPECT_NE(seen[3], seen[0]);
}

TEST_F(OpenAiCompatLoopback, ChatMapsTheReplyAndItsFailures) {
    auto p = provider();
    server_.reply_with({
        kestrova::testing::FakeOpenAiServer::completion(
            200,
            R"({"model":"x","choices":[{"message":{"content":"Hello","reasoning":"r"}}],"usage":{"prompt_tokens":2,"completion_tokens":3}})"),
        kestrova::testing::FakeOpenAiServer::error(500, "<html>oops</html>", "text/html"),
        kestrova::testing::FakeOpenAiServer::completion(200, "data: not json"),
        kestrova::testing::FakeOpenAiServer::error(302, "", "text/plain"),
    });
    ChatRequest r = request_for("asked");
    r.temperature = 0.5f;
    auto ok = p.chat(r);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->content, "Hello");
    EXPECT_EQ(ok->reasoning, std::optional<std::string>("r"));
    EXPECT_EQ(ok->model, "asked");
    ASSERT_TRUE(ok->usage.has_value());
    EXPECT_EQ(ok->usage->total_tokens, std::optional<std::uint32_t>(5));

    auto html = p.chat(r);
    ASSERT_FALSE(html.has_value());
    EXPECT_EQ(html.error(), kestrova::llm::LlmError::api(500, "<html>oops</html>"));

    auto not_json = p.chat(r);
    ASSERT_FALSE(not_json.has_value());
    EXPECT_EQ(not_json.error().kind, kestrova::llm::LlmError::Kind::Http);

    auto redirect = p.chat(r);
    ASSERT_FALSE(redirect.has_value());
    EXPECT_EQ(redirect.error().kind, kestrova::llm::LlmError::Kind::Api)
        << "redirects are not followed with a key attached";

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(
        requests[0].body,
        R"({"messages":[{"content":"hi","role":"user"}],"model":"asked","stream":false,"temperature":0.5})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    EXPECT_FALSE(requests[0].header("Accept").has_value() &&
                 requests[0].header("Accept") == "text/event-stream");
}

TEST_F(OpenAiCompatLoopback, RegisteredProviderStreamsThroughTheRegistry) {
    kestrova::llm::LlmProviderManager registry;
    register_provider(registry, {"first", "http://127.0.0.1:1/v1", "k", "m"});
    register_provider(registry, {"first", server_.base_url(), "k2", "ignored-model"});
    ASSERT_EQ(registry.names(), std::vector<std::string>{"first"});
    server_.reply_with(kestrova::testing::FakeOpenAiServer::events(
        {R"({"choices":[{"delta":{"content":"hi"}}]})", "[DONE]"}));

    auto [tx, rx] = stream_channel(64);
    ChatRequest request = request_for("m");
    auto task = kestrova::platform::rt::spawn([&registry, &request, tx = std::move(tx)]() mutable {
        return registry.chat_stream_with("first", request, std::move(tx));
    });
    std::vector<std::string> events;
    while (auto e = rx.recv()) events.push_back(describe(*e));
    ASSERT_TRUE(task.join().value().has_value());
    EXPECT_EQ(events, (std::vector<std::string>{"BlockStart(Text)", R"(Delta(Text, "hi"))",
                                                "BlockEnd(Text)", R"(Done(none, "m"))"}));
    EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer k2");
}

TEST(EndpointUrl, TrailingSlashesAreDropped) {
    EXPECT_EQ(kestrova::sdk::endpoint_url("https://h/v1/"), "https://h/v1/chat/completions");
    EXPECT_EQ(kestrova::sdk::endpoint_url("https://h/v1"), "https://h/v1/chat/completions");
    EXPECT_EQ(kestrova::sdk::endpoint_url("https://h/v1///"), "https://h/v1/chat/completions");
    EXPECT_EQ(kestrova::sdk::endpoint_url(" https://h/v1/ "), " https://h/v1/ /chat/completions");
}

}  // namespace
