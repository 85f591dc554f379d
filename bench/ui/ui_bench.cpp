// The composer page in the program's real window (run under a display, e.g.
//   WEBKIT_DISABLE_DMABUF_RENDERER=1 xvfb-run -a -s "-screen 0 1600x1000x24" ./kestrova_ui_bench):
// - from the window being shown to the composer being usable (palette and last canvas there);
// - frame times of the live run view while a loopback OpenAI-compatible server streams 2,000
//   deltas per second, beside the same page with the run view off (another tab shown), and a
//   check that every delta reached the view.
// The ratio line sets the run's time with the run view shown beside the same run with it off;
// it is printed once both runs' text, read back from the view after each, was the whole
// stream, piece by piece and in order.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/program_window.h"
#include "bench/ratio.h"
#include "testing/fake_openai_server.h"
#include "testing/web_view.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The text in kWhat spells out this count, so the two have to change together. It must also stay a
// multiple of kDeltasPerChunk: the stream is built from 6000 / 2 = 3,000 chunks, and a remainder
// would be dropped while expected_text still counted it.
constexpr int kDeltas = 6000;       // three seconds of stream
constexpr int kDeltasPerChunk = 2;  // two events every millisecond: 2,000 per second

// Runs the app's loop on this thread until done() holds or the limit passes. The callers here drop
// the result and look at their own state afterwards, so a timeout shows up as a value that was
// never set.
bool pump_until(kestrova::platform::shell::App& app, const std::function<bool()>& done,
                std::chrono::seconds limit) {
    return kestrova::testing::pump_blocking_until(app, done, limit, std::chrono::milliseconds(5));
}

// The page's answer to a script, as JSON text.
std::optional<json> eval(kestrova::platform::shell::App& app, WebKitWebView* view,
                         const std::string& script) {
    struct Out {
        bool done = false;
        std::optional<json> value;
    } out;
    // The call returns at once and its answer arrives through the main loop, so out holds nothing
    // until the loop has been pumped below.
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Out*>(data);
            // Set before the result is looked at, so a script that throws also ends the wait; it
            // then leaves the value empty.
            o->done = true;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                     result, nullptr);
            if (!v) return;
            char* text = jsc_value_to_json(v, 0);
            // Parsing runs with exceptions off, since a throw from here would pass through the C
            // code that called this callback.
            if (text) o->value = json::parse(text, nullptr, false);
            g_free(text);
            g_object_unref(v);
        },
        &out);
    pump_until(
        app, [&] { return out.done; }, std::chrono::seconds(10));
    return out.value;
}

// Asks the page again and again until the script gives a real answer. No value, null and false all
// mean "not yet", while 0 or an empty string counts as an answer. The deadline is checked between
// scripts only, so a slow eval can run past it by up to its own 10 seconds.
std::optional<json> wait_value(kestrova::platform::shell::App& app, WebKitWebView* view,
                               const std::string& script, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto v = eval(app, view, script);
        if (v && !v->is_null() && *v != false) return v;
        pump_until(
            app, [] { return false; }, std::chrono::seconds(0));
        // A pause of about 5 ms between two scripts. The loop is pumped rather than the thread put
        // to sleep, because the window needs this thread to make progress.
        const auto until = Clock::now() + std::chrono::milliseconds(5);
        pump_until(
            app, [&] { return Clock::now() > until; }, std::chrono::seconds(1));
    }
    return std::nullopt;
}

// One server-sent event: a data line closed by a blank line, which is what separates it from the
// next event. For "tok " the JSON is {"choices":[{"delta":{"content":"tok "},"index":0}]}.
std::string chunk(const std::string& text) {
    return "data: " +
           json{{"choices", json::array({json{{"index", 0}, {"delta", json{{"content", text}}}}})}}
               .dump() +
           "\n\n";
}

// A per-user folder whose provider file points at the loopback server, and a canvas of one agent
// that the page restores at start.
struct World {
    // The process id keeps two benches running at once out of each other's folder.
    fs::path home = fs::temp_directory_path() / ("kestrova-ui-bench-" + std::to_string(getpid()));
    kestrova::testing::FakeOpenAiServer server;

