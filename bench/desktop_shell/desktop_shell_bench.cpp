// Run under a display, e.g.:
//   WEBKIT_DISABLE_DMABUF_RENDERER=1 xvfb-run -a -s "-screen 0 1600x1000x24"
//   ./kestrova_desktop_shell_bench
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <unistd.h>
#include "bench/ratio.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/program_window.h"
#include "platform/proc.h"
#include "testing/web_view.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits by running the app's own event loop, because GTK and WebKit deliver their callbacks on
// this thread and a plain sleep would keep the awaited change from happening.
bool pump_until(kestrova::platform::shell::App& app, const std::function<bool()>& done,
                std::chrono::seconds limit) {
    return kestrova::testing::pump_blocking_until(app, done, limit, std::chrono::milliseconds(20));
}

// One program window inside this process, with the moments it reached. A default time point means
// the event has not happened yet. The app is declared after the state, so it is destroyed first,
// while this owner of the state still exists.
struct Harness {
    std::shared_ptr<kestrova::desktop::ManagedState> state =
        std::make_shared<kestrova::desktop::ManagedState>();
    Clock::time_point first_answer{};
    Clock::time_point shown{};
    std::optional<kestrova::platform::shell::App> app;

    // Both callbacks keep this pointer, so the harness must stay at the same address for as long
    // as the app can call them.
    bool build() {
        return kestrova::bench::start_program_window(
            app, state,
            [this](kestrova::platform::shell::Invocation& inv) {
                // The echo hands the request's bytes back by moving them, so no extra copy of 32
                // MiB is made here. It returns before the time stamp below, so an echo never
                // counts as the page's first call.
                if (inv.command == "bench_echo") {
                    inv.responder.resolve_raw(std::move(inv.body.bytes));
                    return true;
                }
                // Taken when the page's first call arrives, before it has been answered; later
                // calls leave the value alone.
                if (first_answer == Clock::time_point{}) first_answer = Clock::now();
                return false;
            },
            [this] { shown = Clock::now(); });
    }

    // Pumps until the main view exists, is not loading and the page has made its first call. The
    // last condition matters because a view that has not begun to load also reports that it is not
    // loading. For a shared window that is already up, this ends quickly.
    WebKitWebView* wait_loaded() {
        WebKitWebView* view = nullptr;
        pump_until(
            *app,
            [&] {
                view = app->handle().webview("main");
                return view != nullptr && !webkit_web_view_is_loading(view) &&
                       first_answer != Clock::time_point{};
            },
            std::chrono::seconds(60));
        return view;
    }

    // Runs an async function body in the page and returns its text result.
    std::optional<std::string> js(WebKitWebView* view, const std::string& body) {
        // The script's result comes through the event loop, so run_js gets a way to pump it while
        // it waits. Callers treat an empty optional as a failed script.
        return kestrova::testing::run_js(view, body, [&](const std::function<bool()>& done) {
            return pump_until(*app, done, std::chrono::seconds(120));
        });
    }
};

// Milliseconds since the kernel started this process, taken as uptime minus start time. With 100
// ticks per second, a start at tick 500000 is 5000 s after boot; at an uptime of 5001.25 s the age
// is 1250 ms.
double process_age_ms() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one is searched for. Two characters further on begins field 3.
    const size_t close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // Counting starts at 3 because the process id and the name were skipped; field 22 is the start
    // time in clock ticks since boot.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) start_ticks = std::stoull(field);
    }
    std::ifstream up("/proc/uptime");
    double uptime = 0;
    up >> uptime;
    return (uptime - static_cast<double>(start_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))) *
           1000.0;
}

