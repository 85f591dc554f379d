/*
 * Reads processor, memory, process, temperature and battery figures from the kernel's text files
 * under the host's root directories. Small helpers read and split the text and give nothing for a
 * malformed number, which callers turn into a skipped entry, a zero or an empty value. System
 * keeps the previous counters, so its CPU percentages mean something only from the second refresh
 * on, and each refresh moves the baseline for the next. Sensors are rebuilt at each refresh, while
 * batteries are read anew at each listing.
 */
#include "desktop/machine/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>
#include <thread>

#include "platform/text.h"

namespace kestrova::desktop::machine {

namespace fs = std::filesystem;

namespace {

// Compares characters directly, so the result does not depend on the locale and bytes outside
// ASCII are never blanks.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An unsigned decimal without sign or blanks; nothing on any other character or overflow.
std::optional<std::uint64_t> plain_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops quietly at the first character it can't use: "12kB" yields 12 with the end
    // pointer at "k". Comparing the end is what rejects such text.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The signed twin of plain_u64, accepting a leading minus, for resident pages and temperatures.
std::optional<std::int64_t> plain_i64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Blank-separated fields of one line.
std::vector<std::string_view> fields(std::string_view line) {
    // The fields are views into the caller's text and are valid only while that buffer is
    // unchanged.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        // Trailing blanks leave start equal to i; without the test they would add an empty field.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// "key: value" lines of /proc/cpuinfo and /proc/meminfo.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    // A matching prefix is not enough: what follows the key, after blanks, must be a colon.
    // "MemFree" therefore matches "MemFree: 5 kB" with the value "5 kB", but not a longer key that
    // starts the same way.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key) return std::nullopt;
    auto rest = line.substr(key.size());
    auto rest_trimmed = trim(rest);
    if (rest_trimmed.empty() || rest_trimmed.front() != ':') {
        // "model name\t: x": the key may be followed by blanks before the colon.
        return std::nullopt;
    }
    return trim(rest_trimmed.substr(1));
}

// Double quotes allow backslash escapes, so "a \"b\"" becomes a "b"; text in single quotes is
// taken literally. The length test keeps a lone quote from serving as both opening and closing
// mark.
std::string unquote_os_release(std::string_view v) {
    v = trim(v);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        char quote = v.front();
        v = v.substr(1, v.size() - 2);
        if (quote == '\'') return std::string(v);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

std::optional<std::string> non_empty(std::string s) {
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

Host Host::real() {
    Host h;
    // A steady clock, because rates divide by the time between two calls and a wall clock can be
    // set back.
    h.now = [] { return std::chrono::steady_clock::now(); };
    h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    h.own_pid = []() -> std::optional<std::uint32_t> {
        return static_cast<std::uint32_t>(::getpid());
    };
    long page = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it can't tell; the value Host already holds then stays.
    if (page > 0) h.page_size = static_cast<std::uint64_t>(page);
    long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks > 0) h.ticks_per_second = static_cast<std::uint64_t>(ticks);
    return h;
}

// Reads until end of file, not to a reported size, because files in /proc usually report size 0.
// The cap is tested after each block, so the text can exceed it by less than 4096 bytes. If
// opening fails, `out` keeps its old content; if reading fails, it holds the part read so far.
bool read_at(int dirfd, const char* name, std::string& out, std::size_t cap) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the call before any data arrived; the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() >= cap) break;
    }
    ::close(fd);
    return ok;
}