    // The order matters: the server is started before its base_url() goes into providers.json, and
    // all files are in place before HOME points at the folder. The benchmarks call world() before
    // they build a window, so the program starts with this home.
    World() {
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(home);
        fs::create_directories(home / ".kestrova" / "USER");
        fs::create_directories(home / ".kestrova" / "flows" / ".autosave");
        server.start();
        std::vector<kestrova::testing::Chunk> chunks;
        for (int i = 0; i < kDeltas / kDeltasPerChunk; ++i) {
            // Both events of a chunk are joined into one piece of data, so a single 1 ms step
            // carries two deltas.
            std::string data;
            // Tokens as a model sends them: a short word and its space.
            for (int k = 0; k < kDeltasPerChunk; ++k) data += chunk("tok ");
            chunks.push_back({data, std::chrono::milliseconds(1)});
        }
        // The stream ends as the OpenAI protocol does, with a finish_reason and then [DONE].
        // Neither adds text, so expected_text leaves them out.
        chunks.push_back(
            {"data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
             {}});
        chunks.push_back({"data: [DONE]\n\n", {}});
        server.reply_with(kestrova::testing::ScriptedResponse::stream(std::move(chunks)));
        std::ofstream(home / ".kestrova" / "USER" / "providers.json")
            << json::array(
                   {json{{"kind", "local"}, {"base_url", server.base_url()}, {"api_key", "k"}}})
                   .dump();
        // The part of the agent's model before the colon, "local", is the kind given to the
        // provider above.
        json canvas = {
            {"id", "canvas"},
            {"name", "Bench"},
            {"description", ""},
            {"nodes", json::array({json{{"id", "trigger-1"},
                                        {"type", "message_trigger"},
                                        {"position", {{"x", 40}, {"y", 160}}},
                                        {"data", {{"name", "Message"}}}},
                                   json{{"id", "agent-1"},
                                        {"type", "agent"},
                                        {"position", {{"x", 260}, {"y", 140}}},
                                        {"data",
                                         {{"name", "Streamer"},
                                          {"agentConfig", {{"model", "local:bench"}}}}}}})},
            {"edges",
             json::array({json{{"id", "edge-1"}, {"source", "trigger-1"}, {"target", "agent-1"}}})},
            {"editor", {{"flowId", nullptr}, {"dirty", false}}},
        };
        std::ofstream(home / ".kestrova" / "flows" / ".autosave" / "canvas.json") << canvas.dump();
        setenv("HOME", home.c_str(), 1);
    }
    ~World() {
        server.stop();
        fs::remove_all(home);
    }
};

// Built on the first call and shared by both benchmarks; the server stops and the folder goes when
// the process exits.
World& world() {
    static World w;
    return w;
}

// One program window and its app, for as long as the object lives. build() has to succeed before
// view() is called, because view() uses app without checking it.
struct Harness {
    std::shared_ptr<kestrova::desktop::ManagedState> state =
        std::make_shared<kestrova::desktop::ManagedState>();
    // Wall-clock time, because it is subtracted from a page time counted from the Unix epoch; a
    // steady clock has no zero in common with the page.
    std::optional<std::chrono::system_clock::time_point> shown;
    std::optional<kestrova::platform::shell::App> app;

    // The callback keeps a pointer to this object, so a Harness must stay where it was built.
    // False means no window could be started.
    bool build() {
        return kestrova::bench::start_program_window(
            app, state, nullptr, [this] { shown = std::chrono::system_clock::now(); });
    }

    // The web view may not exist yet when build() returns, so this pumps until it does; after 20
    // seconds without one the result is null.
    WebKitWebView* view() {
        WebKitWebView* v = nullptr;
        pump_until(
            *app, [&] { return (v = app->handle().webview("main")) != nullptr; },
            std::chrono::seconds(20));
        return v;
    }

    // Runs before the members are destroyed, so the window can still be looked up through app. A
    // Harness whose build() failed may have no app, and then nothing is left to close.
    ~Harness() {
        if (!app) return;
        if (GtkWindow* w = app->handle().gtk_window("main")) gtk_widget_destroy(GTK_WIDGET(w));
        pump_until(
            *app, [] { return true; }, std::chrono::seconds(1));
    }
};

