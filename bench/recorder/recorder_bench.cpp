// The recording loop against gst-launch-1.0, in one run. Both record the same launch description
// (a live 1920x1080 test picture at 30 frames a second, the first installed H.264 encoder, MP4),
// each as a process started the same way and stopped by SIGINT 10 s after its start:
// - the recorder: bench/recorder's driver (pipeline start, the recording loop with its bus, stop
//   channel and context, and the finish that closes the file);
// - gst-launch-1.0 -e with the same description.
// Figures: the time shown is the process's CPU time (user + system, from wait4), the figure the
// ratio compares, as the wall time is the 10 s both were given; "peak_rss_mib" is the process's
// peak resident size (VmHWM, read just before the SIGINT), "file_mib" the size of the MP4.
//
// Before the ratio is printed both files are read back: each must hold one H.264 stream of
// 1920x1080 whose frame count is within a second's worth (30) of the other's (each side's
// count depends on how long its own start took inside the 10 s).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/process_run.h"
#include "bench/ratio.h"
#include "desktop/recorder/pipeline.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLength = 10s;
constexpr const char* kSource =
    "videotestsrc name=src is-live=true ! video/x-raw,width=1920,height=1080,framerate=30/1";
constexpr int kFrameTolerance = 30;
const std::string kWhat =
    "recording 1920x1080 at 30 frames a second for 10 s, both processes, CPU time";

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
    return fs::temp_directory_path() /
           (std::string(name) + "-" + std::to_string(::getpid()) + ".mp4");
}

// What a file holds, as read back by GStreamer's own tools.
struct Recorded {
    std::string caps;  // the video stream's width, height and format
    long frames = -1;
};

std::map<std::string, Recorded>& recorded() {
    static std::map<std::string, Recorded> all;
    return all;
}

std::optional<Recorded> read_back(const fs::path& file) {
    Recorded r;
    // The video stream's caps from the demuxer, and one "chain" line per frame it hands on.
    const auto out = kestrova::bench::output_of({"gst-launch-1.0", "-v", "filesrc",
                                                 "location=" + file.string(), "!", "qtdemux", "!",
                                                 "video/x-h264", "!", "fakesink", "silent=false"});
    if (!out) return std::nullopt;
    std::istringstream lines(*out);
    std::string line;
    r.frames = 0;
    while (std::getline(lines, line)) {
        if (line.find("fakesink0: last-message = chain") != std::string::npos) ++r.frames;
        const auto caps = line.find("caps = video/x-h264");
        if (r.caps.empty() && caps != std::string::npos) {
            for (const char* field : {"width=(int)", "height=(int)", "stream-format=(string)"}) {
                const auto at = line.find(field, caps);
                if (at == std::string::npos) continue;
                const auto from = at + std::string_view(field).size();
                r.caps += std::string(field) + line.substr(from, line.find(',', from) - from) + " ";
            }
        }
    }
    return r;
}

void compare_when_both() {
    auto a = recorded().find("ours");
    auto b = recorded().find("gst-launch");
    if (a == recorded().end() || b == recorded().end()) return;
    const Recorded& o = a->second;
    const Recorded& t = b->second;
    const bool size_ok =
        o.caps == t.caps && o.caps.find("width=(int)1920 height=(int)1080") != std::string::npos;
    const bool frames_ok =
        o.frames > 0 && t.frames > 0 && std::abs(o.frames - t.frames) <= kFrameTolerance;
    kestrova::bench::record_check(
        kWhat, size_ok && frames_ok,
        "H.264 " + (size_ok ? o.caps : "\"" + o.caps + "\" and \"" + t.caps + "\" ") + "with " +
            std::to_string(o.frames) + " and " + std::to_string(t.frames) + " frames (tolerance " +
            std::to_string(kFrameTolerance) + ")");
}

// Starts `argv`, lets it record for kLength, stops it with SIGINT and reaps it.
void record_for(benchmark::State& state, const std::string& side, std::vector<std::string> words,
                const fs::path& out) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        fs::remove(out);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError((words.front() + " could not be started").c_str());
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
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError((words.front() + " failed").c_str());
            break;
        }
        state.SetIterationTime(cpu_seconds(usage));
        state.counters["cpu_s"] = cpu_seconds(usage);
        state.counters["peak_rss_mib"] = peak;
        std::error_code ec;
        state.counters["file_mib"] =
            static_cast<double>(fs::file_size(out, ec)) / (1024.0 * 1024.0);
        if (auto r = read_back(out)) {
            recorded()[side] = *r;
            state.counters["frames"] = static_cast<double>(r->frames);
        }
    }
    fs::remove(out);
    compare_when_both();
}

void BM_recorder_1080p30_10s(benchmark::State& state) {
    const fs::path out = output("kestrova-bench-recorder");
    record_for(state, "ours", {KESTROVA_BENCH_RECORDER_CLI, "record", out.string()}, out);
}
BENCHMARK(BM_recorder_1080p30_10s)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

void BM_gst_launch_1080p30_10s(benchmark::State& state) {
    const fs::path out = output("kestrova-bench-gst-launch");
    kestrova::desktop::recorder::set_source_for_tests(kSource);
    kestrova::desktop::recorder::PipelineSettings settings;
    settings.output = out;
    const auto encoders = kestrova::desktop::recorder::available_encoders();
    if (!encoders.empty()) settings.encoder = encoders.front();
    std::string text = kestrova::desktop::recorder::description(settings, "");
    kestrova::desktop::recorder::set_source_for_tests("");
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
    record_for(state, "gst-launch", words, out);
}
BENCHMARK(BM_gst_launch_1080p30_10s)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return kestrova::bench::run_and_print_ratios(
        argc, argv, {{kWhat, "BM_recorder_1080p30_10s", "BM_gst_launch_1080p30_10s"}});
}
