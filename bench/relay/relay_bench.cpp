// Relay runs started through the program's invoke handler, as the page starts them, beside the
// in-process lane on the same one-agent flow.
//
// Events: the agent's turn streams kDeltas text pieces at once, from the fake cloud (relay lane)
// or from an OpenAI-compatible loopback endpoint (in-process lane); every run event goes through
// the channel forwarder into a page that counts them. Reported as events per second; curl
// reading the same cloud stream is the outside anchor.
//
// Stop: the time from composer_stop_flow_run to the run's end event while the stream is silent
// (one piece, then nothing), in both lanes.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/invoke_runs.h"
#include "core/upstream.h"
#include "testing/fake_openai_server.h"
#include "testing/fake_relay_cloud.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kDeltas = 2000;

struct Fixture : kestrova::bench::InvokeRuns {
    kestrova::testing::FakeRelayCloud& cloud = kestrova::testing::FakeRelayCloud::shared();
    kestrova::testing::FakeOpenAiServer model;

    Fixture() : InvokeRuns("kestrova-bench-relay") {
        cloud.reset();
        model.start();
        open(model.base_url());
    }
    ~Fixture() { model.stop(); }

    std::string start(bool relay) {
        json body{{"definition", flow()}, {"input", "go"}};
        if (relay) body["relay"] = {{"token", "bench-token"}};
        return start_run(std::move(body));
    }
    static json flow() {
        return json{
            {"id", "bench"},
            {"name", "Bench"},
            {"description", ""},
            {"nodes",
             json::array(
                 {json{{"id", "t"},
                       {"type", "message_trigger"},
                       {"position", {{"x", 0}, {"y", 0}}},
                       {"data", {{"name", "T"}}}},
                  json{{"id", "a"},
                       {"type", "agent"},
                       {"position", {{"x", 0}, {"y", 0}}},
                       {"data", {{"name", "A"}, {"agentConfig", {{"model", "bench:m"}}}}}}})},
            {"edges", json::array({json{{"id", "ta"}, {"source", "t"}, {"target", "a"}}})}};
    }
};

std::vector<kestrova::testing::CloudStep> cloud_pieces() {
    std::vector<kestrova::testing::CloudStep> steps;
    std::string batch;
    for (int i = 0; i < kDeltas; ++i) {
        batch +=
            "data: " + json{{"event", "delta"}, {"content", "w" + std::to_string(i) + " "}}.dump() +
            "\n\n";
        if (i % 50 == 49) {
            steps.push_back(kestrova::testing::CloudStep::raw(std::move(batch)));
            batch.clear();
        }
    }
    steps.push_back(kestrova::testing::CloudStep::raw(
        batch +
        "data: " + json{{"event", "usage"}, {"input_tokens", 1}, {"output_tokens", 1}}.dump() +
        "\n\ndata: {\"event\":\"run_complete\"}\n\n"));
    return steps;
}

std::vector<std::string> openai_pieces() {
    std::vector<std::string> out;
    for (int i = 0; i < kDeltas; ++i)
        out.push_back(
            kestrova::testing::FakeOpenAiServer::text_chunk("w" + std::to_string(i) + " "));
    out.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
    out.push_back("[DONE]");
    return out;
}

void BM_RelayEventsToThePage(benchmark::State& st) {
    Fixture f;
    f.cloud.script_run(kestrova::testing::RunScript::stream(cloud_pieces()));
    f.count_run_events(st, [&] { f.start(true); });
}
BENCHMARK(BM_RelayEventsToThePage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessEventsToThePage(benchmark::State& st) {
    Fixture f;
    f.model.reply_with(kestrova::testing::FakeOpenAiServer::stream_body(
        [] {
            std::string body;
            for (const auto& p : openai_pieces()) body += "data: " + p + "\n\n";
            return body;
        }(),
        50 * 80));
    f.count_run_events(st, [&] { f.start(false); });
}
BENCHMARK(BM_InProcessEventsToThePage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The outside anchor: curl reading the same cloud stream from the same fake.
void BM_CurlReadsTheRelayStream(benchmark::State& st) {
    Fixture f;
    f.cloud.script_run(kestrova::testing::RunScript::stream(cloud_pieces()));
    kestrova::bench::curl_reads_events(
        st, f.cloud.base_url() + kestrova::testing::FakeRelayCloud::kRunStream);
}
BENCHMARK(BM_CurlReadsTheRelayStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void stop_while_silent(benchmark::State& st, Fixture& f, bool relay) {
    double stop_ms = 0;
    for (auto _ : st) {
        const std::string run_id = f.start(relay);
        f.page->wait_streaming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well into the silence
        const auto stopped_at = Clock::now();
        f.call("composer_stop_flow_run", {{"runId", run_id}});
        const auto ended_at = f.page->wait_end();
        stop_ms += std::chrono::duration<double, std::milli>(ended_at - stopped_at).count();
        f.wait_idle();
        // A silent reply holds one of the fake's few server workers until it is released.
        f.cloud.end_silences();
    }
    st.counters["stop_to_end_ms"] = stop_ms / static_cast<double>(st.iterations());
}

void BM_RelayStopWhileSilent(benchmark::State& st) {
    Fixture f;
    f.cloud.script_run(kestrova::testing::RunScript::stream(
        {kestrova::testing::CloudStep::event({{"event", "delta"}, {"content", "thinking"}}),
         kestrova::testing::CloudStep::silence(std::chrono::seconds(60))}));
    stop_while_silent(st, f, true);
}
BENCHMARK(BM_RelayStopWhileSilent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_InProcessStopWhileSilent(benchmark::State& st) {
    Fixture f;
    kestrova::testing::ScriptedResponse silent = kestrova::testing::ScriptedResponse::stream(
        {{"data: " + kestrova::testing::FakeOpenAiServer::text_chunk("thinking") + "\n\n",
          std::chrono::milliseconds(0)},
         // Silent long enough to be stopped in, short enough to give its
         // server worker back before the iterations run out of them.
         {"data: [DONE]\n\n", std::chrono::milliseconds(1000)}});
    f.model.reply_with(silent);
    stop_while_silent(st, f, false);
}
BENCHMARK(BM_InProcessStopWhileSilent)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    // The cloud's address is read once, on the first request: point it at the fake first.
    (void)kestrova::testing::FakeRelayCloud::shared();
    if (kestrova::core::api_base() != kestrova::testing::FakeRelayCloud::shared().base_url())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