// Gives null until the page sets its interactive flag, which keeps wait_value polling. After that
// it is the mark's moment in milliseconds since the Unix epoch: timeOrigin plus the mark's offset
// from it.
const char* const kInteractiveAt =
    "document.documentElement.dataset.interactive === 'true' ?"
    " performance.timeOrigin + performance.getEntriesByName('composer-interactive')[0].startTime : "
    "null";

// Each iteration opens a new window, so no page is measured twice. Only the span from shown to
// interactive is reported as time; building and closing the window stay out of it.
void BM_WindowShownToComposerInteractive(benchmark::State& state) {
    world();
    double total = 0;
    for (auto _ : state) {
        Harness h;
        if (!h.build()) {
            state.SkipWithError("no display: run under xvfb-run");
            return;
        }
        WebKitWebView* view = h.view();
        auto at = view ? wait_value(*h.app, view, kInteractiveAt, std::chrono::seconds(30))
                       : std::nullopt;
        if (!at || !h.shown) {
            state.SkipWithError("the composer did not come up");
            return;
        }
        const double shown_ms =
            std::chrono::duration<double, std::milli>(h.shown->time_since_epoch()).count();
        // Both values are epoch milliseconds: shown at 1,000,050 and interactive at 1,000,250
        // gives 200 ms, reported as 0.2 seconds.
        const double ms = at->get<double>() - shown_ms;
        state.SetIterationTime(ms / 1000.0);
        total += ms;
    }
    // The library divides the total by the iterations: 600 ms over three windows shows as 200.
    state.counters["shown_to_interactive_ms"] =
        benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WindowShownToComposerInteractive)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Names the check in compare_when_both and the ratio in main; both must use the same text to
// belong together.
const std::string kWhat = "a run of 6,000 streamed pieces with the run view shown vs off";

// The text the view showed after each side's runs: every run's, or none once one fell short.
struct ViewTexts {
    // Index 0 is the run view off, 1 is shown. Empty means that side has not finished a run yet,
    // which differs from false.
    std::optional<bool> whole[2];  // by arg: every run's text was the whole stream
    std::string first_wrong;
};
ViewTexts& view_texts() {
    static ViewTexts v;
    return v;
}

// The text of the whole stream as the view should show it.
const std::string& expected_text() {
    // Built once, 6,000 times four characters, so 24,000 in all.
    static const std::string text = [] {
        std::string t;
        for (int i = 0; i < kDeltas; ++i) t += "tok ";
        return t;
    }();
    return text;
}

// Called at the end of each side. The first call finds the other side empty and returns; the
// second records the check. If a filter picks one side only, no check is recorded.
void compare_when_both() {
    const ViewTexts& v = view_texts();
    if (!v.whole[0] || !v.whole[1]) return;
    const bool same = *v.whole[0] && *v.whole[1];
    kestrova::bench::record_check(kWhat, same,
                                  same ? "both views showed the whole stream, " +
                                             std::to_string(kDeltas) + " pieces, after every run"
                                       : v.first_wrong);
}

