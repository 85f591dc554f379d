/*
 * Runs the HTTP client's send() and stream() against servers on the loopback interface, then
 * checks both what the caller gets back and what the server logged. Most tests share one pattern:
 * script a response for a method and path, build a request with get(), run it and compare. The
 * client reports failures as values, so a test asserts has_value() before it reads the result or
 * the error. Replies that must be malformed, or requests that must be seen byte for byte, go
 * through a raw TCP server, and certificate checks through a TLS one. Where a test has to act
 * during a transfer, the client runs in a spawned task and latches fix the order of events.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rt.h"
#include "testing/http_server.h"
#include "testing/scratch_dir.h"

using namespace std::chrono_literals;

namespace {

// GoogleTest builds a new fixture for each test, so routes and request counts start empty every
// time and checks such as request_count() == 1 need no baseline.
class HttpTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a listening
    // server and a usable url().
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Leaves the method at the request's default, which goes out as GET. With no_proxy set, a
    // proxy configured in the environment cannot come between the client and the loopback server.
    kestrova::platform::http::Request get(std::string_view path) {
        kestrova::platform::http::Request r;
        r.url = server.url(path);
        r.no_proxy = true;
        return r;
    }

    // GET /slow-head answers only after a minute, headers included.
    void serve_slow_head() {
        auto slow = kestrova::testing::ScriptedResponse::text(200, "late");
        // Far above the 200 ms and 300 ms limits of the tests that use this route, so it is the
        // client's time-out that ends the wait and not the answer.
        slow.delay = 60s;
        server.respond("GET", "/slow-head", slow);
    }

    kestrova::testing::LoopbackServer server;
};

TEST_F(HttpTest, SendsRequestAndReadsStatusHeadersAndBody) {
    auto script = kestrova::testing::ScriptedResponse::json(201, R"({"ok":true})");
    script.headers = {{"X-Request-Id", "abc"}};
    server.respond("GET", "/v1/models", script);

    // The route is registered without a query. The log keeps path and target apart, so the checks
    // below show both that the route matched and that the query arrived unchanged.
    auto req = get("/v1/models?limit=2");
    req.headers = {{"Authorization", "Bearer sk-test"}};
    auto r = kestrova::platform::http::send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, R"({"ok":true})");
    // The lookups use a different letter case from the one sent, because header names compare
    // without regard to case. A missing header gives nullopt, which stays distinct from a header
    // with an empty value.
    EXPECT_EQ(r->header("x-request-id"), "abc");
    EXPECT_EQ(r->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(r->header("X-Missing"), std::nullopt);

    auto log = server.requests();
    // Fatal on purpose of order: log[0] below must not be read from an empty log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/v1/models");
    EXPECT_EQ(log[0].target, "/v1/models?limit=2");
    EXPECT_EQ(log[0].header("authorization"), "Bearer sk-test");
}

// For large uploads libcurl adds an Expect: 100-continue header and holds the body back until the
// server agrees or a wait runs out. The test sends bodies of several sizes and checks that the
// header is absent from each request.
TEST_F(HttpTest, MethodsCarryTheirBodiesWithoutExpect) {
    struct Case {
        const char* method;
        std::string body;
    };
    // 2 << 20 is 2,097,152 bytes, or 2 MiB.
    const std::string big(2 << 20, 'x');  // large enough that curl would otherwise ask first
    // The empty POST and DELETE bodies matter as much as the big one: the method must survive when
    // there is nothing to send, and the body must arrive as zero bytes.
    for (const Case& c : {Case{"POST", big}, Case{"POST", ""}, Case{"PUT", "{\"a\":1}"},
                          Case{"PATCH", "p"}, Case{"DELETE", ""}}) {
        server.respond(c.method, "/echo", kestrova::testing::ScriptedResponse::text(200, "done"));
        auto req = get("/echo");
        req.method = c.method;
        req.body = c.body;
        req.headers = {{"Content-Type", "application/json"}};
        auto r = kestrova::platform::http::send(req);
        ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().message;
        EXPECT_EQ(r->status, 200);
        // The requests run one after another, so the last log entry belongs to the call just made.
        auto last = server.requests().back();
        EXPECT_EQ(last.method, c.method);
        EXPECT_EQ(last.body.size(), c.body.size()) << c.method;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies, which may be 2
        // MiB each. The size check before it gives the readable hint.
        EXPECT_TRUE(last.body == c.body) << c.method;
        EXPECT_EQ(last.header("Expect"), std::nullopt) << c.method;
    }
}

// An HTTP error status still means that the exchange worked, so it comes back as a response with
// its body. The error side of the result is for transfers that failed.
TEST_F(HttpTest, ErrorStatusesAreResponses) {
    server.respond("GET", "/limited",
                   kestrova::testing::ScriptedResponse::json(429, R"({"error":"slow down"})"));
    auto r = kestrova::platform::http::send(get("/limited"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->body, R"({"error":"slow down"})");

    // No route was registered for this path, so the server itself answers with 404.
    auto missing = kestrova::platform::http::send(get("/nowhere"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpTest, RedirectsAreNotFollowedUnlessAsked) {
    auto redirect = kestrova::testing::ScriptedResponse::text(302, "");
    redirect.headers = {{"Location", "/elsewhere"}};
    server.respond("GET", "/start", redirect);
    server.respond("GET", "/elsewhere", kestrova::testing::ScriptedResponse::text(200, "arrived"));

    auto r = kestrova::platform::http::send(get("/start"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("location"), "/elsewhere");
    // The status alone would not show whether the target was also fetched. One logged request
    // proves that the client stopped at the 302.
    EXPECT_EQ(server.request_count(), 1u);

    auto req = get("/start");
    req.follow_redirects = true;
    int starts = 0;
    long seen_status = 0;
    std::string body;
    // With redirects followed, the start callback must report only the final response. The counter
    // catches a client that also announces the intermediate 302, and the body must hold nothing
    // but the target's text.
    auto f = kestrova::platform::http::stream(
        req,
        [&](long status, const kestrova::platform::http::Headers&) {
            ++starts;
            seen_status = status;
            return true;
        },
        [&](std::string_view c) {
            body.append(c);
            return true;
        });
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->status, 200);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(body, "arrived");
}

TEST_F(HttpTest, StreamDeliversChunksAfterStartInOrder) {
    server.respond(
        "POST", "/v1/chat/completions",
        kestrova::testing::ScriptedResponse::stream(
            {{"data: one\n\n", 0ms}, {"data: two\n\n", 30ms}, {"data: [DONE]\n\n", 30ms}}));
    auto req = get("/v1/chat/completions");
    req.method = "POST";
    req.body = R"({"stream":true})";
    std::vector<std::string> events;
    auto r = kestrova::platform::http::stream(
        req,
        [&](long status, const kestrova::platform::http::Headers& headers) {
            events.push_back("start " + std::to_string(status));
            for (const auto& [k, v] : headers) {
                // This is an exact comparison, unlike header(): the callback receives plain name
                // and value pairs, so the spelling has to match what the server sent.
                if (k == "Content-Type") events.push_back("type " + v);
            }
            return true;
        },
        [&](std::string_view chunk) {
            events.push_back(std::string(chunk));
            return true;
        });
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    // The chunks went to the callback, so the returned response carries the status but no copy of
    // the body.
    EXPECT_TRUE(r->body.empty());
    // Two entries come from the start callback and at least one from the body. The count has no
    // upper bound because TCP may merge or split what the server wrote.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "start 200");
    EXPECT_EQ(events[1], "type text/event-stream");
    // Chunk borders are not part of the contract, so the pieces are joined and compared as one
    // text. Order and completeness are still checked.
    std::string joined;
    for (std::size_t i = 2; i < events.size(); ++i) joined += events[i];
    EXPECT_EQ(joined, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
}

// Returning false from either callback is a normal way to finish: the result is a response and not
// an error, which separates it from a stop token or an exception.
TEST_F(HttpTest, CallbacksReturningFalseEndTheTransferQuietly) {
    server.respond(
        "GET", "/s",
        kestrova::testing::ScriptedResponse::stream({{"a", 0ms}, {"b", 20ms}, {"c", 20ms}}));

    int chunks = 0;
    // The start callback refuses as soon as the head is known, so the status is available in the
    // result while the body callback never runs.
    auto refused = kestrova::platform::http::stream(
        get("/s"), [](long, const kestrova::platform::http::Headers&) { return false; },
        [&](std::string_view) {
            ++chunks;
            return true;
        });
    ASSERT_TRUE(refused.has_value()) << refused.error().message;
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(chunks, 0);

    std::string got;
    // A null start callback is accepted and simply means that nobody wants the head.
    auto stopped = kestrova::platform::http::stream(get("/s"), nullptr, [&](std::string_view c) {
        got.append(c);
        return false;
    });
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    // The second piece is sent 20 ms after the first, so the first chunk holds only "a". Anything
    // more would mean that the callback ran again after it had returned false.
    EXPECT_EQ(got, "a");
}

// An exception must not unwind through libcurl's C frames, so the client has to catch it at the
// callback and report it once the transfer is over. The cancelled flag stays false, since nobody
// asked for a stop.
TEST_F(HttpTest, ExceptionInCallbackBecomesError) {
    server.respond("GET", "/s",
                   kestrova::testing::ScriptedResponse::stream({{"a", 0ms}, {"b", 0ms}}));
    auto r = kestrova::platform::http::stream(
        get("/s"), nullptr, [](std::string_view) -> bool { throw std::runtime_error("boom"); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "body handler failed: boom");
    EXPECT_FALSE(r.error().cancelled);

    // An int is not a std::exception and has no what(), so this message has no detail after the
    // handler's name.
    auto s = kestrova::platform::http::stream(
        get("/s"), [](long, const kestrova::platform::http::Headers&) -> bool { throw 1; },
        [](std::string_view) { return true; });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "response handler failed");
}

// The body callback blocks; the server must then be held back by the full socket buffers
// instead of the client reading (and buffering) everything.
TEST_F(HttpTest, BlockingChunkCallbackHoldsBackTheServer) {
    constexpr std::size_t kPiece = 64 * 1024, kPieces = 1024;  // 64 MiB, far above socket buffers
    // Counts the pieces whose write has returned. It is atomic because the server's thread
    // increases it while the test thread polls it.
    std::atomic<std::size_t> written{0};
    server.route("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
                // The provider is called again and again until done() ends the body, so the
                // counter also serves as the position in the 1024 pieces.
                if (written.load() == kPieces) {
                    sink.done();
                    return true;
                }
                std::string piece(kPiece, static_cast<char>('a' + written.load() % 26));
                if (!sink.write(piece.data(), piece.size())) return false;
                // Increased only after write() returns. A write that blocks on full buffers
                // therefore leaves the count standing still, which is what the polling loop below
                // looks for.
                ++written;
                return true;
            });
    });

    // first_chunk tells the test that the callback has been entered, and release keeps the
    // callback there until the test has looked at the server's progress.
    std::latch first_chunk(1), release(1);
    auto client = kestrova::platform::rt::spawn([&] {
        std::size_t received = 0;
        bool waited = false;
        auto r = kestrova::platform::http::stream(get("/big"), nullptr, [&](std::string_view c) {
            received += c.size();
            // The callback runs many times, but a latch of 1 must not be counted down twice. The
            // flag limits both the signal and the wait to the first chunk.
            if (!waited) {
                waited = true;
                first_chunk.count_down();
                release.wait();
            }
            return true;
        });
        // A failed transfer is reported as zero bytes, which cannot equal the expected total and
        // so fails the check after join().
        return r ? received : std::size_t{0};
    });

    first_chunk.wait();
    // Wait until the server makes no more progress (its writes block), then look.
    std::size_t last = written.load();
    // Needs five unchanged readings in a row, at least 250 ms without progress. Readings of 10,
    // 12, 12 give quiet values of 0 and then 1, and any new progress resets the count to 0.
    for (int quiet = 0; quiet < 5;) {
        std::this_thread::sleep_for(50ms);
        std::size_t now = written.load();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    // This check must not be fatal. Returning here would skip the release below and leave the
    // client blocked on latches that go out of scope.
    EXPECT_LT(written.load(), kPieces);
    // Has to come before join(), because the client's callback is still waiting on this latch.
    release.count_down();

    auto total = client.join();
    ASSERT_TRUE(total.has_value());
    // 65,536 times 1024 is 67,108,864 bytes: holding the server back must delay data without
    // losing any.
    EXPECT_EQ(*total, kPiece * kPieces);
    EXPECT_EQ(written.load(), kPieces);
}

TEST_F(HttpTest, StopTokenCancelsASlowStream) {
    server.respond("GET", "/slow",
                   kestrova::testing::ScriptedResponse::stream({{"first", 0ms}, {"never", 60s}}));
    // Makes sure that the stop arrives in the middle of a body that has begun, and not before the
    // connection is up.
    std::latch got_first(1);
    std::stop_source src;
    auto client = kestrova::platform::rt::spawn([&] {
        return kestrova::platform::http::stream(
            get("/slow"), nullptr,
            [&](std::string_view) {
                // Runs once before the stop, because the second piece is a minute away. The latch
                // is thus not counted below zero.
                got_first.count_down();
                return true;
            },
            src.get_token());
    });
    got_first.wait();
    src.request_stop();
    auto r = client.join();
    // There are two layers of result: the outer one belongs to the spawned task, the inner one to
    // the transfer, and only the inner one is expected to fail.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_TRUE(r->error().cancelled);
    EXPECT_EQ(r->error().curl_code, CURLE_ABORTED_BY_CALLBACK);

    // A token stopped before the call sends nothing at all.
    std::stop_source already;
    already.request_stop();
    // The stream above has already been logged, so the count is compared with its value from just
    // before the call and not with zero.
    std::size_t before = server.request_count();
    auto none = kestrova::platform::http::send(get("/slow"), already.get_token());
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().cancelled);
    EXPECT_EQ(server.request_count(), before);
}

// Requests of one pool reuse its idle connection; requests without a pool, or after a
// transfer cut off in the middle of its body, open a new one. The server's log gives each
// request's client port, which a reused connection keeps.
TEST_F(HttpTest, PooledRequestsReuseTheirConnection) {
    server.respond("GET", "/a", kestrova::testing::ScriptedResponse::text(200, "alpha"));
    server.respond("GET", "/s",
                   kestrova::testing::ScriptedResponse::stream(
                       {{"data: x\n\n", 0ms}, {"data: [DONE]\n\n", 0ms}}));
    server.respond("GET", "/slow",
                   kestrova::testing::ScriptedResponse::stream({{"first", 0ms}, {"never", 60s}}));
    // Each transfer finishes before the next one starts, so the last log entry is always the
    // request just made.
    auto port_of_last = [&] { return server.requests().back().remote_port; };
    auto pooled = [&](std::string_view path,
                      const std::shared_ptr<kestrova::platform::http::ConnectionPool>& pool) {
        auto r = get(path);
        r.pool = pool;
        return r;
    };

    // Without a pool: a connection per request.
    ASSERT_TRUE(kestrova::platform::http::send(get("/a")).has_value());
    const int first = port_of_last();
    ASSERT_TRUE(kestrova::platform::http::send(get("/a")).has_value());
    EXPECT_NE(port_of_last(), first);

    auto pool = std::make_shared<kestrova::platform::http::ConnectionPool>();
    ASSERT_TRUE(kestrova::platform::http::send(pooled("/a", pool)).has_value());
    // The first request through the empty pool has to open a connection. Its port is the reference
    // for the rest of the test.
    const int kept = port_of_last();
    auto again = kestrova::platform::http::send(pooled("/a", pool));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, "alpha");
    EXPECT_EQ(port_of_last(), kept);

    // A stream whose reader stops at its end marker: the few bytes after it are read and
    // dropped, and the connection stays in the pool.
    std::string seen;
    auto streamed =
        kestrova::platform::http::stream(pooled("/s", pool), nullptr, [&](std::string_view c) {
            seen.append(c);
            // Searches the text gathered so far and not just the new chunk, so a marker split over
            // two chunks is still found.
            return seen.find("[DONE]") == std::string::npos;
        });
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message;
    EXPECT_EQ(port_of_last(), kept);
    ASSERT_TRUE(kestrova::platform::http::send(pooled("/a", pool)).has_value());
    EXPECT_EQ(port_of_last(), kept);

    // Stopped mid-body: that connection is closed, never handed to the next request.
    std::stop_source src;
    auto stopped = kestrova::platform::http::stream(
        pooled("/slow", pool), nullptr,
        [&](std::string_view) {
            // Stopping from inside the callback guarantees that part of the body has arrived and
            // the rest is outstanding.
            src.request_stop();
            return true;
        },
        src.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().cancelled);
    // The cancelled request itself still used the pooled connection. Only the request after it
    // needs a new one, because unread body bytes would otherwise be taken for the start of its
    // answer.
    EXPECT_EQ(port_of_last(), kept);
    ASSERT_TRUE(kestrova::platform::http::send(pooled("/a", pool)).has_value());
    EXPECT_NE(port_of_last(), kept);
}

// A reader that stops early on a body that does not end soon: the rest is not waited for.
TEST_F(HttpTest, PooledStreamStoppedByItsReaderDoesNotWaitForTheRest) {
    // The tail would come after the test's own time-out: waiting for it fails the test.
    server.respond("GET", "/long",
                   kestrova::testing::ScriptedResponse::stream({{"head", 0ms}, {"tail", 600s}}));
    auto req = get("/long");
    // The pool is what makes this case interesting: a pooled connection can be reused only if the
    // rest of the body is read, and that effort must have a bound.
    req.pool = std::make_shared<kestrova::platform::http::ConnectionPool>();
    auto client = kestrova::platform::rt::spawn([&] {
        return kestrova::platform::http::stream(req, nullptr,
                                                [](std::string_view) { return false; });
    });
    auto r = client.join();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().message;
    // The first dereference opens the task's result, the second the transfer's.
    EXPECT_EQ((*r)->status, 200);
    server.stop();  // lets the handler that still waits on its tail go
}

// A connection idle for longer than the pool's limit is not reused.
TEST(HttpPool, IdleConnectionsExpire) {
    kestrova::testing::LoopbackServer server;
    server.set_keep_alive(30s);  // the server would keep it; only the pool's limit ends it
    ASSERT_TRUE(server.start());
    server.respond("GET", "/a", kestrova::testing::ScriptedResponse::text(200, "alpha"));
    kestrova::platform::http::Request req;
    req.url = server.url("/a");
    req.no_proxy = true;
    // The limit is one second. The second request follows at once and finds the connection idle
    // for far less than that, while the third comes after a sleep of 1.2 s and must open another.
    req.pool = std::make_shared<kestrova::platform::http::ConnectionPool>(1s);
    ASSERT_TRUE(kestrova::platform::http::send(req).has_value());
    ASSERT_TRUE(kestrova::platform::http::send(req).has_value());
    // Kept by value, so the first two entries stay available for the comparison after the third
    // request.
    const auto reused = server.requests();
    EXPECT_EQ(reused[1].remote_port, reused[0].remote_port);
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(kestrova::platform::http::send(req).has_value());
    EXPECT_NE(server.requests().back().remote_port, reused[1].remote_port);
}

// Data that arrived before the break has already reached the callback and cannot be taken back, so
// the caller gets both the partial text and an error.
TEST_F(HttpTest, AbruptCloseMidStreamIsAnError) {
    auto script = kestrova::testing::ScriptedResponse::stream({{"data: partial\n\n", 0ms}});
    script.close_abruptly = true;
    server.respond("GET", "/cut", script);
    std::string got;
    auto r = kestrova::platform::http::stream(get("/cut"), nullptr, [&](std::string_view c) {
        got.append(c);
        return true;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(got, "data: partial\n\n");
    // Only asks that some curl code is given, without fixing which one an abrupt close leads to.
    EXPECT_NE(r.error().curl_code, 0);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_FALSE(r.error().cancelled);
}

TEST_F(HttpTest, HttpsOnlyRefusesPlainHttpAndRedirectsToIt) {
    server.respond("GET", "/plain", kestrova::testing::ScriptedResponse::text(200, "plain"));
    auto req = get("/plain");
    req.https_only = true;
    auto r = kestrova::platform::http::send(req);
    ASSERT_FALSE(r.has_value());
    // The scheme is rejected before any connection is made, which is why the server has logged
    // nothing.
    EXPECT_EQ(r.error().curl_code, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(server.request_count(), 0u);

    // From an HTTPS peer, a redirect down to plain HTTP is not followed.
    const std::string dir = ::testing::TempDir() + "https-only-cert";
    std::filesystem::create_directories(dir);
    auto identity = kestrova::testing::make_loopback_certificate(dir);
    ASSERT_TRUE(identity);
    // The same certificate identifies this server and, further down, serves as the client's CA
    // file. Verification therefore succeeds, and the redirect is the only thing left that can
    // fail.
    kestrova::testing::LoopbackServer tls(*identity);
    ASSERT_TRUE(tls.start());
    auto down = kestrova::testing::ScriptedResponse::text(302, "");
    // An absolute URL, since the target is on the other, plain HTTP server. A relative Location
    // would stay on HTTPS.
    down.headers = {{"Location", server.url("/plain")}};
    tls.respond("GET", "/down", down);
    tls.respond("GET", "/same", kestrova::testing::ScriptedResponse::text(200, "secure"));
    auto up = kestrova::testing::ScriptedResponse::text(302, "");
    up.headers = {{"Location", "/same"}};
    tls.respond("GET", "/up", up);
    kestrova::platform::http::Request secure;
    secure.url = tls.url("/down");
    secure.no_proxy = true;
    secure.ca_file = identity->cert_file;
    secure.follow_redirects = true;
    secure.https_only = true;
    auto refused = kestrova::platform::http::send(secure);
    ASSERT_FALSE(refused.has_value());
    // The zero here is the real proof: the plain server was not contacted, even though
    // follow_redirects is on.
    EXPECT_EQ(server.request_count(), 0u);
    // The counter-check: the same request follows a redirect that stays on HTTPS, so the refusal
    // above came from the change of scheme and not from redirects in general.
    secure.url = tls.url("/up");
    auto followed = kestrova::platform::http::send(secure);
    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(followed->body, "secure");
}

TEST(HttpRaw, BrokenRepliesAreErrorsWithCurlCodes) {
    struct Case {
        std::string reply;
        int code;
    };
    // The first server closes without sending a byte. The second announces 100 body bytes and
    // closes after the 5 of "short", so the body is known to be incomplete.
    for (const Case& c : {
             Case{"", CURLE_GOT_NOTHING},
             Case{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", CURLE_PARTIAL_FILE},
         }) {
        kestrova::testing::RawTcpServer raw(c.reply);
        ASSERT_TRUE(raw.start());
        kestrova::platform::http::Request req;
        req.url = raw.base_url() + "/x";
        req.no_proxy = true;
        auto r = kestrova::platform::http::send(req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().curl_code, c.code) << r.error().message;
        // Checks only the beginning, which leaves the client free to add detail after libcurl's
        // own text.
        EXPECT_TRUE(
            r.error().message.starts_with(curl_easy_strerror(static_cast<CURLcode>(c.code))))
            << r.error().message;
    }
}

// libcurl reads a header given as "Name:" with no value as an order to drop that header, so
// sending an empty one takes a special form. The raw server keeps the request's bytes, which shows
// what really went out.
TEST(HttpRaw, HeadersGoOutAsGivenIncludingEmptyOnes) {
    // A 204 has no body by definition, so the client can finish at the blank line although no
    // length is given.
    kestrova::testing::RawTcpServer raw("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_TRUE(raw.start());
    kestrova::platform::http::Request req;
    req.url = raw.base_url() + "/h";
    req.no_proxy = true;
    req.headers = {{"X-Empty", ""}, {"X-Key", "v a l"}};
    auto r = kestrova::platform::http::send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 204);
    auto heads = raw.request_heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("GET /h HTTP/1.1\r\n")) << heads[0];
    // The line break right after the colon shows that the header went out with an empty value.
    EXPECT_NE(heads[0].find("\r\nX-Empty:\r\n"), std::string::npos) << heads[0];
    EXPECT_NE(heads[0].find("\r\nX-Key: v a l"), std::string::npos) << heads[0];
    EXPECT_EQ(heads[0].find("Expect"), std::string::npos) << heads[0];
}

TEST(HttpRaw, RefusedConnectionNamesCurlCodeAndNoHeader) {
    kestrova::platform::http::Request req;
    // Nothing listens on this port, so the connection is refused at once and the failure is not a
    // time-out.
    req.url =
        "http://127.0.0.1:" + std::to_string(kestrova::testing::unused_loopback_port()) + "/v1";
    req.no_proxy = true;
    req.headers = {{"Authorization", "Bearer sk-very-secret"}};
    auto r = kestrova::platform::http::send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().curl_code, CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(r.error().unreachable);
    EXPECT_NE(r.error().message.find("Couldn't connect to server"), std::string::npos)
        << r.error().message;
    // Error text tends to end up in logs and on screens, so it must not carry header values such
    // as credentials.
    EXPECT_EQ(r.error().message.find("sk-very-secret"), std::string::npos);
    EXPECT_FALSE(r.error().timed_out);
}

TEST_F(HttpTest, TimeOutsEndSlowTransfers) {
    serve_slow_head();
    auto req = get("/slow-head");
    // Bounds the whole transfer. The server stays silent for a minute, so the limit strikes before
    // any header has arrived.
    req.timeout = 200ms;
    auto r = kestrova::platform::http::send(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_EQ(r.error().curl_code, CURLE_OPERATION_TIMEDOUT);

    // A stream that stalls after its first bytes falls under the low-speed limit.
    server.respond("GET", "/stall",
                   kestrova::testing::ScriptedResponse::stream({{"x", 0ms}, {"y", 60s}}));
    auto stall = get("/stall");
    // Asks for at least 1000 bytes per second, judged over one second. The stream delivers a
    // single byte and then pauses for a minute. libcurl reports this as a time-out too, hence the
    // same flag.
    stall.low_speed_limit = 1000;
    stall.low_speed_time = 1s;
    auto s = kestrova::platform::http::send(stall);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().timed_out);
}

// The head and the body are bounded apart: a slow head fails with no status; a body that
// stalls after the head fails with the head's status, so a caller can treat it as unreadable.
TEST_F(HttpTest, HeadAndBodyPhasesTimeOutApart) {
    serve_slow_head();
    auto head = get("/slow-head");
    head.head_timeout = 300ms;
    // Much longer than the head's limit, so a failure within moments can only come from the head
    // phase.
    head.body_timeout = 60s;
    auto h = kestrova::platform::http::send(head);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().timed_out);
    EXPECT_EQ(h.error().curl_code, CURLE_OPERATION_TIMEDOUT);
    // Zero stands for "no head received", which lets a caller tell this case from a stalled body.
    EXPECT_EQ(h.error().status, 0);

    auto stalled = kestrova::testing::ScriptedResponse::stream({{"[1,", 0ms}, {"2]", 60s}},
                                                               "application/json");
    // An unusual status, so the value in the error must come from the received head and not from a
    // default such as 200.
    stalled.status = 418;
    server.respond("GET", "/stall", stalled);
    auto body = get("/stall");
    body.head_timeout = 60s;
    body.body_timeout = 300ms;
    auto b = kestrova::platform::http::send(body);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().timed_out);
    EXPECT_EQ(b.error().status, 418);

    // A body that arrives in pieces, each well within the head's bound, is not cut by it: the
    // head's bound ends once the head is in.
    server.respond(
        "GET", "/pieces",
        kestrova::testing::ScriptedResponse::stream({{"a", 0ms}, {"b", 200ms}, {"c", 200ms}}));
    auto pieces = get("/pieces");
    // The pieces arrive at about 0, 200 and 400 ms. A head limit that kept running into the body
    // would strike at 300 ms and lose the "c".
    pieces.head_timeout = 300ms;
    pieces.body_timeout = 5s;
    auto p = kestrova::platform::http::send(pieces);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->body, "abc");
}

// send() keeps at most max_body bytes of an answer (64 MiB unless a request says otherwise): a
// length announced past it is refused from the head alone, and a body without an announced length
// is cut off as soon as it goes past. A body of exactly the cap is whole.
TEST(HttpCap, AnswersPastTheCapAreRefusedNamingIt) {
    EXPECT_EQ(kestrova::platform::http::Request{}.max_body, std::size_t{64} << 20);
    // The announced length is 67,108,865, one byte above 64 MiB, while only three bytes follow.
    // Without the check on the head, this would fail as an incomplete body and not as too large.
    kestrova::testing::RawTcpServer announced(
        "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nabc");
    ASSERT_TRUE(announced.start());
    kestrova::platform::http::Request req;
    req.url = announced.base_url() + "/big";
    req.no_proxy = true;
    auto big = kestrova::platform::http::send(req);
    ASSERT_FALSE(big.has_value());
    EXPECT_TRUE(big.error().too_large);
    EXPECT_EQ(big.error().message, "the answer is larger than 64 MiB");
    // The head was complete when the answer was refused, so its status is kept in the error.
    EXPECT_EQ(big.error().status, 200);

    kestrova::testing::LoopbackServer server;
    ASSERT_TRUE(server.start());
    const std::string kilo(1000, 'k');
    server.respond("GET", "/chunked",
                   kestrova::testing::ScriptedResponse::stream(
                       {{kilo.substr(0, 600), 0ms}, {kilo.substr(600), 0ms}}, "text/plain"));
    req.url = server.url("/chunked");
    // The body comes as 600 and then 400 bytes, with no length in the head. A cap of 1000 is met
    // exactly and passes. With 999 the first piece fits and the second brings the total one byte
    // over.
    for (const std::size_t cap : {std::size_t{1000}, std::size_t{999}}) {
        SCOPED_TRACE(cap);
        req.max_body = cap;
        auto r = kestrova::platform::http::send(req);
        if (cap == 1000) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_EQ(r->body, kilo);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().too_large);
            // 999 is not a whole number of KiB, so the size is written in bytes. The checks after
            // the loop cover the larger units: 3 << 10 is 3072 bytes, or 3 KiB.
            EXPECT_EQ(r.error().message, "the answer is larger than 999 bytes");
        }
    }
    EXPECT_EQ(kestrova::platform::http::size_text(std::uint64_t{2} << 30), "2 GiB");
    EXPECT_EQ(kestrova::platform::http::size_text(std::uint64_t{3} << 10), "3 KiB");
}

TEST(HttpReason, StandardPhrasesAndUnknownCodes) {
    // Codes without a phrase give an empty text and do not fall back to the phrase of their class:
    // 299 does not become "OK", and 599 does not borrow that of 500.
    const std::pair<long, std::string_view> cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {299, ""},
        {300, "Multiple Choices"},
        {302, "Found"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {599, ""},
        {0, ""},
    };
    for (const auto& [code, phrase] : cases)
        EXPECT_EQ(kestrova::platform::http::reason_phrase(code), phrase) << code;
}

TEST(HttpStatus, SuccessIsExactlyTheTwoHundreds) {
    // 200 and 299 are the edges of the range and 250 a code without a common meaning, so the test
    // is on the range and not on a list of known codes.
    for (long code : {200L, 201L, 204L, 250L, 299L})
        EXPECT_TRUE(kestrova::platform::http::is_success(code)) << code;
    // 199 and 300 lie just outside the edges. -200 would pass if the sign were ignored, and 0 is
    // the status of an exchange without a head.
    for (long code : {0L, -200L, 100L, 199L, 300L, 304L, 404L, 500L}) {
        EXPECT_FALSE(kestrova::platform::http::is_success(code)) << code;
    }
}

// A self-signed loopback server: refused against the default trust store, accepted once its
// certificate is given as the CA file.
TEST(HttpTls, PeerIsVerified) {
    const kestrova::testing::ScratchDir certs("kestrova-tls");
    auto identity = kestrova::testing::make_loopback_certificate(certs.path().string());
    ASSERT_TRUE(identity.has_value());
    kestrova::testing::LoopbackServer tls(*identity);
    ASSERT_TRUE(tls.start());
    tls.respond("GET", "/secure", kestrova::testing::ScriptedResponse::text(200, "trusted"));

    kestrova::platform::http::Request req;
    req.url = tls.url("/secure");
    req.no_proxy = true;
    auto untrusted = kestrova::platform::http::send(req);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().curl_code, CURLE_PEER_FAILED_VERIFICATION)
        << untrusted.error().message;
    // Verification fails during the TLS handshake, before any HTTP is written, so the server has
    // no request to log.
    EXPECT_EQ(tls.request_count(), 0u);

    // The only change from the refused request, so the success that follows is due to the CA file
    // alone.
    req.ca_file = identity->cert_file;
    auto trusted = kestrova::platform::http::send(req);
    ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
    EXPECT_EQ(trusted->body, "trusted");
}

// Header names, header values and methods are written into the request as text, so a line break or
// a space in the wrong place would change its structure. Such requests must fail before anything
// is sent, with a message that names the kind of problem but not the value.
TEST_F(HttpTest, UnsafeRequestsAreRefusedBeforeSending) {
    struct Case {
        kestrova::platform::http::Request req;
        const char* message;
    };
    auto with_header = [&](std::string name, std::string value) {
        auto r = get("/x");
        r.headers = {{std::move(name), std::move(value)}};
        return r;
    };
    auto with_method = [&](std::string m) {
        auto r = get("/x");
        r.method = std::move(m);
        return r;
    };
    for (const Case& c : {
             // The line break would end the header early and turn the rest of the value into a
             // second header.
             Case{with_header("Authorization", "Bearer sk-1\r\nX-Injected: 1"),
                  "invalid request header"},
             Case{with_header("Bad Name", "v"), "invalid request header"},
             Case{with_header("X-Nul", std::string("a\0b", 3)), "invalid request header"},
             Case{with_method("GET /other HTTP/1.1\r\n"), "invalid request method"},
             Case{with_method(""), "invalid request method"},
         }) {
        auto r = kestrova::platform::http::send(c.req);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().message.find("sk-1"), std::string::npos);
    }
    EXPECT_EQ(server.request_count(), 0u);

    kestrova::platform::http::Request file;
    // libcurl can also read local files through this scheme, so the client has to restrict it to
    // web protocols.
    file.url = "file:///etc/hostname";
    auto f = kestrova::platform::http::send(file);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().curl_code, CURLE_UNSUPPORTED_PROTOCOL);
}

}  // namespace
