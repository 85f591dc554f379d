#pragma once

// The system-information facility behind the machine monitor: what it reads from the kernel's
// process and device file systems, and where. Every reader takes its roots, its clock and this
// program's process id from one `Host`, so tests can point the whole monitor at a fake tree with
// a clock they drive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova::desktop::machine {

using Instant = std::chrono::steady_clock::time_point;

// Where the monitor looks for things.
struct Roots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path etc = "/etc";
    // The PATH searched for outside programs; absent: the program's own (inherited) PATH.
    std::optional<std::string> path;
};

// Everything the monitor takes from its surroundings.
struct Host {
    Roots roots;
    std::function<Instant()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    // This program's process id; nothing when the platform cannot tell it.
    std::function<std::optional<std::uint32_t>()> own_pid;
    std::uint64_t page_size = 4096;
    std::uint64_t ticks_per_second = 100;

    // The real machine: "/proc", "/sys", "/etc", the steady clock, getpid, sysconf.
    static Host real();
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// At most `cap` bytes (a read stops once it has that many) of the file `name` opened relative to
// the directory `dirfd`, into `out`; false when it cannot be opened or read.
bool read_at(int dirfd, const char* name, std::string& out, std::size_t cap = 1 << 20);

// A sysfs number: the file's text trimmed at both ends, an unsigned decimal with an optional
// leading "+". Nothing for an unreadable or non-UTF-8 file, empty text, a lone sign, a "-", any
// other character, or a value beyond 64 bits.
std::optional<std::uint64_t> read_number(const std::filesystem::path& path);
// The same rule on text already read.
std::optional<std::uint64_t> parse_number(std::string_view text);

// The DRM card directories under `<sys>/class/drm` (card0, card1, not card0-DP-1), as full paths
// sorted bytewise. Empty when the folder cannot be listed.
std::vector<std::filesystem::path> cards(const Roots& roots);

// Entry names of a folder (not "." and ".."), in the order the listing yields them; nothing
// when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// Lines split at line feeds, a carriage return before the line feed removed; no line after a
// final line feed.
std::vector<std::string_view> split_lines(std::string_view text);
// ASCII white space trimmed at both ends.
std::string_view trim(std::string_view s);

// One process of the table.
struct Process {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent;
    float cpu_usage = 0;       // percent; 100 is one logical CPU fully busy
    std::uint64_t memory = 0;  // resident bytes
    // Kept to measure the next refresh against, and to tell a reused id from the same process.
    std::uint64_t ticks = 0;
    std::uint64_t start_time = 0;
};

// CPU, memory, processes and the operating system, measured against the previous refresh.
class System {
  public:
    explicit System(Host host);

    // The processor list: count, first model name, physical cores (read once).
    void refresh_cpu_list();
    // Whole-machine usage since the previous refresh of the CPU usage.
    void refresh_cpu_usage();
    void refresh_memory();
    // Every process, dropping those that ended; usage since the previous process refresh.
    void refresh_processes();

    std::size_t cpu_count() const { return cpu_count_; }
    const std::string& cpu_brand() const { return cpu_brand_; }
    std::optional<std::uint64_t> physical_core_count() const { return physical_cores_; }
    float global_cpu_usage() const { return global_usage_; }
    std::uint64_t total_memory() const { return total_memory_; }
    std::uint64_t available_memory() const { return available_memory_; }

    const std::unordered_map<std::uint32_t, Process>& processes() const { return processes_; }
    const Process* process(std::uint32_t pid) const;

    std::optional<std::string> long_os_version() const;
    std::optional<std::string> kernel_version() const;

  private:
    Host host_;
    std::size_t cpu_count_ = 0;
    std::size_t stat_cpus_ = 0;  // cpuN lines of the last /proc/stat read
    std::string cpu_brand_;
    std::optional<std::uint64_t> physical_cores_;
    float global_usage_ = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> cpu_times_;  // busy, total
    std::uint64_t total_memory_ = 0;
    std::uint64_t available_memory_ = 0;
    std::unordered_map<std::uint32_t, Process> processes_;
    std::optional<Instant> processes_at_;
};

// One temperature sensor.
struct Sensor {
    std::string label;
    std::optional<float> celsius;
};

// The temperature sensors of `<sys>/class/hwmon`: "<chip> <tempN_label>", or "<chip> tempN"
// when the sensor has no label.
class Components {
  public:
    explicit Components(Host host) : host_(std::move(host)) { refresh(); }
    // Lists the sensors again: gone ones disappear, new ones appear, values are current.
    void refresh();
    const std::vector<Sensor>& list() const { return sensors_; }

  private:
    Host host_;
    std::vector<Sensor> sensors_;
};

// One battery as the kernel's power-supply class describes it.
struct Battery {
    enum class State { Unknown, Charging, Discharging, Empty, Full };
    State state = State::Unknown;
    float state_of_charge = 0;           // 0..1; not a number when no figure could be read
    std::optional<float> time_to_full;   // seconds
    std::optional<float> time_to_empty;  // seconds
};

// The batteries under `<sys>/class/power_supply` (type "Battery", not a device's own battery
// such as a mouse's), in bytewise name order.
class Batteries {
  public:
    // Nothing when the power-supply class cannot be opened.
    static std::optional<Batteries> create(const Host& host);
    // Nothing when the folder cannot be listed.
    std::optional<std::vector<Battery>> list() const;

  private:
    explicit Batteries(Host host) : host_(std::move(host)) {}
    Host host_;
};

}  // namespace kestrova::desktop::machine