// Resident memory of one process in KiB. The number starts after the six characters of the label,
// and stol skips the blanks before it and stops at the unit. A process that has gone, or one
// without this line, gives 0.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// The web engine's helper processes started by this process, by name.
std::map<std::string, long> child_rss_kib() {
    std::map<std::string, long> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        // Process folders have purely numeric names; other entries, such as self or meminfo, are
        // passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t open = text.find('('), close = text.rfind(')');
        // A process can end between the listing and the read, which leaves the text empty; it is
        // then skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // Keeps direct children; a process started by one of them has another parent and is left
        // out.
        if (ppid != getpid()) continue;
        // Processes with the same name are added together. The kernel cuts this name to 15
        // characters, so WebKitWebProcess appears as WebKitWebProces, also in the counter made
        // from it.
        out[text.substr(open + 1, close - open - 1)] += rss_kib(std::stoi(name));
    }
    return out;
}

// The window is built on first use and then serves the memory and echo benchmarks, so they do not
// pay for a new start. The result of build is not kept; users test app before they touch the
// window.
Harness& shared() {
    static Harness h = [] {
        Harness x;
        x.build();
        return x;
    }();
    return h;
}

void BM_StartToWindowAndFirstAnswer(benchmark::State& state) {
    // Read once, before the first window is built, so it holds what the process spent before this
    // benchmark, the benchmark library's own start included.
    static const double age_at_first_build = process_age_ms();
    bool first = true;
    double shown_total = 0;
    double answer_total = 0;
    for (auto _ : state) {
        Harness h;
        // The clock starts before build, so both times cover creating the app as well as loading
        // the page.
        const auto t0 = Clock::now();
        if (!h.build()) {
            state.SkipWithError("no display: run under xvfb-run");
            return;
        }
        if (h.wait_loaded() == nullptr || h.shown == Clock::time_point{}) {
            state.SkipWithError("the window did not come up");
            return;
        }
        const double shown_ms = std::chrono::duration<double, std::milli>(h.shown - t0).count();
        const double answer_ms =
            std::chrono::duration<double, std::milli>(h.first_answer - t0).count();
        // The reported time is that of the page's first call, in seconds as the library expects;
        // the time to the shown window goes into a counter.
        state.SetIterationTime(answer_ms / 1000.0);
        shown_total += shown_ms;
        answer_total += answer_ms;
        if (first) {
            // The first window of the process also pays for loading the libraries and starting GTK.
            state.counters["process_start_to_first_call_ms"] = age_at_first_build + answer_ms;
            first = false;
        }
    }
    // The totals are divided by the number of iterations when reported, so three starts of 200,
    // 220 and 240 ms show as 220.
    state.counters["window_shown_ms"] =
        benchmark::Counter(shown_total, benchmark::Counter::kAvgIterations);
    state.counters["first_call_ms"] =
        benchmark::Counter(answer_total, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToWindowAndFirstAnswer)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_IdleMemory(benchmark::State& state) {
    Harness& h = shared();
    if (!h.app) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    WebKitWebView* view = h.wait_loaded();
    if (view == nullptr) {
        state.SkipWithError("the window did not come up");
        return;
    }
    // The loop's own time is just the wait; the results of this benchmark are the counters set
    // after it.
    for (auto _ : state) {
        // Let the page settle, then read what each process keeps resident.
        const auto until = Clock::now() + std::chrono::seconds(2);
        // The condition turns true after two seconds, and the five seconds are merely an upper
        // bound. Pumping instead of sleeping lets the window finish its pending work before memory
        // is read.
        pump_until(
            *h.app, [&] { return Clock::now() > until; }, std::chrono::seconds(5));
    }
    // Resident size counts shared pages in every process that maps them, so adding these figures
    // up would overstate the total.
    const auto children = child_rss_kib();
    auto mib = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    state.counters["ui_process_MiB"] = mib(rss_kib(getpid()));
    for (const auto& [name, kib] : children) state.counters[name + "_MiB"] = mib(kib);
}
BENCHMARK(BM_IdleMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A loopback HTTP server that answers POST /echo with the body it got, open to the page's origin.
struct LoopbackEcho {
    // The echo server runs on its own thread, since the benchmark's thread is busy pumping the
    // window while the page fetches.
    httplib::Server server;
    int port = 0;
    std::thread serve;

    LoopbackEcho() {
        // The page has another origin than this server, so the engine refuses the reply without
        // these headers. The octet-stream content type also makes it ask first with an OPTIONS
        // request, which is why that route exists.
        auto cors = [](httplib::Response& res) {
            res.set_header("Access-Control-Allow-Origin", "*");
            res.set_header("Access-Control-Allow-Headers", "*");
            res.set_header("Access-Control-Allow-Methods", "POST");
        };
        server.Options("/echo",
                       [cors](const httplib::Request&, httplib::Response& res) { cors(res); });
        server.Post("/echo", [cors](const httplib::Request& req, httplib::Response& res) {
            cors(res);
            res.set_content(req.body, "application/octet-stream");
        });
        // The system picks a free port, and it is known before the thread starts, so the
        // constructor can publish it for the page script.
        port = server.bind_to_any_port("127.0.0.1");
        serve = std::thread([this] { server.listen_after_bind(); });
    }
    ~LoopbackEcho() {
        // Stop makes the listening call return; joining first would wait forever, and destroying a
        // thread that was not joined would end the process.
        server.stop();
        serve.join();
    }
};

// A page script that sends 32 MiB and gets it back, and gives the round trip in milliseconds,
// or "differs" when what came back is not byte for byte what was sent (compared after the
// clock stopped): through the shell's raw IPC, or by fetch to the loopback echo. Every byte of
// the data differs from its neighbours, so a lost, repeated or moved block shows.
const char* const kEchoData = R"JS(
const data = new Uint8Array(32 * 1024 * 1024);
for (let i = 0; i < data.length; i++) data[i] = Math.imul(i, 2654435761) >>> 24;
const t0 = performance.now();
)JS";
// Closes a script opened by kEchoData, using its data and t0 and a variable named back that the
// middle piece must define. The time is taken first, so the comparison of 32 MiB is not measured.
// The result is text, which the benchmarks parse as a number.
const char* const kEchoResult = R"JS(
const ms = performance.now() - t0;
const got = new Uint8Array(back);
if (got.length !== data.length) return 'differs';
for (let i = 0; i < got.length; i++) if (got[i] !== data[i]) return 'differs';
return String(ms);
)JS";

