// Shared by the benchmark programs: after every benchmark has run, print each comparison with
// its outside tool as one ratio line (ours / theirs, on the same clock), the last lines of the
// output. A ratio below 1 means ours is faster. A ratio is printed only for a comparison whose
// two sides were checked to produce the same result (record_check); both sides are timed the
// same way (both as processes, or both inside a process), which each program sees to.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kestrova::bench {

struct Comparison {
    std::string what;    // shown in the ratio line
    std::string ours;    // benchmark name of our side, with its arguments ("BM_X/1024")
    std::string theirs;  // benchmark name of the outside tool
};

// The one-minute load average when the run ended, for the figures table.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// Wall time per iteration of every benchmark, by its name and arguments ("BM_X" or "BM_X/1024";
// the library's own suffixes such as "real_time" or "iterations:3" left out).
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    static std::string key(const std::string& full) {
        std::string out;
        std::size_t start = 0;
        while (start <= full.size()) {
            std::size_t end = full.find('/', start);
            if (end == std::string::npos) end = full.size();
            const std::string part = full.substr(start, end - start);
            const bool suffix = part == "real_time" || part == "manual_time" ||
                                part.rfind("iterations:", 0) == 0 ||
                                part.rfind("repeats:", 0) == 0 || part.rfind("min_time:", 0) == 0;
            if (!suffix) out += (out.empty() ? "" : "/") + part;
            start = end + 1;
        }
        return out;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const std::string name = key(run.benchmark_name());
            // Repetitions of one benchmark: keep them all and use the median.
            times_[name].push_back(run.GetAdjustedRealTime() /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Median seconds per iteration, or a negative value when the benchmark did not run.
    double seconds(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return -1;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

  private:
    std::map<std::string, std::vector<double>> times_;
};

inline std::string human(double seconds) {
    char buf[64];
    if (seconds >= 1)
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1f us", seconds * 1e6);
    return buf;
}

// Rounds taken in turns (ours, theirs, ours, theirs, ...): seconds per round of each side.
struct Interleaved {
    std::string what;
    std::string theirs;  // the outside tool's name
    std::vector<double> ours_s;
    std::vector<double> theirs_s;
};

inline std::vector<Interleaved>& interleaved_results() {
    static std::vector<Interleaved> results;
    return results;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What the two sides of a comparison produced, compared before its ratio may be printed: the
// same hits, file lists, top-10s or pixels (within a tolerance the detail states).
struct Check {
    bool same = false;
    std::string detail;  // what was compared, or how the two differ
};

inline std::map<std::string, Check>& checks() {
    static std::map<std::string, Check> all;
    return all;
}

// Records the check of comparison `what` (a later check of the same comparison only keeps a
// difference: once differing, it stays so).
inline void record_check(const std::string& what, bool same, std::string detail) {
    auto& all = checks();
    auto it = all.find(what);
    if (it != all.end() && !it->second.same) return;
    all[what] = Check{same, std::move(detail)};
}

// The ratio line's verdict prefix: empty when the check passed, else why no ratio is given.
inline std::string withheld(const std::string& what) {
    auto it = checks().find(what);
    if (it == checks().end()) return "no ratio: the results of the two sides were not compared";
    if (!it->second.same) return "no ratio: the two sides differ: " + it->second.detail;
    return "";
}

// Keeps one interleaved comparison for the ratio lines (a repeated `what` replaces the older).
inline void record_interleaved(Interleaved result) {
    auto& all = interleaved_results();
    std::erase_if(all, [&](const Interleaved& r) { return r.what == result.what; });
    all.push_back(std::move(result));
}

// Prints "ratio <what>: ours <t> / <outside> <t> = <r>x (load <l>)" for each comparison whose two
// sides ran, in the order given.
inline void print_ratios(const RecordingReporter& reporter, const std::vector<Comparison>& pairs) {
    const double load = load_average();
    for (const auto& c : pairs) {
        const double ours = reporter.seconds(c.ours);
        const double theirs = reporter.seconds(c.theirs);
        if (ours <= 0 || theirs <= 0) continue;
        if (const std::string why = withheld(c.what); !why.empty()) {
            std::printf("ratio %s: %s\n", c.what.c_str(), why.c_str());
            continue;
        }
        std::printf("ratio %s: ours %s / %s %s = %.3gx (load %.1f; same results: %s)\n",
                    c.what.c_str(), human(ours).c_str(), c.theirs.c_str(), human(theirs).c_str(),
                    ours / theirs, load, checks()[c.what].detail.c_str());
    }
    for (const auto& r : interleaved_results()) {
        const std::size_t n = std::min(r.ours_s.size(), r.theirs_s.size());
        if (n == 0) continue;
        if (const std::string why = withheld(r.what); !why.empty()) {
            std::printf("ratio %s: %s\n", r.what.c_str(), why.c_str());
            continue;
        }
        std::vector<double> ratios;
        for (std::size_t i = 0; i < n; ++i) ratios.push_back(r.ours_s[i] / r.theirs_s[i]);
        std::printf(
            "ratio %s: ours %s / %s %s (medians); median of %zu interleaved rounds = %.3gx "
            "(load %.1f; same results: %s)\n",
            r.what.c_str(), human(median(r.ours_s)).c_str(), r.theirs.c_str(),
            human(median(r.theirs_s)).c_str(), n, median(ratios), load,
            checks()[r.what].detail.c_str());
    }
    std::fflush(stdout);
}

// A main body: runs the selected benchmarks, then prints the ratios last.
inline int run_and_print_ratios(int argc, char** argv, const std::vector<Comparison>& pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter, pairs);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kestrova::bench
