// The machine monitor against the procps tools, in one run:
// - a full sample of this host (every process read, sensors, battery, GPU sources);
// - a full sample of a fake machine with 500 and with 2,000 processes, the application a tree
//   of 50 of them holding 20 DRM descriptors each, with sensors, fans and a battery;
// - a sample answered from the 200 ms cache;
// - `ps -e -o pid,ppid,pcpu,rss` and `top -bn1` reading this host, each a whole program run.
// Figures: wall time per call; "processes" is how many entries the sampler's table held.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop/machine/sampler.h"
#include "testing/fake_machine.h"

extern char** environ;

namespace {

using kestrova_desktop_lib::machine::Sampler;
using kestrova_desktop_lib::machine::platform::Host;
using kestrova_testing::FakeMachine;

// A machine of `n` processes; this program is 100000 and its tree the next 49 ids.
std::unique_ptr<FakeMachine> fake_machine(int n) {
    auto m = std::make_unique<FakeMachine>();
    m->cpuinfo("Bench CPU", 16, 8);
    m->cpu_times(100000, 900000, 16);
    m->meminfo(32 * 1024 * 1024, 20 * 1024 * 1024);
    m->os_release("PRETTY_NAME=\"Bench OS\"\n");
    m->kernel("6.1.0\n");
    constexpr std::uint32_t own = 100000;
    for (int i = 0; i < n; ++i) {
        std::uint32_t pid =
            i < 50 ? own + static_cast<std::uint32_t>(i) : 200 + static_cast<std::uint32_t>(i);
        std::uint32_t parent = i == 0   ? 1
                               : i < 50 ? own + static_cast<std::uint32_t>((i - 1) / 3)
                                        : 1;
        m->process(pid, parent, static_cast<std::uint64_t>(i) * 10, 1000);
        if (i < 50) {
            for (int fd = 0; fd < 20; ++fd) {
                m->drm_fd(pid, fd, std::to_string(i * 100 + fd),
                          static_cast<std::uint64_t>(fd) * 1000);
            }
        }
    }
    for (int dev = 0; dev < 4; ++dev) {
        auto d = m->hwmon("hwmon" + std::to_string(dev), dev == 0 ? "coretemp" : "nct6798");
        for (int t = 1; t <= 4; ++t) {
            m->write(d / ("temp" + std::to_string(t) + "_input"), "45000\n");
            m->write(d / ("temp" + std::to_string(t) + "_label"),
                     "Core " + std::to_string(t) + "\n");
            m->write(d / ("fan" + std::to_string(t) + "_input"), "900\n");
        }
    }
    auto bat = m->battery("BAT0", "Discharging");
    m->write(bat / "energy_now", "20000000\n");
    m->write(bat / "energy_full", "50000000\n");
    m->write(bat / "power_now", "9000000\n");
    return m;
}

Host fake_host(const FakeMachine& m) {
    Host h = Host::real();
    h.roots.proc = m.proc;
    h.roots.sys = m.sys;
    h.roots.etc = m.etc;
    h.roots.path = m.bin.string();  // no NVIDIA tool
    h.own_pid = []() -> std::optional<std::uint32_t> { return 100000; };
    return h;
}

void BM_full_sample_host(benchmark::State& state) {
    Sampler s(Host::real());
    s.full_sample();  // the NVIDIA tool, if any, is asked here and not again once it fails
    std::size_t processes = 0;
    for (auto _ : state) {
        auto sample = s.full_sample();
        benchmark::DoNotOptimize(sample);
    }
    processes = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        auto n = e.path().filename().string();
        if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) ++processes;
    }
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_full_sample_host)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_full_sample_fake(benchmark::State& state) {
    auto m = fake_machine(static_cast<int>(state.range(0)));
    Sampler s(fake_host(*m));
    s.full_sample();
    for (auto _ : state) {
        auto sample = s.full_sample();
        benchmark::DoNotOptimize(sample);
    }
    state.counters["processes"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_full_sample_fake)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_cached_sample(benchmark::State& state) {
    auto m = fake_machine(500);
    Host h = fake_host(*m);
    auto t = std::make_shared<kestrova_desktop_lib::machine::platform::Instant>(
        std::chrono::steady_clock::now());
    h.now = [t] { return *t; };  // time stands still: every call after the first is cached
    Sampler s(h);
    s.sample();
    for (auto _ : state) {
        auto sample = s.sample();
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_cached_sample)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Runs a program to its end with its output thrown away.
bool run_quiet(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ps(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_quiet({"ps", "-e", "-o", "pid,ppid,pcpu,rss"})) {
            state.SkipWithError("ps failed");
            return;
        }
    }
}
BENCHMARK(BM_ps)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_top(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_quiet({"top", "-bn1"})) {
            state.SkipWithError("top failed");
            return;
        }
    }
}
BENCHMARK(BM_top)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