// The verdicts of the echo runs, for the ratio lines: every echo of each side came back whole.
struct EchoChecks {
    int ipc_runs = 0;
    int http_runs = 0;
    bool failed = false;
};
// Shared by the two separate echo benchmarks, so whichever finishes second sees the other's count
// and can record the verdict for both.
EchoChecks& echo_checks() {
    static EchoChecks c;
    return c;
}

const char* const kSeparateBatches = "raw IPC vs loopback HTTP, 32 MiB each way (separate batches)";
const char* const kInTurns = "raw IPC, 32 MiB each way through the window";

void record_echo_check(const char* what, int ipc_runs, int http_runs, bool failed) {
    // With one side still at zero there is nothing to compare: after five IPC echoes and no HTTP
    // echo this returns, and after five of each the check is recorded. On failure the callers pass
    // 1 and 1 to get past this test, so a failure is recorded even when the other side has not
    // run.
    if (ipc_runs == 0 || http_runs == 0) return;
    kestrova::bench::record_check(
        what, !failed,
        failed ? std::string("an echo came back different from what was sent")
               : std::to_string(ipc_runs) + " IPC and " + std::to_string(http_runs) +
                     " HTTP echoes each returned the 32 MiB sent, byte for byte");
}

// Three pieces form one function body. The timer set at the end of the first covers just the
// invoke, as filling the array comes before it.
std::string ipc_echo_script() {
    return std::string(kEchoData) +
           "const back = await window.__KESTROVA_SHELL__.core.invoke('bench_echo', data);" +
           kEchoResult;
}

// The reply body is awaited in full before the timer is read; fetch alone resolves once the
// headers are in and would leave out the way back.
std::string http_echo_script(int port) {
    return std::string(kEchoData) +
           "const r = await fetch('http://127.0.0.1:" + std::to_string(port) +
           R"JS(/echo', { method: 'POST', body: data,
  headers: { 'content-type': 'application/octet-stream' } });
const back = await r.arrayBuffer();)JS" +
           kEchoResult;
}

