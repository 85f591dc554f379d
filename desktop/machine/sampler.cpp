/*
 * Measures the machine in one pass and packs CPU, memory, temperatures, fans, GPU, battery and
 * system names into a MachineSample. Loads are differences between two passes, so a Sampler keeps
 * the previous GPU counters, the time of the last pass and a primed flag, and answers from its
 * cached picture in between. full_sample runs its steps in a fixed order because later ones use
 * earlier results: the process table feeds the application's pid list, and that list and the
 * picked temperatures feed gpu_step.
 */
#include "desktop/machine/sampler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "platform/text.h"

namespace kestrova::desktop::machine {

using namespace std::chrono_literals;

namespace {

// Sets the output order of pick_temps. A kind that classify returns but this list lacks would be
// held and then left out of the result, so a new kind has to go in both places.
constexpr std::array<std::string_view, 6> kKinds = {"cpu",  "gpu",     "disk",
                                                    "wifi", "battery", "board"};

// Plain substring search with no word boundaries and no case folding, so the words must be lower
// case and short ones also match inside longer names.
bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
    for (auto w : words) {
        if (s.find(w) != std::string_view::npos) return true;
    }
    return false;
}

// Kind and priority of a sensor by the words of its label; nothing for an unknown sensor.
std::optional<std::pair<std::string_view, int>> classify(std::string_view label) {
    std::string lower(label);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The first matching group wins, so the order of these tests is part of the rule. "coretemp
    // Package id 0" also contains "coretemp"; tested there first, it would get priority 1 and lose
    // to a hotter single core.
    if (contains_any(lower, {"package", "tctl", "tdie"})) return std::pair{"cpu", 2};
    if (contains_any(lower, {"amdgpu", "nouveau", "radeon", "gpu"})) {
        // An "amdgpu edge" at 50 degrees gets 2 and so beats an "amdgpu mem" at 80, which gets 1.
        return std::pair{"gpu", contains_any(lower, {"edge", "junction", "die"}) ? 2 : 1};
    }
    if (contains_any(lower, {"coretemp", "k10temp", "cpu", "core ", "soc", "zenpower"})) {
        return std::pair{"cpu", 1};
    }
    if (contains_any(lower, {"nvme", "ssd", "nand", "drive", "disk", "hdd", "sata"})) {
        return std::pair{"disk", 1};
    }
    if (contains_any(lower, {"iwlwifi", "wifi", "wlan", "mt76", "ath1", "brcm"})) {
        return std::pair{"wifi", 1};
    }
    if (contains_any(lower, {"bat", "gas gauge"})) return std::pair{"battery", 1};
    if (contains_any(lower, {"acpitz", "pch", "board", "ambient", "thermal zone", "chipset"})) {
        return std::pair{"board", 1};
    }
    return std::nullopt;
}

// Whole minutes, rounded down: 3659 s is 60.98 minutes and gives 60. NaN needs its own test
// because it compares false with 0, and the upper bound is checked before the cast because
// converting an out-of-range floating value to an integer is undefined.
std::uint32_t minutes_of(float seconds) {
    if (std::isnan(seconds) || seconds <= 0) return 0;
    double minutes = std::trunc(static_cast<double>(seconds) / 60.0);
    if (minutes >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(minutes);
}

}  // namespace

// Keeps one holder per kind while going through the sensors once. A higher priority replaces the
// holder whatever the temperatures; at equal priority only a strictly hotter sensor does, so of
// two equal readings the first stays.
std::vector<TempReading> pick_temps(const std::vector<Sensor>& sensors) {
    struct Holder {
        int priority;
        TempReading reading;
    };
    // The keys are views of string literals from classify, so they outlive the map. The map sorts
    // them alphabetically, which is why the result is built by walking kKinds instead.
    std::map<std::string_view, Holder> held;
    for (const auto& s : sensors) {
        if (!s.celsius) continue;
        float c = *s.celsius;
        // Accepts readings above 0 and up to 150 inclusive. NaN would slip through both
        // comparisons, hence the isfinite test.
        if (!std::isfinite(c) || c <= 0.0f || c > 150.0f) continue;
        auto kind = classify(s.label);
        if (!kind) continue;
        auto it = held.find(kind->first);
        if (it == held.end()) {
            held.emplace(kind->first, Holder{kind->second, {std::string(kind->first), s.label, c}});
        } else if (kind->second > it->second.priority ||
                   (kind->second == it->second.priority && c > it->second.reading.celsius)) {
            it->second = Holder{kind->second, {std::string(kind->first), s.label, c}};
        }
    }
    std::vector<TempReading> out;
    for (auto kind : kKinds) {
        auto it = held.find(kind);
        if (it != held.end()) out.push_back(it->second.reading);
    }
    return out;
}

// Fans come grouped by device folder, in the order the listing gives the folders, and sorted
// within each one. A missing hwmon folder gives an empty list, and a device that cannot be listed
// is skipped without ending the scan.
std::vector<FanReading> read_fans(const Roots& roots) {
    std::vector<FanReading> out;
    auto hwmon = roots.sys / "class" / "hwmon";
    auto devices = list_names(hwmon);
    if (!devices) return out;
    for (const auto& dev : *devices) {
        auto dir = hwmon / dev;
        std::string chip;
        if (auto n = read_file(dir / "name"))
            chip = platform::text::lossy(platform::text::trim_unicode(*n));
        auto names = list_names(dir);
        if (!names) continue;
        std::vector<std::string> inputs;
        for (const auto& raw : *names) {
            auto name = platform::text::lossy(raw);
            if (name.starts_with("fan") && name.ends_with("_input")) inputs.push_back(name);
        }
        // Byte order of the fan names without their common "_input" ending: fan1, fan10, fan2.
        // (Comparing the whole file names would put fan10_input before fan1_input, as '0' sorts
        // before '_'.)
        std::sort(inputs.begin(), inputs.end(), [](const std::string& a, const std::string& b) {
            // 6 is the length of "_input". The filter above let in only names with that ending, so
            // the subtraction cannot wrap.
            return std::string_view(a).substr(0, a.size() - 6) <
                   std::string_view(b).substr(0, b.size() - 6);
        });
        for (const auto& name : inputs) {
            auto rpm = read_number(dir / name);
            // A fan whose speed is unreadable or not a number is left out, while a speed of 0 is
            // kept as a reading.
            if (!rpm) continue;
            std::string prefix = name.substr(0, name.size() - 6);
            std::string label;
            if (auto l = read_file(dir / (prefix + "_label"))) {
                label = platform::text::lossy(platform::text::trim_unicode(*l));
            }
            // A blank label file counts the same as a missing one. The fallback is chip and
            // prefix, as in "nct6798 fan1"; with no chip name the trim removes the leading blank
            // and leaves "fan1".
            if (label.empty())
                label = std::string(platform::text::trim_unicode(chip + " " + prefix));
            out.push_back({label,
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(*rpm, UINT32_MAX)),
                           std::nullopt});
        }
    }
    return out;
}