// Arg 1: the run view (Output tab) is shown while the run streams; arg 0: another tab is shown,
// so the page only takes the events in.
void BM_RunViewFrames(benchmark::State& state) {
    world();
    const bool view_on = state.range(0) == 1;
    // One window serves all iterations of a side, so later runs happen on a page that has already
    // shown one.
    Harness h;
    if (!h.build()) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    WebKitWebView* view = h.view();
    if (!view || !wait_value(*h.app, view, kInteractiveAt, std::chrono::seconds(30))) {
        state.SkipWithError("the composer did not come up");
        return;
    }
    std::vector<double> frames;
    double deltas_seen = 0;
    double run_ms = 0;
    for (auto _ : state) {
        // The script compares these labels with ===, so they must equal the page's tab texts
        // exactly.
        const std::string tab = view_on ? "Output" : "Server log";
        // One script keeps the order fixed: the tab is switched before the clock starts, and frame
        // recording is already on when the run button is clicked. Each frame stores its distance
        // from the last one and asks for the next until __rec is false.
        eval(*h.app, view,
             "[...document.querySelectorAll('[role=tab]')].find(t => t.textContent === '" + tab +
                 "').click();"
                 "window.__frames = []; window.__rec = true; let last = performance.now();"
                 "const tick = (t) => { window.__frames.push(t - last); last = t;"
                 "  if (window.__rec) requestAnimationFrame(tick); };"
                 "requestAnimationFrame(tick);"
                 "window.__t0 = performance.now();"
                 "document.querySelector('[data-testid=run-button]').click(); true");
        // Seeing "ended" stops the recorder and reads the page's own clock in the same script. The
        // polling gap of about 5 ms can be part of the measured time.
        auto ended =
            wait_value(*h.app, view,
                       "(() => { const p = document.querySelector('[data-testid=run-phase]');"
                       " if (!p || !p.textContent.includes('ended')) return null;"
                       " window.__rec = false; return performance.now() - window.__t0; })()",
                       std::chrono::seconds(60));
        if (!ended) {
            state.SkipWithError("the run did not end");
            return;
        }
        run_ms += ended->get<double>();
        // The first entry is dropped because it runs from the script's start to a frame, not from
        // one frame to the next.
        auto f = eval(*h.app, view, "window.__frames.slice(1)");
        if (f)
            for (const auto& x : *f) frames.push_back(x.get<double>());
        // Every delta reached the page: the agent's text holds all of them.
        auto seen = eval(*h.app, view,
                         "[...document.querySelectorAll('[role=tab]')].find(t => t.textContent === "
                         "'Output').click();"
                         "0");
        seen = wait_value(*h.app, view,
                          "document.querySelector('[data-testid=stream-text]')?.textContent ?? "
                          "null",
                          std::chrono::seconds(5));
        const std::string text = seen && seen->is_string() ? seen->get<std::string>() : "";
        // Each piece is four characters long, so 24,000 characters count as 6,000 deltas.
        deltas_seen += static_cast<double>(text.size()) / 4;
        auto& whole = view_texts().whole[view_on ? 1 : 0];
        const bool this_whole = text == expected_text();
        if (!this_whole && view_texts().first_wrong.empty()) {
            view_texts().first_wrong = std::string(view_on ? "shown" : "off") + ": the view held " +
                                       std::to_string(text.size()) + " characters, not the " +
                                       std::to_string(expected_text().size()) + " streamed";
        }
        // Starts as true for a side's first run and stays false once any run fell short, whatever
        // later runs show.
        whole = whole.value_or(true) && this_whole;
        state.SetIterationTime(ended->get<double>() / 1000.0);
    }
    std::sort(frames.begin(), frames.end());
    // Takes the sorted frame at position p times the count, rounded down: with 50 frames, 0.95
    // gives 47.5 and so index 47. The min keeps a p of 1 inside the list.
    auto pct = [&](double p) {
        return frames.empty()
                   ? 0.0
                   : frames[std::min(frames.size() - 1, static_cast<size_t>(p * frames.size()))];
    };
    double sum = 0;
    for (double x : frames) sum += x;
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["frame_mean_ms"] = frames.empty() ? 0 : sum / static_cast<double>(frames.size());
    state.counters["frame_p95_ms"] = pct(0.95);
    state.counters["frame_max_ms"] = frames.empty() ? 0 : frames.back();
    state.counters["frames_over_33ms"] = static_cast<double>(
        std::count_if(frames.begin(), frames.end(), [](double x) { return x > 33.4; }));
    // Two runs of 3,000 ms each give 12,000 deltas over 6 seconds, which is 2,000 per second.
    state.counters["deltas_per_s"] = iterations * kDeltas / (run_ms / 1000.0);
    // Judged by length alone; the comparison with expected_text is what covers content and order.
    state.counters["deltas_missing"] = iterations * kDeltas - deltas_seen;
    compare_when_both();
}
// ArgName puts "run_view:" before the argument in the benchmark's name, and main refers to the two
// sides by those names.
BENCHMARK(BM_RunViewFrames)
    ->ArgName("run_view")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return kestrova::bench::run_and_print_ratios(
        argc, argv, {{kWhat, "BM_RunViewFrames/run_view:1", "BM_RunViewFrames/run_view:0"}});
}