// An empty file gives an empty string, which differs from nothing for a file that can't be read.
std::optional<std::string> read_file(const fs::path& path) {
    std::string out;
    if (!read_at(AT_FDCWD, path.c_str(), out)) return std::nullopt;
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// "a\r\n\nb" gives "a", "" and "b". A final newline adds no empty line, and a carriage return is
// dropped only when a newline follows it. The lines are views into `t`, so the text must outlive
// them.
std::vector<std::string_view> split_lines(std::string_view t) {
    std::vector<std::string_view> out;
    while (!t.empty()) {
        auto nl = t.find('\n');
        auto line = t.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        t.remove_prefix(nl + 1);
    }
    return out;
}

// Lenient about what surrounds a number, strict about the number: " +37\n" gives 37, while "-1",
// "++5", "37%" and blank text give nothing. Validity is checked first so that the Unicode trim
// works on proper UTF-8.
std::optional<std::uint64_t> parse_number(std::string_view t) {
    if (!platform::text::is_valid_utf8(t)) return std::nullopt;
    t = platform::text::trim_unicode(t);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
    return plain_u64(t);
}

std::optional<std::uint64_t> read_number(const fs::path& path) {
    auto t = read_file(path);
    if (!t) return std::nullopt;
    return parse_number(*t);
}

// Names come in directory order, so callers that need a stable order sort them. A directory that
// can't be opened gives nothing; an empty one gives an empty list.
std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::vector<std::string> out;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

std::vector<fs::path> cards(const Roots& roots) {
    std::vector<fs::path> out;
    auto drm = roots.sys / "class" / "drm";
    auto names = list_names(drm);
    if (!names) return out;
    for (auto& raw : *names) {
        auto name = platform::text::lossy(raw);
        // "card0" is a card, "card0-DP-1" one of its connectors. The test uses the cleaned name,
        // but the path keeps the raw bytes so that it still names the real entry.
        if (name.starts_with("card") && name.find('-') == std::string::npos) {
            out.push_back(drm / raw);
        }
    }
    // Callers take the first card that answers, so the order has to be repeatable. It is byte
    // order: card10 comes before card2.
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return out;
}

// ---- System ----

System::System(Host host) : host_(std::move(host)) {}

// Also calls refresh_cpu_usage, so it replaces the usage baseline as well as the processor
// description.
void System::refresh_cpu_list() {
    cpu_brand_.clear();
    physical_cores_.reset();
    auto info = read_file(host_.roots.proc / "cpuinfo");
    std::size_t listed = 0;
    if (info) {
        // Hardware threads of one core share both ids and collapse in the set: eight processors
        // with core ids 0 to 3 in one package count as 4 cores. The package id is needed because
        // core ids repeat between packages.
        std::set<std::pair<std::string, std::string>> cores;
        std::string physical_id;
        bool have_brand = false;
        for (auto line : split_lines(*info)) {
            if (line.starts_with("processor")) {
                if (value_of(line, "processor")) ++listed;
            } else if (!have_brand && line.starts_with("model name")) {
                if (auto v = value_of(line, "model name")) {
                    cpu_brand_ = platform::text::lossy(*v);
                    have_brand = true;
                }
            } else if (line.starts_with("physical id")) {
                // Remembered across lines, because a processor's "core id" follows on a later
                // line.
                if (auto v = value_of(line, "physical id")) physical_id = std::string(*v);
            } else if (line.starts_with("core id")) {
                if (auto v = value_of(line, "core id")) cores.emplace(physical_id, std::string(*v));
            }
        }
        if (!cores.empty()) physical_cores_ = cores.size();
    }
    if (!physical_cores_) {
        // Machines whose cpuinfo names no cores: the topology the kernel publishes per CPU.
        auto cpu_dir = host_.roots.sys / "devices" / "system" / "cpu";
        std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
        if (auto names = list_names(cpu_dir)) {
            for (auto& n : *names) {
                // Keeps cpu0, cpu1 and so on, and drops neighbours such as "cpufreq" and
                // "cpuidle".
                if (n.size() < 4 || !n.starts_with("cpu") ||
                    !plain_u64(std::string_view(n).substr(3)))
                    continue;
                auto topo = cpu_dir / n / "topology";
                auto package = read_number(topo / "physical_package_id");
                auto core = read_number(topo / "core_id");
                if (package && core) cores.emplace(*package, *core);
            }
        }
        if (!cores.empty()) physical_cores_ = cores.size();
    }
    // Must run before the count is taken, since it sets stat_cpus_ from the per-CPU lines of
    // /proc/stat. The processors listed in cpuinfo serve only when that gave none.
    refresh_cpu_usage();
    cpu_count_ = stat_cpus_ != 0 ? stat_cpus_ : listed;
}

void System::refresh_cpu_usage() {
    auto stat = read_file(host_.roots.proc / "stat");
    // Reset first, so that an unreadable file or a first call without a baseline reports 0 instead
    // of an old figure. The baseline itself survives an unreadable file.
    global_usage_ = 0;
    if (!stat) return;
    std::size_t count = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> times;
    for (auto line : split_lines(*stat)) {
        if (!line.starts_with("cpu")) continue;
        auto f = fields(line);
        if (f.empty()) continue;
        // "cpu" alone is the sum over the machine; "cpu0", "cpu1" and the like are only counted.
        if (f[0] != "cpu") {
            if (plain_u64(f[0].substr(3))) ++count;
            continue;
        }
        // user nice system idle iowait irq softirq steal; guest time is already inside user.
        std::uint64_t v[8] = {};
        // Field 0 is the label, hence the offset of one. Columns that are not present stay 0.
        for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i)
            v[i] = plain_u64(f[i + 1]).value_or(0);
        // Waiting for I/O counts as idle: it enters the total but not the busy time.
        std::uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
        times = std::pair{busy, busy + v[3] + v[4]};
    }
    stat_cpus_ = count;
    if (times && cpu_times_) {
        // Subtracted as doubles because a counter that went back would wrap in unsigned
        // arithmetic. With busy going from 100 to 150 and total from 1000 to 1200, the usage is 50
        // / 200 = 25 %.
        double d_busy = static_cast<double>(times->first) - static_cast<double>(cpu_times_->first);
        double d_total =
            static_cast<double>(times->second) - static_cast<double>(cpu_times_->second);
        // Two reads within one clock tick have equal totals; usage then stays 0 and the division
        // is avoided.
        if (d_total != 0) global_usage_ = static_cast<float>(d_busy / d_total * 100.0);
    }
    cpu_times_ = times;
}