BatterySample battery_sample(const Battery& b) {
    using State = Battery::State;
    BatterySample out;
    // Stays empty for the empty, full and unknown states, so those report no minutes even when the
    // battery carries times.
    std::optional<float> seconds;
    switch (b.state) {
        case State::Charging:
            out.state = "charging";
            seconds = b.time_to_full;
            break;
        case State::Discharging:
            out.state = "discharging";
            seconds = b.time_to_empty;
            break;
        case State::Empty:
            out.state = "empty";
            break;
        case State::Full:
            out.state = "full";
            break;
        case State::Unknown:
            out.state = "unknown";
            break;
    }
    if (seconds) out.minutes_left = minutes_of(*seconds);
    float pct = b.state_of_charge * 100.0f;
    // A state of charge that is not a number stays one (written as null).
    out.percent = std::isnan(pct) ? pct : std::clamp(pct, 0.0f, 100.0f);
    return out;
}

// Turns the parent links into a child index, then uses one vector both as the result and as the
// queue of the walk. Siblings follow the iteration order of an unordered_map, so only the order of
// the levels is fixed.
std::vector<std::uint32_t> descendants(std::optional<std::uint32_t> own,
                                       const std::unordered_map<std::uint32_t, Process>& table) {
    std::vector<std::uint32_t> list;
    if (!own) return list;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& [pid, p] : table) {
        if (p.parent) children[*p.parent].push_back(pid);
    }
    // The own id goes in without a look at the table, so its children are still found when its own
    // entry is missing.
    list.push_back(*own);
    // Parent links read at slightly different moments can loop (an id reused mid-listing); a
    // process is counted once and the walk always ends.
    std::unordered_set<std::uint32_t> seen{*own};
    // The list grows while it is walked. Indexing stays valid when push_back reallocates, which
    // iterators would not.
    for (std::size_t i = 0; i < list.size(); ++i) {
        auto it = children.find(list[i]);
        if (it == children.end()) continue;
        for (auto child : it->second) {
            if (seen.insert(child).second) list.push_back(child);
        }
    }
    return list;
}

