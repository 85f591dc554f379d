// Throughput of reading a streamed chat reply into what it says (the answer text, the reasoning
// text, each tool call, the usage), beside two references run on the same bytes in the same run:
// the eventsource-parser package under node (cutting events, reading each payload with
// JSON.parse and putting the same four together), and a plain newline scan (the floor: no
// decoding, no JSON). Both sides time their rounds inside their own process, and the ratio is
// printed once the reply each side put together was found the same. A last benchmark streams the
// reply from a loopback server to a deliberately slow consumer and reports how much the process
// grew meanwhile: the bounded channel should keep it flat, whatever the size of the reply.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/ratio.h"
#include "bench/sse_stream/recorded_stream.h"
#include "llm_core/stream_channel.h"
#include "platform/rt.h"
#include "sdk/llm_providers/openai_compat.h"
#include "sdk/llm_providers/sse/openai.h"
#include "testing/http_server.h"

namespace {

using namespace kestrova::sdk;

constexpr std::size_t kStreamBytes = 10 * 1024 * 1024;

const std::string& body() {
    static const std::string b = kestrova::bench::recorded_stream(kStreamBytes);
    return b;
}

const std::string& long_body() {
    static const std::string b = kestrova::bench::recorded_stream(4 * kStreamBytes);
    return b;
}

struct Counting : kestrova::sdk::EventSink {
    std::size_t events = 0;
    void send(kestrova::llm::StreamEvent e) override {
        benchmark::DoNotOptimize(e);
        ++events;
    }
};

// What a reply said, put together from its events as a client shows it.
struct Collecting : kestrova::sdk::EventSink {
    std::size_t events = 0;
    std::string text;
    std::string reasoning;
    std::vector<kestrova::llm::StreamEvent::ToolCall> calls;
    std::optional<kestrova::llm::Usage> usage;
    void send(kestrova::llm::StreamEvent e) override {
        ++events;
        if (auto* d = e.get_if<kestrova::llm::StreamEvent::Delta>()) {
            if (d->kind == kestrova::llm::StreamType::Text) text += d->text;
            if (d->kind == kestrova::llm::StreamType::Reasoning) reasoning += d->text;
        } else if (auto* call = e.get_if<kestrova::llm::StreamEvent::ToolCall>()) {
            calls.push_back(std::move(*call));
        } else if (auto* done = e.get_if<kestrova::llm::StreamEvent::Done>()) {
            usage = done->usage;
        }
    }
    // The same shape the node script writes.
    nlohmann::json reply() const {
        nlohmann::json out{{"text", text}, {"reasoning", reasoning}};
        out["tool_calls"] = nlohmann::json::array();
        for (const auto& c : calls)
            out["tool_calls"].push_back(
                {{"id", c.id.value_or("")}, {"name", c.name}, {"arguments", c.arguments}});
        out["usage"] = usage ? nlohmann::json{{"prompt_tokens", usage->input_tokens},
                                              {"completion_tokens", usage->output_tokens}}
                             : nlohmann::json();
        return out;
    }
};

// Our reply from the last round, by chunk size, for the comparison with node's.
std::map<std::int64_t, nlohmann::json>& our_replies() {
    static std::map<std::int64_t, nlohmann::json> all;
    return all;
}

std::string what_for_chunk(std::int64_t chunk) {
    return chunk == 1024
               ? "SSE reply to stream events, 1 KiB chunks, vs eventsource-parser (node)"
               : "SSE reply to stream events, 16 KiB chunks, vs eventsource-parser (node)";
}

// Where two replies part: which of their parts differs, and the first place in it.
std::string where_differ(const nlohmann::json& ours, const nlohmann::json& theirs) {
    for (const char* part : {"text", "reasoning", "tool_calls", "usage"}) {
        if (!ours.contains(part) || !theirs.contains(part)) return std::string("no ") + part;
        if (ours[part] == theirs[part]) continue;
        const std::string a = ours[part].dump();
        const std::string b = theirs[part].dump();
        std::size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        const std::size_t from = i > 40 ? i - 40 : 0;
        return std::string(part) + " differs at byte " + std::to_string(i) + ": ours ..." +
               a.substr(from, 80) + ", node ..." + b.substr(from, 80);
    }
    return "";
}

void report(benchmark::State& state, std::size_t bytes_per_round, std::size_t events_per_round) {
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes_per_round) * state.iterations());
    state.counters["events/s"] = benchmark::Counter(
        static_cast<double>(events_per_round) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["events"] = static_cast<double>(events_per_round);
}