void System::refresh_memory() {
    total_memory_ = 0;
    available_memory_ = 0;
    auto info = read_file(host_.roots.proc / "meminfo");
    if (!info) return;
    std::optional<std::uint64_t> total, available, free;
    // Only the number is read and the unit word ignored: "16384 kB" becomes 16777216 bytes. A
    // product beyond 64 bits stops at the maximum.
    auto kib = [](std::string_view v) -> std::optional<std::uint64_t> {
        auto f = fields(v);
        if (f.empty()) return std::nullopt;
        auto n = plain_u64(f[0]);
        if (!n) return std::nullopt;
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(*n, 1024u, &bytes)) return UINT64_MAX;
        return bytes;
    };
    for (auto line : split_lines(*info)) {
        if (auto v = value_of(line, "MemTotal"))
            total = kib(*v);
        else if (auto a = value_of(line, "MemAvailable"))
            available = kib(*a);
        else if (auto fr = value_of(line, "MemFree"))
            free = kib(*fr);
    }
    // Set before the available figure, which is capped by it, so that total minus available can't
    // wrap below zero.
    total_memory_ = total.value_or(0);
    // Kernels before 3.14 have no MemAvailable; free memory is the nearest figure they give.
    available_memory_ = std::min(total_memory_, available ? *available : free.value_or(0));
}