// The members are built from host_, not from the parameter, which has been moved from by then.
// This relies on host_ being declared before system_ and components_. Without an own_pid function
// the pid stays empty and the application's process list is empty too.
Sampler::Sampler(Host host) : host_(std::move(host)), system_(host_), components_(host_) {
    system_.refresh_cpu_list();
    system_.refresh_memory();
    batteries_ = Batteries::create(host_);
    if (host_.own_pid) own_pid_ = host_.own_pid();
    sampled_at_ = host_.now();
}

MachineSample Sampler::sample() {
    if (primed_ && cached_) {
        auto now = host_.now();
        // A clock that stands still or steps back counts as no time passed, so the cached picture
        // is returned. At exactly 200 ms a full sample is taken.
        auto elapsed = now > sampled_at_ ? now - sampled_at_ : Instant::duration::zero();
        if (elapsed < 200ms) return *cached_;
    }
    return full_sample();
}

// Reads the process table as the last refresh left it, so refresh_processes has to come first.
std::vector<std::uint32_t> Sampler::app_processes() const {
    return descendants(own_pid_, system_.processes());
}

MachineSample Sampler::full_sample() {
    MachineSample s;

    // 1. Refresh the probe.
    system_.refresh_cpu_usage();
    system_.refresh_memory();
    system_.refresh_processes();

    // 2. The application's processes and their sums.
    auto app = app_processes();
    float cpu_sum = 0;
    std::uint64_t mem_sum = 0;
    for (auto pid : app) {
        // A listed pid may have no entry in the table, such as an own process that could not be
        // read; it then adds nothing to the sums.
        if (const auto* p = system_.process(pid)) {
            cpu_sum += p->cpu_usage;
            // Unsigned addition wraps on overflow, which shows as a sum smaller than before; the
            // total then sticks at the maximum.
            mem_sum = mem_sum + p->memory < mem_sum ? UINT64_MAX : mem_sum + p->memory;
        }
    }

    // 3. CPU.
    s.cpu.threads = std::max<std::uint64_t>(system_.cpu_count(), 1);
    auto brand = platform::text::trim_unicode(system_.cpu_brand());
    if (!brand.empty()) s.cpu.name = std::string(brand);
    s.cpu.cores = system_.physical_core_count();
    // primed_ is set further down, so during the first pass it is still false and both percentages
    // stay empty.
    if (primed_) {
        auto clamp_pct = [](float v) { return std::min(std::max(v, 0.0f), 100.0f); };
        s.cpu.machine_pct = clamp_pct(system_.global_cpu_usage());
        // Per-process usage counts one CPU as 100, so it is divided by the thread count: 200 on
        // eight threads gives 25. The count was raised to at least 1 above, which rules out a
        // division by zero.
        s.cpu.app_pct = clamp_pct(cpu_sum / static_cast<float>(s.cpu.threads));
    }

    // 4. Memory.
    if (system_.total_memory() != 0) {
        // Used memory is total minus available, so 16 GiB with 4 GiB available gives 12. Capping
        // available at the total keeps the unsigned subtraction from wrapping.
        s.memory = MemorySample{
            system_.total_memory(),
            system_.total_memory() - std::min(system_.available_memory(), system_.total_memory()),
            mem_sum};
    }

    // 5. Temperatures.
    components_.refresh();
    s.temps = pick_temps(components_.list());

    // 6. Fans.
    s.fans = read_fans(host_.roots);

    // 7. GPU.
    s.gpu = gpu_step(app, s.temps);

    // 8. Battery: only the first one is ever shown.
    if (batteries_) {
        if (auto list = batteries_->list(); list && !list->empty()) {
            s.battery = battery_sample(list->front());
        }
    }

    // 9. The cache window starts here, after the slow GPU and battery steps.
    primed_ = true;
    sampled_at_ = host_.now();

    // 10. Operating system.
    s.os.name = system_.long_os_version();
    s.os.kernel = system_.kernel_version();

    // 11.
    cached_ = s;
    return s;
}

