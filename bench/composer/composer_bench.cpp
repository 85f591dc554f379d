// Flow runs started through the program's invoke handler, as the page starts them.
//
// Events: one agent whose model streams kDeltas text pieces at once from a loopback endpoint;
// every run event goes through the channel forwarder and the channel into a page that counts
// them. Reported as events per second, beside curl's library (libcurl, in this process as ours
// is) reading the same stream from the same endpoint and taking each "data:" line's text piece
// out of its JSON, as a client of the endpoint does. The ratio is printed once the text pieces
// that reached the page (its LlmDelta events) and those libcurl read were the same, in order.
//
// Stop: the time from composer_stop_flow_run to the run's end event on the channel, while the
// model streams (the endpoint writes a piece every 5 ms for a long time) and between two steps
// (stopped from inside the first step's end event); with the bytes the endpoint still wrote
// after the stop.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "bench/invoke_runs.h"
#include "bench/ratio.h"
#include "testing/fake_openai_server.h"
#include "testing/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kDeltas = 2000;

std::string delta_line(int i) {
    return "data: " +
           kestrova::testing::FakeOpenAiServer::text_chunk("w" + std::to_string(i) + " ") + "\n\n";
}

// The endpoint: every reply is a stream of `pieces` deltas `gap` apart; it counts what it wrote.
struct Endpoint {
    kestrova::testing::LoopbackServer server;
    std::atomic<int> pieces{kDeltas};
    std::atomic<int> gap_ms{0};
    std::atomic<uint64_t> bytes{0};

    Endpoint() {
        server.route(
            "POST", "/v1/chat/completions",
            [this](const httplib::Request&, httplib::Response& res) {
                const int total = pieces.load();
                const int gap = gap_ms.load();
                auto next = std::make_shared<int>(0);
                res.set_chunked_content_provider(
                    "text/event-stream", [this, total, gap, next](size_t, httplib::DataSink& sink) {
                        if (*next > total) {
                            sink.done();
                            return true;
                        }
                        if (gap > 0 && !server.sleep_unless_stopped(std::chrono::milliseconds(gap)))
                            return false;
                        const std::string line =
                            *next < total ? delta_line(*next) : std::string("data: [DONE]\n\n");
                        ++*next;
                        if (!sink.write(line.data(), line.size())) return false;
                        bytes += line.size();
                        return true;
                    });
            });
        server.start();
    }
    std::string base_url() const { return server.base_url() + "/v1"; }
};

struct Fixture : kestrova::bench::InvokeRuns {
    Endpoint endpoint;

    Fixture() : InvokeRuns("kestrova-bench-composer") { open(endpoint.base_url()); }
    ~Fixture() { endpoint.server.stop(); }

    // Starts the flow; gives the run id.
    std::string start(const json& flow) {
        return start_run({{"definition", flow}, {"input", "go"}});
    }
};

json flow_of(int agents) {
    json nodes = json::array({json{{"id", "t"},
                                   {"type", "message_trigger"},
                                   {"position", {{"x", 0}, {"y", 0}}},
                                   {"data", {{"name", "T"}}}}});
    json edges = json::array();
    std::string previous = "t";
    for (int i = 0; i < agents; ++i) {
        const std::string id = "a" + std::to_string(i);
        nodes.push_back(json{{"id", id},
                             {"type", "agent"},
                             {"position", {{"x", 0}, {"y", 0}}},
                             {"data", {{"name", id}, {"agentConfig", {{"model", "bench:m"}}}}}});
        edges.push_back(json{{"id", previous + id}, {"source", previous}, {"target", id}});
        previous = id;
    }
    return json{{"id", "bench"},
                {"name", "Bench"},
                {"description", ""},
                {"nodes", nodes},
                {"edges", edges}};
}

// The text pieces each side received in its last run, in order.
struct Pieces {
    std::optional<std::vector<std::string>> ours;
    std::optional<std::vector<std::string>> theirs;
};
Pieces& pieces() {
    static Pieces p;
    return p;
}

const std::string kWhat = "2,000 streamed text pieces from a loopback endpoint, in this process";

void compare_when_both() {
    const Pieces& p = pieces();
    if (!p.ours || !p.theirs) return;
    std::string detail;
    if (*p.ours == *p.theirs) {
        detail = "the same " + std::to_string(p.ours->size()) + " text pieces, in order";
    } else {
        detail = std::to_string(p.ours->size()) + " pieces reached the page, libcurl read " +
                 std::to_string(p.theirs->size());
        for (std::size_t i = 0; i < std::min(p.ours->size(), p.theirs->size()); ++i) {
            if ((*p.ours)[i] != (*p.theirs)[i]) {
                detail += "; piece " + std::to_string(i) + " differs";
                break;
            }
        }
    }
    kestrova::bench::record_check(kWhat, *p.ours == *p.theirs, detail);
}