void System::refresh_processes() {
    Instant now = host_.now();
    double elapsed = 0;
    if (processes_at_) elapsed = std::chrono::duration<double>(now - *processes_at_).count();
    processes_at_ = now;

    // Built beside the old map, which is still needed for the comparison of ticks. Replacing the
    // map at the end also drops processes that have ended.
    std::unordered_map<std::uint32_t, Process> fresh;
    fresh.reserve(processes_.size() + 16);
    DIR* d = ::opendir(host_.roots.proc.c_str());
    if (d == nullptr) {
        processes_.clear();
        return;
    }
    // Lets each stat file be opened relative to the directory. The descriptor belongs to `d` and
    // is closed with it.
    int dfd = ::dirfd(d);
    std::string buf;
    buf.reserve(1024);
    char rel[32];
    const double tps = static_cast<double>(host_.ticks_per_second);
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // Ten digits are enough for the largest 32-bit id, 4294967295, and keep "/stat" well
        // within rel. Larger ten-digit numbers are caught by the next test.
        if (name.empty() || name.size() > 10 || name.front() < '1' || name.front() > '9') continue;
        auto id = plain_u64(name);
        if (!id || *id > UINT32_MAX) continue;
        std::snprintf(rel, sizeof rel, "%.*s/stat", static_cast<int>(name.size()), name.data());
        // A process that ended after the listing has no stat any more: it is simply not there.
        if (!read_at(dfd, rel, buf, 8192)) continue;
        // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so the
        // fields start after the last ')'.
        auto close = buf.rfind(')');
        if (close == std::string::npos) continue;
        auto f = fields(std::string_view(buf).substr(close + 1));
        // Counting restarts after the command, so f[0] is the state, the third field of the file.
        // That puts user and system ticks at 11 and 12, the start time at 19 and resident pages at
        // 21, which is why 22 fields are required.
        if (f.size() < 22) continue;
        auto ppid = plain_u64(f[1]);
        auto utime = plain_u64(f[11]);
        auto stime = plain_u64(f[12]);
        auto start = plain_u64(f[19]);
        auto rss = plain_i64(f[21]);
        if (!ppid || !utime || !stime || !start || !rss) continue;

        Process p;
        p.pid = static_cast<std::uint32_t>(*id);
        // Parent 0 means there is none, so the field is left unset.
        if (*ppid != 0 && *ppid <= UINT32_MAX) p.parent = static_cast<std::uint32_t>(*ppid);
        p.ticks = *utime + *stime;
        p.start_time = *start;
        std::uint64_t pages = *rss > 0 ? static_cast<std::uint64_t>(*rss) : 0;
        if (__builtin_mul_overflow(pages, host_.page_size, &p.memory)) p.memory = UINT64_MAX;
        auto prev = processes_.find(p.pid);
        // A pid can be reused; an equal start time shows it is still the same process. New
        // processes, the first refresh and ticks that went back keep the default usage.
        if (prev != processes_.end() && prev->second.start_time == p.start_time && elapsed > 0 &&
            p.ticks >= prev->second.ticks) {
            // 50 ticks at 100 per second are 0.5 s of work; over 2 s that is 25 %. The figure is
            // relative to one CPU, so a process with several busy threads can exceed 100.
            double seconds = static_cast<double>(p.ticks - prev->second.ticks) / tps;
            p.cpu_usage = static_cast<float>(seconds / elapsed * 100.0);
        }
        fresh.emplace(p.pid, p);
    }
    ::closedir(d);
    processes_ = std::move(fresh);
}

// The pointer refers into the map and is good only until the next refresh_processes.
const Process* System::process(std::uint32_t pid) const {
    auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : &it->second;
}

std::optional<std::string> System::long_os_version() const {
    auto release = read_file(host_.roots.etc / "os-release");
    if (!release) return std::nullopt;
    std::optional<std::string> pretty, name, version;
    for (auto line : split_lines(*release)) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = trim(line.substr(0, eq));
        auto value = unquote_os_release(line.substr(eq + 1));
        if (key == "PRETTY_NAME")
            pretty = value;
        else if (key == "NAME")
            name = value;
        else if (key == "VERSION")
            version = value;
    }
    // A blank PRETTY_NAME counts as missing. The fallback joins NAME and VERSION with a blank, or
    // uses whichever exists, and gives nothing when both are absent.
    if (pretty && !trim(*pretty).empty()) return platform::text::lossy(trim(*pretty));
    std::string joined = name.value_or("");
    if (version) joined += (joined.empty() ? "" : " ") + *version;
    return non_empty(platform::text::lossy(trim(joined)));
}

std::optional<std::string> System::kernel_version() const {
    auto release = read_file(host_.roots.proc / "sys" / "kernel" / "osrelease");
    if (!release) return std::nullopt;
    return non_empty(platform::text::lossy(trim(*release)));
}

// ---- Components ----

void Components::refresh() {
    // Cleared before anything is read, so a missing hwmon directory leaves an empty list and not
    // old temperatures.
    sensors_.clear();
    auto hwmon = host_.roots.sys / "class" / "hwmon";
    auto devices = list_names(hwmon);
    if (!devices) return;
    std::sort(devices->begin(), devices->end());
    for (auto& dev : *devices) {
        auto dir = hwmon / dev;
        auto names = list_names(dir);
        if (!names) continue;
        std::string chip;
        if (auto n = read_file(dir / "name"))
            chip = platform::text::lossy(platform::text::trim_unicode(*n));
        std::sort(names->begin(), names->end());
        for (auto& file : *names) {
            if (!file.starts_with("temp") || !file.ends_with("_input")) continue;
            // Removes the six characters of "_input": "temp1_input" gives "temp1", from which the
            // label file "temp1_label" is named.
            std::string prefix = file.substr(0, file.size() - 6);
            Sensor s;
            std::string label;
            if (auto l = read_file(dir / (prefix + "_label"))) {
                label = platform::text::lossy(platform::text::trim_unicode(*l));
            }
            if (label.empty()) label = platform::text::lossy(prefix);
            // Chip "amdgpu" and label "edge" give "amdgpu edge". The trim removes the leading
            // blank when the chip has no name.
            s.label = std::string(platform::text::trim_unicode(chip + " " + label));
            if (auto raw = read_file(dir / file)) {
                // Millidegrees; negative values exist (sensors below zero, or broken ones).
                if (auto v = plain_i64(trim(*raw))) s.celsius = static_cast<float>(*v) / 1000.0f;
            }
            // Added even when no temperature could be read, so the sensor is still listed.
            sensors_.push_back(std::move(s));
        }
    }
}