// Fills one record from several sources in falling order of preference, each one adding just what
// is still empty: DRM counters, sysfs, the picked temperatures, then the NVIDIA tool.
std::optional<GpuSample> Sampler::gpu_step(const std::vector<std::uint32_t>& app,
                                           const std::vector<TempReading>& temps) {
    GpuSample g;

    // The application's own share, from the DRM counters of its descriptors.
    auto scan_at = host_.now();
    auto clients = scan_clients(host_.roots, app);
    // A share needs counters from an earlier pass, so the first pass only stores them for the
    // next.
    if (gpu_clients_at_ && !clients.empty()) {
        auto elapsed =
            scan_at > *gpu_clients_at_
                ? std::chrono::duration_cast<std::chrono::nanoseconds>(scan_at - *gpu_clients_at_)
                      .count()
                : 0;
        if (auto busy = client_busy(gpu_clients_, clients, static_cast<std::uint64_t>(elapsed))) {
            g.busy_pct = busy;
            g.busy_scope = "rozoda";
            g.source = "drm-fdinfo";
        }
    }
    // Stored even when no share came out, so that the next pass measures from this one. The move
    // has to follow client_busy, which still reads both sets.
    gpu_clients_ = std::move(clients);
    gpu_clients_at_ = scan_at;

    // The whole GPU's busy figure from sysfs.
    if (!g.busy_pct) {
        if (auto busy = sysfs_busy(cards(host_.roots))) {
            g.busy_pct = static_cast<float>(*busy);
            g.busy_scope = "machine";
            g.source = "amdgpu";
        }
    }

    // Clock, from a fresh card list.
    g.clock_mhz = sysfs_clock(cards(host_.roots));

    // Temperature from the temperature step.
    for (const auto& t : temps) {
        if (t.kind == "gpu") {
            g.celsius = t.celsius;
            if (!g.busy_pct) g.source = "sensors";
            break;
        }
    }

    // The NVIDIA tool fills what is still missing.
    if ((!g.busy_pct || !g.clock_mhz || !g.celsius) && nvidia_works_ != NvidiaWorks::No) {
        std::optional<NvidiaReading> reading;
        if (auto out = run_nvidia(host_)) reading = parse_nvidia(*out);
        // A run that fails and output that cannot be parsed are treated alike.
        if (!reading) {
            nvidia_works_ = NvidiaWorks::No;
        } else {
            nvidia_works_ = NvidiaWorks::Yes;
            if (!g.busy_pct && reading->busy) {
                g.busy_pct = reading->busy;
                g.busy_scope = "machine";
            }
            if (!g.clock_mhz) g.clock_mhz = reading->clock;
            if (!g.celsius) g.celsius = reading->celsius;
            g.name = reading->name;
            g.mem_used = reading->mem_used;
            g.mem_total = reading->mem_total;
            if (!g.source) g.source = "nvidia-smi";
        }
    }

    // With nothing found the whole record is absent, rather than present with empty fields.
    if (!g.name && !g.busy_pct && !g.busy_scope && !g.clock_mhz && !g.celsius && !g.mem_used &&
        !g.mem_total && !g.source) {
        return std::nullopt;
    }
    return g;
}

}  // namespace kestrova::desktop::machine
