// The recording loop against gst-launch-1.0, in one run. Both record the same launch description
// (a live 1920x1080 test picture at 30 frames a second, the first installed H.264 encoder, MP4)
// for 10 s:
// - the recorder: pipeline start, the recording loop (bus, stop channel, context) and the finish,
//   inside this process;
// - gst-launch-1.0 -e with the same description, stopped by SIGINT after 10 s.
// Figures: "cpu_s" is user + system CPU time of the recording, "peak_rss_mib" the peak resident
// size (VmHWM: this process's for the recorder, the child's for gst-launch), "file_mib" the size of
// the MP4 written.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop/recorder/pipeline.h"
#include "desktop/recorder/recording.h"

extern char** environ;

namespace {

namespace pipeline = kestrova_desktop_lib::screen_recorder::pipeline;
namespace recording = kestrova_desktop_lib::screen_recorder::recording;
namespace rt = kestrova_platform::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLength = 10s;
constexpr const char* kSource =
    "videotestsrc name=src is-live=true ! video/x-raw,width=1920,height=1080,framerate=30/1";

double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmHWM of a process: the peak resident size of its current program.
double peak_rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

fs::path output(const char* name) {
    return fs::temp_directory_path() / name;
}

pipeline::PipelineSettings settings(const fs::path& out) {
    pipeline::PipelineSettings s;
    s.output = out;
    const auto encoders = pipeline::available_encoders();
    if (!encoders.empty()) s.encoder = encoders.front();
    return s;
}

void BM_recorder_loop_1080p30_10s(benchmark::State& state) {
    pipeline::set_source_for_tests(kSource);
    const fs::path out = output("kestrova-bench-recorder.mp4");
    GMainContext* context = g_main_context_new();
    for (auto _ : state) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto began = std::chrono::steady_clock::now();
        auto started = pipeline::start(settings(out));
        if (started.kind != pipeline::StartKind::Started) {
            state.SkipWithError(started.text.c_str());
            break;
        }
        auto [stop, receiver] = rt::unbounded_channel<std::monostate>();
        // Ten seconds from the start, as for gst-launch: the start's own watch counts.
        std::thread timer([&stop, began] {
            std::this_thread::sleep_until(began + kLength);
            std::monostate m;
            stop.try_send(m);
        });
        auto closed = std::make_shared<bool>(false);
        (void)recording::watch(context, closed, receiver, started.pipeline);
        timer.join();
        const auto failure = pipeline::finish(started.pipeline, false, false);
        if (failure) state.SkipWithError(failure->c_str());
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        state.counters["cpu_s"] = cpu_seconds(after) - cpu_seconds(before);
        state.counters["peak_rss_mib"] = peak_rss_mib(::getpid());
        state.counters["file_mib"] = static_cast<double>(fs::file_size(out)) / (1024.0 * 1024.0);
    }
    g_main_context_unref(context);
    fs::remove(out);
    pipeline::set_source_for_tests("");
}
BENCHMARK(BM_recorder_loop_1080p30_10s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_gst_launch_1080p30_10s(benchmark::State& state) {
    pipeline::set_source_for_tests(kSource);
    const fs::path out = output("kestrova-bench-gst-launch.mp4");
    std::string text = pipeline::description(settings(out), "");
    pipeline::set_source_for_tests("");
    text += " location=" + out.string();
    // The launcher takes the description as separate words; none of ours holds a space inside.
    std::vector<std::string> words = {"gst-launch-1.0", "-q", "-e"};
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find(' ', at);
        const std::string word = text.substr(at, end - at);
        if (!word.empty()) words.push_back(word);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("gst-launch-1.0 could not be started");
            break;
        }
        std::this_thread::sleep_for(kLength);
        // The child's own peak: its rusage would also count this process's memory from before
        // the exec.
        const double peak = peak_rss_mib(pid);
        ::kill(pid, SIGINT);
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        state.counters["cpu_s"] = cpu_seconds(usage);
        state.counters["peak_rss_mib"] = peak;
        std::error_code ec;
        state.counters["file_mib"] =
            static_cast<double>(fs::file_size(out, ec)) / (1024.0 * 1024.0);
    }
    fs::remove(out);
}
BENCHMARK(BM_gst_launch_1080p30_10s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