// 32 MiB to the desktop as a raw body and the same 32 MiB back as a raw reply.
void BM_RawIpc32MiBEachWay(benchmark::State& state) {
    Harness& h = shared();
    WebKitWebView* view = h.app ? h.wait_loaded() : nullptr;
    if (view == nullptr) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    const std::string body = ipc_echo_script();
    auto& checks = echo_checks();
    for (auto _ : state) {
        auto r = h.js(view, body);
        if (!r || *r == "differs") {
            checks.failed = true;
            record_echo_check(kSeparateBatches, 1, 1, true);
            state.SkipWithError("the echo failed or came back different");
            return;
        }
        ++checks.ipc_runs;
        // The page's own measurement is used, so filling and comparing the data and getting the
        // script in and out do not count.
        state.SetIterationTime(std::stod(*r) / 1000.0);
    }
    record_echo_check(kSeparateBatches, checks.ipc_runs, checks.http_runs, checks.failed);
    // Each iteration moves 32 MiB in both directions, so five make 335,544,320 bytes. Divided by
    // the manual time, a round trip of 40 ms gives 1600 MiB per second.
    state.SetBytesProcessed(state.iterations() * 2 * 32 * 1024 * 1024);
}
BENCHMARK(BM_RawIpc32MiBEachWay)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same round trip through the web engine's HTTP stack to a loopback server, for comparison.
void BM_LoopbackHttp32MiBEachWay(benchmark::State& state) {
    Harness& h = shared();
    WebKitWebView* view = h.app ? h.wait_loaded() : nullptr;
    if (view == nullptr) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    // Lives as long as this benchmark; its destructor ends the server thread on every way out.
    LoopbackEcho echo;
    const int port = echo.port;
    const std::string body = http_echo_script(port);
    auto& checks = echo_checks();
    for (auto _ : state) {
        auto r = h.js(view, body);
        if (!r || *r == "differs") {
            checks.failed = true;
            record_echo_check(kSeparateBatches, 1, 1, true);
            state.SkipWithError("the loopback echo failed or came back different");
            break;
        }
        ++checks.http_runs;
        state.SetIterationTime(std::stod(*r) / 1000.0);
    }
    record_echo_check(kSeparateBatches, checks.ipc_runs, checks.http_runs, checks.failed);
    state.SetBytesProcessed(state.iterations() * 2 * 32 * 1024 * 1024);
}
BENCHMARK(BM_LoopbackHttp32MiBEachWay)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The two round trips above taking turns (IPC, HTTP, IPC, HTTP, ...) so both meet the same load;
// the ratio is the median of the rounds' ratios.
void BM_Interleaved_RawIpcVsLoopbackHttp(benchmark::State& state) {
    Harness& h = shared();
    WebKitWebView* view = h.app ? h.wait_loaded() : nullptr;
    if (view == nullptr) return state.SkipWithError("no display: run under xvfb-run");
    LoopbackEcho echo;
    const int port = echo.port;
    const std::string ipc = ipc_echo_script();
    const std::string http = http_echo_script(port);
    // The two calls that follow are one unmeasured echo of each kind, so costs of first use do not
    // fall on the first round.
    kestrova::bench::Interleaved result{kInTurns, "loopback HTTP fetch in the same page", {}, {}};
    (void)h.js(view, ipc);
    (void)h.js(view, http);
    bool failed = false;
    for (auto _ : state) {
        auto a = h.js(view, ipc);
        auto b = h.js(view, http);
        // A round is kept only when both echoes are good, so the two lists stay equally long and
        // entries at the same index belong to the same round.
        if (!a || *a == "differs" || !b || *b == "differs") {
            failed = true;
            state.SkipWithError("an echo failed or came back different");
            break;
        }
        result.ours_s.push_back(std::stod(*a) / 1000.0);
        result.theirs_s.push_back(std::stod(*b) / 1000.0);
        // The library sees the whole round, for example 30 ms and 50 ms as 80 ms; the comparison
        // itself uses the two lists.
        state.SetIterationTime(result.ours_s.back() + result.theirs_s.back());
    }
    // The medians must be taken before the result is moved away at the end.
    state.counters["ipc_ms"] = kestrova::bench::median(result.ours_s) * 1e3;
    state.counters["http_ms"] = kestrova::bench::median(result.theirs_s) * 1e3;
    const int rounds = static_cast<int>(result.ours_s.size());
    // Uses this run's own counts, not the shared ones, so the separate batches cannot influence
    // this verdict.
    record_echo_check(kInTurns, failed ? 1 : rounds, failed ? 1 : rounds, failed);
    kestrova::bench::record_interleaved(std::move(result));
}
BENCHMARK(BM_Interleaved_RawIpcVsLoopbackHttp)
    ->Iterations(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- Process start to window: the program's whole start-up against a bare GTK + WebKitGTK window
// ---
//
// Each iteration starts a fresh process (this program again, in a child mode) and reads the
// moments it reports on standard output, on the same monotonic clock.

long long now_ns() {
    // On Linux the steady clock counts from the same point in all processes, so a child's stamp
    // minus the parent's is a true duration.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Writes one word and one number per line, the form start_child parses. Standard output is a pipe
// here and would be held back in a buffer, hence the flush.
void report(const char* what) {
    std::printf("%s %lld\n", what, now_ns());
    std::fflush(stdout);
}

// The program's start-up with instant fake sidecars in `dir`; reports when the window is mapped
// and when the page has received its first `server-log` event, then closes the window.
int child_ours(const std::string& dir) {
    kestrova::desktop::RunOptions o;
    // The path places the program in dir, which makes the fake sidecars copied there its
    // neighbours; FakeSidecars creates no file of this name.
    o.sidecars.exe = std::filesystem::path(dir) / "kestrova_desktop";
    // Answers at once with no path, so a login shell lookup does not add to the start.
    o.login_path_probe = [] { return std::optional<std::string>(); };
    // Drops the program's messages. The parent reads standard output as pairs of word and number,
    // and parsing stops at the first text that does not fit.
    o.say = [](std::string_view) {};
    o.on_window = [](const kestrova::platform::shell::AppHandle& h) {
        // The signal handlers are plain C function pointers and cannot capture anything, so the
        // handle they need later is kept in a static copy.
        static kestrova::platform::shell::AppHandle app = h;
        g_signal_connect(h.gtk_window("main"), "map-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                             report("shown");
                             // FALSE lets GTK pass the event on to its other handlers.
                             return FALSE;
                         }),
                         nullptr);
        g_signal_connect(h.webview("main"), "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer) {
                             if (e != WEBKIT_LOAD_FINISHED) return;
                             // The script ends when the first event arrives after the page began
                             // to listen. The fake server is set to print every 5 ms, so one
                             // should follow quickly. The length of -1 means the text ends at its
                             // null character.
                             webkit_web_view_call_async_javascript_function(
                                 view,
                                 "await new Promise((r) => window.__KESTROVA_SHELL__.event.listen("
                                 "'server-log', r)); return 1;",
                                 -1, nullptr, nullptr, nullptr, nullptr,
                                 [](GObject*, GAsyncResult*, gpointer) {
                                     report("log");
                                     if (GtkWindow* w = app.gtk_window("main")) gtk_window_close(w);
                                 },
                                 nullptr);
                         }),
                         nullptr);
    };
    return kestrova::desktop::run(std::move(o));
}