void BM_RunEventsToThePage(benchmark::State& st) {
    Fixture f;
    f.endpoint.pieces = kDeltas;
    const json flow = flow_of(1);
    std::mutex mu;
    std::vector<std::string> received;
    f.page->on_message = [&](const json& m) {
        if (m["type"] != "LlmDelta") return;
        std::lock_guard lock(mu);
        received.push_back(m["content"].get<std::string>());
    };
    f.count_run_events(st, [&] {
        {
            std::lock_guard lock(mu);
            received.clear();
        }
        f.start(flow);
    });
    f.page->on_message = nullptr;
    std::lock_guard lock(mu);
    pieces().ours = received;
    compare_when_both();
}
BENCHMARK(BM_RunEventsToThePage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The outside anchor: libcurl posting "{}" and reading the stream to its end, its "data:" lines'
// text pieces taken out as they arrive; a fresh handle (and connection) each run, as a run of
// ours opens its own request.
struct CurlReader {
    std::string pending;
    std::vector<std::string> texts;

    static std::size_t take(char* bytes, std::size_t, std::size_t n, void* self) {
        auto* r = static_cast<CurlReader*>(self);
        r->pending.append(bytes, n);
        std::size_t start = 0;
        for (std::size_t end; (end = r->pending.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string_view line(r->pending.data() + start, end - start);
            if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
            const json event = json::parse(line.substr(6), nullptr, false);
            if (event.is_discarded()) continue;
            const json& delta = event["choices"][0]["delta"];
            if (delta.contains("content") && delta["content"].is_string())
                r->texts.push_back(delta["content"].get<std::string>());
        }
        r->pending.erase(0, start);
        return n;
    }
};

void BM_LibcurlReadsTheSameStream(benchmark::State& st) {
    Fixture f;
    f.endpoint.pieces = kDeltas;
    const std::string url = f.endpoint.base_url() + "/chat/completions";
    std::size_t events = 0;
    CurlReader reader;
    for (auto _ : st) {
        reader = CurlReader{};
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlReader::take);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reader);
        const CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) return st.SkipWithError(curl_easy_strerror(rc));
        events += reader.texts.size();
    }
    st.counters["events/s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    pieces().theirs = reader.texts;
    compare_when_both();
}
BENCHMARK(BM_LibcurlReadsTheSameStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StopWhileStreaming(benchmark::State& st) {
    Fixture f;
    f.endpoint.pieces = 2000;  // ten seconds of stream unless stopped
    f.endpoint.gap_ms = 5;
    const json flow = flow_of(2);
    double stop_ms = 0, after_bytes = 0;
    for (auto _ : st) {
        const std::string run_id = f.start(flow);
        f.page->wait_streaming();
        const uint64_t at_stop = f.endpoint.bytes.load();
        const auto stopped_at = Clock::now();
        f.call("composer_stop_flow_run", {{"runId", run_id}});
        const auto ended_at = f.page->wait_end();
        stop_ms += std::chrono::duration<double, std::milli>(ended_at - stopped_at).count();
        f.wait_idle();
        // Whatever the endpoint writes from here on is written to a closed or unread connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after_bytes += static_cast<double>(f.endpoint.bytes.load() - at_stop);
    }
    st.counters["stop_to_end_ms"] = stop_ms / static_cast<double>(st.iterations());
    st.counters["bytes_after_stop"] = after_bytes / static_cast<double>(st.iterations());
}
BENCHMARK(BM_StopWhileStreaming)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StopBetweenSteps(benchmark::State& st) {
    Fixture f;
    f.endpoint.pieces = 3;
    f.endpoint.gap_ms = 0;
    const json flow = flow_of(3);
    double stop_ms = 0;
    std::string run_id;
    std::mutex mu;
    Clock::time_point stopped_at;
    f.page->on_message = [&](const json& m) {
        // Called on the run's own thread as the first step's end is emitted: stop right here.
        if (m["type"] == "PipelineStepDone" && m["step"] == 0) {
            std::string id;
            {
                std::lock_guard lock(mu);
                id = run_id;
            }
            stopped_at = Clock::now();
            f.call("composer_stop_flow_run", {{"runId", id}});
        }
    };
    for (auto _ : st) {
        {
            std::lock_guard lock(mu);
            run_id.clear();
        }
        // The id is known only once the start answers; the first step cannot end before that
        // with a three-piece stream, but hold the run id under the lock all the same.
        f.page->reset();
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        std::unique_lock hold(mu);
        auto inv = f.invocation("composer_start_flow_run",
                                {{"definition", flow},
                                 {"input", "go"},
                                 {"onEvent", "kestrova-channel:" + std::to_string(++f.channel)}},
                                answer);
        f.handler(inv);
        run_id = json::parse(future.get());
        hold.unlock();
        const auto ended_at = f.page->wait_end();
        stop_ms += std::chrono::duration<double, std::milli>(ended_at - stopped_at).count();
        f.wait_idle();
    }
    st.counters["stop_to_end_ms"] = stop_ms / static_cast<double>(st.iterations());
}
BENCHMARK(BM_StopBetweenSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int rc = kestrova::bench::run_and_print_ratios(
        argc, argv, {{kWhat, "BM_RunEventsToThePage", "BM_LibcurlReadsTheSameStream"}});
    curl_global_cleanup();
    return rc;
}