void BM_ParseToStreamEvents(benchmark::State& state) {
    const std::string& b = body();
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::size_t events = 0;
    nlohmann::json reply;
    for (auto _ : state) {
        Collecting sink;
        kestrova::sdk::OpenAiSseProcessor p(
            sink, "vendor/model-large", kestrova::llm::ReasoningFormat::ReasoningContent, nullptr);
        for (std::size_t i = 0; i < b.size(); i += chunk)
            p.on_chunk(std::string_view(b).substr(i, chunk));
        auto result = p.on_end();
        benchmark::DoNotOptimize(result);
        events = sink.events;
        state.PauseTiming();
        reply = sink.reply();
        state.ResumeTiming();
    }
    our_replies()[state.range(0)] = std::move(reply);
    report(state, b.size(), events);
}
// Wall time, the clock the node side is timed on too (it times its own rounds with hrtime).
BENCHMARK(BM_ParseToStreamEvents)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same, with every event crossing the bounded channel of 64 to a consumer thread.
void BM_ParseThroughChannel(benchmark::State& state) {
    const std::string& b = body();
    std::size_t events = 0;
    for (auto _ : state) {
        auto [tx, rx] = kestrova::llm::stream_channel(64);
        std::jthread consumer([rx = std::move(rx), &events]() mutable {
            std::size_t n = 0;
            while (auto e = rx.recv()) ++n;
            events = n;
        });
        struct ToChannel : kestrova::sdk::EventSink {
            explicit ToChannel(kestrova::llm::StreamSender t) : tx(std::move(t)) {}
            kestrova::llm::StreamSender tx;
            void send(kestrova::llm::StreamEvent e) override { tx.send(std::move(e)); }
        };
        {
            ToChannel sink(std::move(tx));
            kestrova::sdk::OpenAiSseProcessor p(sink, "vendor/model-large",
                                                kestrova::llm::ReasoningFormat::ReasoningContent,
                                                nullptr);
            for (std::size_t i = 0; i < b.size(); i += 16384)
                p.on_chunk(std::string_view(b).substr(i, 16384));
            p.on_end();
        }
        consumer.join();
    }
    report(state, b.size(), events);
}
BENCHMARK(BM_ParseThroughChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: find every line end, nothing else.
void BM_NewlineScan(benchmark::State& state) {
    const std::string& b = body();
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        const char* p = b.data();
        const char* end = p + b.size();
        while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(hit) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    report(state, b.size(), lines);
}
BENCHMARK(BM_NewlineScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// eventsource-parser under node, over the same bytes written to a file. The node script times
// its own rounds after a warm-up, so process start-up is not counted, and writes the reply its
// last round put together, which is compared with ours.
void BM_EventsourceParserNode(benchmark::State& state) {
    const std::filesystem::path dir = KESTROVA_SSE_BENCH_DIR;
    if (!std::filesystem::exists(dir / "node_modules" / "eventsource-parser")) {
        state.SkipWithError("eventsource-parser is not installed (run scripts/setup.sh)");
        return;
    }
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("kestrova-sse-bench-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(file, std::ios::binary);
        out << body();
    }
    const std::filesystem::path reply_file = file.string() + ".reply.json";
    constexpr int kRounds = 5;
    const std::string command = "node '" + (dir / "parse_eventsource.mjs").string() + "' '" +
                                file.string() + "' " + std::to_string(state.range(0)) + " " +
                                std::to_string(kRounds) + " '" + reply_file.string() + "'";
    double events = 0;
    for (auto _ : state) {
        std::FILE* pipe = ::popen(command.c_str(), "r");
        std::string output;
        char buf[512];
        while (pipe && std::fgets(buf, sizeof buf, pipe)) output += buf;
        int status = pipe ? ::pclose(pipe) : -1;
        auto reply = nlohmann::json::parse(output, nullptr, false);
        if (status != 0 || reply.is_discarded() || !reply.contains("seconds")) {
            state.SkipWithError("node failed");
            break;
        }
        state.SetIterationTime(reply["seconds"].get<double>() / kRounds);
        events = reply["events"].get<double>();
    }
    std::filesystem::remove(file);
    std::ifstream reply_in(reply_file);
    const auto theirs = nlohmann::json::parse(reply_in, nullptr, false);
    std::filesystem::remove(reply_file);
    const std::string what = what_for_chunk(state.range(0));
    const auto ours = our_replies().find(state.range(0));
    if (ours == our_replies().end()) {
        kestrova::bench::record_check(what, false, "our side did not run");
    } else if (theirs.is_discarded()) {
        kestrova::bench::record_check(what, false, "node wrote no reply");
    } else if (const std::string where = where_differ(ours->second, theirs); !where.empty()) {
        kestrova::bench::record_check(what, false, where);
    } else {
        kestrova::bench::record_check(
            what, true,
            "the same reply: " + std::to_string(ours->second["text"].get<std::string>().size()) +
                " bytes of text, " +
                std::to_string(ours->second["reasoning"].get<std::string>().size()) +
                " of reasoning, " + std::to_string(ours->second["tool_calls"].size()) +
                " tool calls, the usage");
    }
    report(state, body().size(), static_cast<std::size_t>(events));
}
BENCHMARK(BM_EventsourceParserNode)
    ->Arg(1024)
    ->Arg(16384)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A loopback server sends the whole reply as fast as it can; the consumer pauses every few
// events, so the channel stays full and the producer has to hold the download back.
// Run for two reply sizes: the growth must not follow the size.
void BM_SlowConsumerMemory(benchmark::State& state) {
    const std::string& b = state.range(0) == 10 ? body() : long_body();
    kestrova::testing::LoopbackServer server;
    server.route("POST", "/v1/chat/completions",
                 [&b](const httplib::Request&, httplib::Response& res) {
                     res.set_chunked_content_provider(
                         "text/event-stream", [&b](std::size_t offset, httplib::DataSink& sink) {
                             if (offset >= b.size()) {
                                 sink.done();
                                 return true;
                             }
                             std::size_t n = std::min<std::size_t>(16384, b.size() - offset);
                             return sink.write(b.data() + offset, n);
                         });
                 });
    if (!server.start()) {
        state.SkipWithError("cannot bind loopback");
        return;
    }
    kestrova::sdk::OpenAiCompatProvider provider("bench", server.base_url() + "/v1", "sk-bench");
    kestrova::llm::ChatRequest request;
    request.model = "vendor/model-large";
    request.reasoning_format = kestrova::llm::ReasoningFormat::ReasoningContent;

    long growth = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        const long before = resident_kib();
        long peak = before;
        auto [tx, rx] = kestrova::llm::stream_channel(64);
        auto task =
            kestrova::platform::rt::spawn([&provider, &request, tx = std::move(tx)]() mutable {
                return provider.chat_stream(request, std::move(tx));
            });
        std::size_t n = 0;
        while (auto e = rx.recv()) {
            if (++n % 256 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
                peak = std::max(peak, resident_kib());
            }
        }
        (void)task.join();
        growth = std::max(growth, peak - before);
        events = n;
    }
    server.stop();
    report(state, b.size(), events);
    state.counters["rss_growth_KiB"] = static_cast<double>(growth);
    state.counters["body_KiB"] = static_cast<double>(b.size() / 1024);
}
BENCHMARK(BM_SlowConsumerMemory)
    ->Arg(10)
    ->Arg(40)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return kestrova::bench::run_and_print_ratios(
        argc, argv,
        {{what_for_chunk(1024), "BM_ParseToStreamEvents/1024", "BM_EventsourceParserNode/1024"},
         {what_for_chunk(16384), "BM_ParseToStreamEvents/16384",
          "BM_EventsourceParserNode/16384"}});
}
