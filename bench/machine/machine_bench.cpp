// The machine monitor against the procps tools, in one run:
// - a full sample of this host (every process read, sensors, battery, GPU sources);
// - a full sample of a fake machine with 500 and with 2,000 processes, the application a tree
//   of 50 of them holding 20 DRM descriptors each, with sensors, fans and a battery;
// - a sample answered from the 200 ms cache;
// - the monitor's reading of this host's process table as a process (bench/machine's driver:
//   start, read every process as a full sample does, print a line per process), beside
//   `ps -e -o pid,ppid,rss` and `top -bn1` reading the same host, each a whole program run with
//   its output drained through a pipe.
// Figures: wall time per call; "processes" is how many entries the sampler's table held.
//
// The ratio lines are the process-table runs. Before they are printed, the last output of each
// side is checked against the processes that lived through all three benchmarks (present, with
// the same parent, in the host's table before and after them): ours and ps must list every one
// of them with the same parent, top every one of them. Processes that started or ended in
// between (the tools themselves, the compilers of a shared machine) cannot be compared.

#include <dirent.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/process_run.h"
#include "bench/ratio.h"
#include "desktop/machine/sampler.h"
#include "testing/fake_machine.h"

namespace {

// A machine of `n` processes; this program is 100000 and its tree the next 49 ids.
std::unique_ptr<kestrova::testing::FakeMachine> fake_machine(int n) {
    auto m = std::make_unique<kestrova::testing::FakeMachine>();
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

kestrova::desktop::machine::Host fake_host(const kestrova::testing::FakeMachine& m) {
    kestrova::desktop::machine::Host h = kestrova::desktop::machine::Host::real();
    h.roots.proc = m.proc;
    h.roots.sys = m.sys;
    h.roots.etc = m.etc;
    h.roots.path = m.bin.string();  // no NVIDIA tool
    h.own_pid = []() -> std::optional<std::uint32_t> { return 100000; };
    return h;
}

void BM_full_sample_host(benchmark::State& state) {
    kestrova::desktop::machine::Sampler s(kestrova::desktop::machine::Host::real());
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
    kestrova::desktop::machine::Sampler s(fake_host(*m));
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
    kestrova::desktop::machine::Host h = fake_host(*m);
    auto t =
        std::make_shared<kestrova::desktop::machine::Instant>(std::chrono::steady_clock::now());
    h.now = [t] { return *t; };  // time stands still: every call after the first is cached
    kestrova::desktop::machine::Sampler s(h);
    s.sample();
    for (auto _ : state) {
        auto sample = s.sample();
        benchmark::DoNotOptimize(sample);
    }
}
BENCHMARK(BM_cached_sample)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Process id -> parent id (0 for none), of a table.
using Table = std::map<std::uint32_t, std::uint32_t>;

// This host's table as the kernel lists it now.
Table host_table() {
    Table out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + name + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        std::uint32_t parent = 0;
        if (rest >> state >> parent) out[static_cast<std::uint32_t>(std::stoul(name))] = parent;
    }
    ::closedir(d);
    return out;
}

// The rows of a listing whose first two words are numbers: id and parent (top: id only, parent
// unknown, kept as 0).
Table parse_listing(const std::string& text, bool with_parent) {
    Table out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string id, parent;
        if (!(words >> id) || id.find_first_not_of("0123456789") != std::string::npos) continue;
        if (with_parent &&
            (!(words >> parent) || parent.find_first_not_of("0123456789") != std::string::npos))
            continue;
        out[static_cast<std::uint32_t>(std::stoul(id))] =
            with_parent ? static_cast<std::uint32_t>(std::stoul(parent)) : 0;
    }
    return out;
}

// The last output of each process-table benchmark.
std::map<std::string, std::string>& outputs() {
    static std::map<std::string, std::string> all;
    return all;
}

void listing(benchmark::State& state, const char* name, const std::vector<std::string>& command) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        const auto status = kestrova::bench::run_draining(
            command, {}, [&](const char* bytes, std::size_t n) { out.append(bytes, n); });
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            return state.SkipWithError((command.front() + " failed").c_str());
        }
    }
    outputs()[name] = std::move(out);
}

void BM_processes_ours(benchmark::State& state) {
    listing(state, "BM_processes_ours", {KESTROVA_BENCH_MACHINE_CLI, "processes"});
}
BENCHMARK(BM_processes_ours)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ps(benchmark::State& state) {
    listing(state, "BM_ps", {"ps", "-e", "-o", "pid=,ppid=,rss="});
}
BENCHMARK(BM_ps)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_top(benchmark::State& state) {
    listing(state, "BM_top", {"top", "-bn1"});
}
BENCHMARK(BM_top)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Whether `listed` holds every process of `lasting` (with its parent when `parents`).
std::string missing_from(const Table& listed, const Table& lasting, bool parents) {
    for (const auto& [pid, parent] : lasting) {
        auto it = listed.find(pid);
        if (it == listed.end()) return "process " + std::to_string(pid) + " is missing";
        if (parents && it->second != parent) {
            return "process " + std::to_string(pid) + " has parent " + std::to_string(it->second) +
                   ", not " + std::to_string(parent);
        }
    }
    return {};
}

void check_listings(const Table& before, const Table& after, const std::string& what_ps,
                    const std::string& what_top) {
    Table lasting;
    for (const auto& [pid, parent] : before) {
        auto it = after.find(pid);
        if (it != after.end() && it->second == parent) lasting[pid] = parent;
    }
    auto out = [](const char* name) -> const std::string* {
        auto it = outputs().find(name);
        return it == outputs().end() ? nullptr : &it->second;
    };
    const std::string* ours = out("BM_processes_ours");
    if (ours == nullptr || lasting.empty()) return;
    const Table our_rows = parse_listing(*ours, true);
    const std::string ours_wrong = missing_from(our_rows, lasting, true);
    const std::string lasted = std::to_string(lasting.size()) + " processes that lived throughout";
    auto record = [&](const std::string& what, const std::string* theirs, bool parents) {
        if (theirs == nullptr) return;
        const std::string theirs_wrong =
            missing_from(parse_listing(*theirs, parents), lasting, parents);
        const bool same = ours_wrong.empty() && theirs_wrong.empty();
        kestrova::bench::record_check(
            what, same,
            same ? "both list the " + lasted + (parents ? ", each with the same parent" : "")
                 : (ours_wrong.empty() ? "theirs: " + theirs_wrong : "ours: " + ours_wrong));
    };
    record(what_ps, out("BM_ps"), true);
    record(what_top, out("BM_top"), false);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kestrova::bench::RecordingReporter reporter;
    const std::string what_ps = "this host's process table, both processes, beside ps";
    const std::string what_top = "this host's process table, both processes, beside top -bn1";
    // The three process-table runs back to back between two looks at the host's table; then
    // whatever else the filter selects.
    const std::string filter = benchmark::GetBenchmarkFilter();
    const bool whole = filter.empty() || filter == "." || filter == "all";
    if (whole) {
        const Table before = host_table();
        benchmark::RunSpecifiedBenchmarks(&reporter, "^BM_(processes_ours|ps|top)/");
        const Table after = host_table();
        check_listings(before, after, what_ps, what_top);
        benchmark::RunSpecifiedBenchmarks(&reporter, "-^BM_(processes_ours|ps|top)/");
    } else {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    kestrova::bench::print_ratios(reporter, {{what_ps, "BM_processes_ours", "BM_ps"},
                                             {what_top, "BM_processes_ours", "BM_top"}});
    benchmark::Shutdown();
    return 0;
}