// ---- Batteries ----

std::optional<Batteries> Batteries::create(const Host& host) {
    // Opened only to learn whether the directory exists. A machine without it gets no Batteries
    // object, while an empty directory later gives an empty list.
    DIR* d = ::opendir((host.roots.sys / "class" / "power_supply").c_str());
    if (d == nullptr) return std::nullopt;
    ::closedir(d);
    return Batteries(host);
}

std::optional<std::vector<Battery>> Batteries::list() const {
    auto dir = host_.roots.sys / "class" / "power_supply";
    auto names = list_names(dir);
    if (!names) return std::nullopt;
    std::sort(names->begin(), names->end());
    std::vector<Battery> out;
    auto word = [](const fs::path& p) -> std::string {
        auto t = read_file(p);
        return t ? std::string(trim(*t)) : std::string();
    };
    for (auto& n : *names) {
        auto supply = dir / n;
        if (word(supply / "type") != "Battery") continue;
        // Scope "Device" marks the battery of a peripheral, such as a wireless mouse, which does
        // not power the machine.
        if (word(supply / "scope") == "Device") continue;
        Battery b;
        auto status = word(supply / "status");
        if (status == "Charging")
            b.state = Battery::State::Charging;
        else if (status == "Discharging")
            b.state = Battery::State::Discharging;
        else if (status == "Full")
            b.state = Battery::State::Full;
        else if (status == "Empty")
            b.state = Battery::State::Empty;

        // Energy (µWh, µW) when the driver reports it, else charge (µAh, µA).
        std::optional<std::uint64_t> now, full, rate;
        // Both values must come from the same pair, so that their units cancel and the rate fits
        // them. A full value of 0 is refused because it is divided by below.
        if (auto en = read_number(supply / "energy_now"), ef = read_number(supply / "energy_full");
            en && ef && *ef > 0) {
            now = en;
            full = ef;
            rate = read_number(supply / "power_now");
        } else if (auto cn = read_number(supply / "charge_now"),
                   cf = read_number(supply / "charge_full");
                   cn && cf && *cf > 0) {
            now = cn;
            full = cf;
            rate = read_number(supply / "current_now");
        }
        // The charge is a fraction: 30 of 50 gives 0.6. Without a usable pair the driver's
        // percentage is divided by 100, and NaN stands for an unknown charge.
        if (now && full) {
            b.state_of_charge =
                static_cast<float>(static_cast<double>(*now) / static_cast<double>(*full));
        } else if (auto cap = read_number(supply / "capacity")) {
            b.state_of_charge = static_cast<float>(static_cast<double>(*cap) / 100.0);
        } else {
            b.state_of_charge = std::nanf("");
        }
        // A rate of 0 would divide by zero, so no time is estimated then.
        if (now && full && rate && *rate > 0) {
            // Energy over power, or charge over current, is hours: 30 Wh at 15 W last 2 h, stored
            // as 7200 s.
            double hours_to_empty = static_cast<double>(*now) / static_cast<double>(*rate);
            // The present value can exceed the full one, and the unsigned difference would then
            // wrap; nothing is left to charge in that case.
            double left = *full > *now ? static_cast<double>(*full - *now) : 0.0;
            if (b.state == Battery::State::Discharging) {
                b.time_to_empty = static_cast<float>(hours_to_empty * 3600.0);
            } else if (b.state == Battery::State::Charging) {
                b.time_to_full = static_cast<float>(left / static_cast<double>(*rate) * 3600.0);
            }
        }
        out.push_back(b);
    }
    return out;
}

}  // namespace kestrova::desktop::machine
