#pragma once

// A fake machine for the machine monitor's tests and benchmark: a private folder holding the
// "proc", "sys" and "etc" trees the monitor reads and a "bin" folder for fake programs, written
// in the kernel's own formats. Removed with everything in it when the object goes away.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "testing/scratch_dir.h"

namespace kestrova::testing {

class FakeMachine {
    ScratchDir scratch_{"kestrova-machine"};  // first: the paths below are made from it

  public:
    FakeMachine();

    std::filesystem::path root, proc, sys, etc, bin;

    // Writes a file (parents created), replacing it.
    void write(const std::filesystem::path& path, std::string_view content) const;
    // Makes `path` a folder, so reading it as a file fails whoever the tests run as.
    void make_unreadable(const std::filesystem::path& path) const;

    // /proc/stat with `cpus` per-CPU lines; `busy` goes into the user column.
    void cpu_times(std::uint64_t busy, std::uint64_t idle, int cpus = 8) const;
    // /proc/cpuinfo: `threads` processors, `cores` distinct core ids on one package.
    void cpuinfo(std::string_view model, int threads, int cores) const;
    void meminfo(std::uint64_t total_kib, std::uint64_t available_kib) const;
    // /proc/<pid>/stat; `ticks` go into utime, rss is in pages.
    void process(std::uint32_t pid, std::uint32_t ppid, std::uint64_t ticks,
                 std::uint64_t rss_pages, std::uint64_t start_time = 100) const;
    void os_release(std::string_view content) const;
    void kernel(std::string_view release) const;

    // /sys/class/hwmon/<dev> with its chip name (no "name" file when absent).
    std::filesystem::path hwmon(std::string_view dev, std::optional<std::string_view> chip) const;
    // /sys/class/power_supply/<name> with a "type" of Battery and the given status.
    std::filesystem::path battery(std::string_view name, std::string_view status) const;
    // /sys/class/drm/<name>
    std::filesystem::path card(std::string_view name) const;
    // /proc/<pid>/fdinfo/<fd> of a DRM client.
    void drm_fd(std::uint32_t pid, int fd, std::string_view client_id,
                std::uint64_t engine_ns) const;

    // An executable shell script in `bin`.
    void script(std::string_view name, std::string_view body) const;
};

}  // namespace kestrova::testing