// The smallest program of the same kind: one window with a web view showing an empty page.
int child_minimal() {
    // Without a display this returns instead of ending the process inside GTK. Nothing has been
    // reported then, so the parent sees a failed start.
    if (!gtk_init_check(nullptr, nullptr)) return 101;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1200, 700);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(win), view);
    // Both handlers are connected before the page is loaded and the window shown, so neither
    // moment can be missed.
    g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) {
                         report("shown");
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                         if (e == WEBKIT_LOAD_FINISHED) {
                             // Uses the same word as the full program although it marks the loaded
                             // page, so the parent can parse both children alike.
                             report("log");
                             gtk_main_quit();
                         }
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title></title>", nullptr);
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}

// Milliseconds from just before the spawn; -1 means the child never reported that moment.
struct StartTimes {
    double shown_ms = -1;
    double log_ms = -1;
};

std::optional<StartTimes> start_child(const std::vector<std::string>& args,
                                      const std::filesystem::path& home) {
    char self[4096];
    // readlink adds no terminating null, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::nullopt;
    self[n] = '\0';
    kestrova::platform::proc::Command cmd(self);
    cmd.args(args);
    // Home, data and cache point into the temporary folder, so the user's own files stay out of
    // the measurement. The folder is the same for all starts of one benchmark, so later starts may
    // find what earlier ones left there.
    cmd.env("HOME", home.native());
    cmd.env("XDG_DATA_HOME", (home / "data").native());
    cmd.env("XDG_CACHE_HOME", (home / "cache").native());
    cmd.set_stdout(kestrova::platform::proc::Stdio::pipe());
    cmd.set_stderr(kestrova::platform::proc::Stdio::null());
    // Taken before the spawn, so creating the process and loading its libraries are part of the
    // time.
    const long long t0 = now_ns();
    auto child = kestrova::platform::proc::spawn(cmd);
    if (!child) return std::nullopt;
    std::string out;
    char buf[512];
    // Reads until every holder of the pipe's writing end has closed it, and only then waits for
    // the child; waiting first could block both sides once the pipe is full.
    for (ssize_t r; (r = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;)
        out.append(buf, r);
    (void)child->wait();
    StartTimes t;
    std::istringstream in(out);
    std::string what;
    long long at = 0;
    while (in >> what >> at) {
        // Nanoseconds to milliseconds: a start at 1,000,000,000 and a report at 1,250,000,000 give
        // 250. If a word is reported twice, the last one counts.
        const double ms = static_cast<double>(at - t0) / 1e6;
        if (what == "shown") t.shown_ms = ms;
        if (what == "log") t.log_ms = ms;
    }
    // A start counts only with both moments; a child that ended early, whatever its exit code,
    // gives an empty result.
    if (t.shown_ms < 0 || t.log_ms < 0) return std::nullopt;
    return t;
}

// A program folder with the three fake sidecars, listening at once.
struct FakeSidecars {
    std::filesystem::path root;
    FakeSidecars() {
        // mkdtemp writes the unique name into this array, so it must be writable and not a string
        // literal.
        char tmpl[] = "/tmp/kestrova-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root / "bin");
        const std::pair<const char*, const char*> fakes[] = {
            {"kestrova-server", "stdout_every_ms=5"},
            {"kestrova-trig", "port=8010"},
            {"kestrova-tasksd", "port=8056"}};
        // One fake program is copied under three names, each with a settings file of the same name
        // beside it. A failed copy throws and ends the run instead of measuring an incomplete
        // folder.
        for (const auto& [name, conf] : fakes) {
            std::filesystem::copy_file(KESTROVA_FAKE_SIDECAR, root / "bin" / name);
            std::ofstream(root / "bin" / (std::string(name) + ".conf")) << conf << "\n";
        }
    }
    ~FakeSidecars() {
        // With an error code the removal does not throw for file system errors, which would end
        // the process if it left a destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Runs one side alone, with the same kind of home folder for both, so the two differ in the child
// mode they start.
void start_to_window(benchmark::State& state, bool ours) {
    FakeSidecars fakes;
    double shown = 0, log = 0;
    for (auto _ : state) {
        auto t =
            ours ? start_child({"--startup-child=ours", (fakes.root / "bin").native()}, fakes.root)
                 : start_child({"--startup-child=minimal"}, fakes.root);
        if (!t) {
            state.SkipWithError("the window did not come up: run under xvfb-run");
            return;
        }
        // The time to the mapped window is what gets compared; the second moment means something
        // different on each side and is therefore just a counter.
        state.SetIterationTime(t->shown_ms / 1000.0);
        shown += t->shown_ms;
        log += t->log_ms;
    }
    // Both sides must have shown their window and loaded their page in every start (a failed
    // start ends the run above) before the two are compared.
    static bool came_up[2] = {false, false};
    // The flags outlive the call, so the benchmark that finishes second records the check. Its
    // name must equal the one in main's table of ratios.
    came_up[ours ? 0 : 1] = true;
    if (came_up[0] && came_up[1]) {
        kestrova::bench::record_check("process start to window vs bare GTK + WebKitGTK", true,
                                      "every start of both showed its window and loaded its page");
    }
    state.counters["window_shown_ms"] =
        benchmark::Counter(shown, benchmark::Counter::kAvgIterations);
    // Ours: the first `server-log` event in the page; the bare program: its empty page loaded.
    state.counters[ours ? "first_server_log_ms" : "page_loaded_ms"] =
        benchmark::Counter(log, benchmark::Counter::kAvgIterations);
}

void BM_ProcessStartToWindow_Program(benchmark::State& state) {
    start_to_window(state, true);
}
BENCHMARK(BM_ProcessStartToWindow_Program)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ProcessStartToWindow_BareWebKitGtk(benchmark::State& state) {
    start_to_window(state, false);
}
BENCHMARK(BM_ProcessStartToWindow_BareWebKitGtk)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same two starts taking turns (ours, bare, ours, bare, ...) so both meet the same load on a
// shared machine; the ratio is the median of the rounds' ratios.
void BM_Interleaved_ProcessStartToWindow(benchmark::State& state) {
    FakeSidecars fakes;
    const std::string what = "process start to window, taking turns with a bare GTK + WebKitGTK";
    kestrova::bench::Interleaved result{what, "bare GTK + WebKitGTK window", {}, {}};
    std::vector<double> ours_log, bare_log;
    for (auto _ : state) {
        auto ours =
            start_child({"--startup-child=ours", (fakes.root / "bin").native()}, fakes.root);
        auto bare = start_child({"--startup-child=minimal"}, fakes.root);
        // One failed start drops the whole run: it returns before any check, median or ratio is
        // recorded.
        if (!ours || !bare) {
            state.SkipWithError("the window did not come up: run under xvfb-run");
            return;
        }
        result.ours_s.push_back(ours->shown_ms / 1000.0);
        result.theirs_s.push_back(bare->shown_ms / 1000.0);
        ours_log.push_back(ours->log_ms);
        bare_log.push_back(bare->log_ms);
        // Sum of both starts, so 400 ms and 150 ms show as 550 ms; the ratio comes from the paired
        // lists.
        state.SetIterationTime(result.ours_s.back() + result.theirs_s.back());
    }
    // Every start of both showed its window and loaded its page (a failed start ends the run).
    kestrova::bench::record_check(what, true,
                                  "every start of both showed its window and loaded its page");
    state.counters["ours_shown_ms"] = kestrova::bench::median(result.ours_s) * 1e3;
    state.counters["bare_shown_ms"] = kestrova::bench::median(result.theirs_s) * 1e3;
    state.counters["ours_first_server_log_ms"] = kestrova::bench::median(ours_log);
    state.counters["bare_page_loaded_ms"] = kestrova::bench::median(bare_log);
    kestrova::bench::record_interleaved(std::move(result));
}
BENCHMARK(BM_Interleaved_ProcessStartToWindow)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The child modes are handled before the benchmark library sees the arguments, so a child
    // prints nothing but its reports. The folder argument must be present before it is read.
    if (argc >= 2 && std::string_view(argv[1]) == "--startup-child=ours" && argc >= 3) {
        return child_ours(argv[2]);
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--startup-child=minimal") return child_minimal();
    // Each entry names a check and the two benchmarks to divide, so renaming a benchmark function
    // means changing its text here too.
    return kestrova::bench::run_and_print_ratios(
        argc, argv,
        {{kSeparateBatches, "BM_RawIpc32MiBEachWay", "BM_LoopbackHttp32MiBEachWay"},
         {"process start to window vs bare GTK + WebKitGTK", "BM_ProcessStartToWindow_Program",
          "BM_ProcessStartToWindow_BareWebKitGtk"}});
}
