#pragma once

// The GPU sources of the machine monitor: the DRM usage counters of this program's own file
// descriptors, the busy figure and clock that drivers publish in sysfs, and the NVIDIA tool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/machine/platform.h"

namespace kestrova::desktop::machine {

// DRM client id → the client's busiest engine time in nanoseconds.
using ClientTimes = std::unordered_map<std::string, std::uint64_t>;

// One fdinfo file: its client id and busiest engine time, or nothing when the file is not a DRM
// descriptor ("drm-driver:" nowhere) or names no client.
std::optional<std::pair<std::string, std::uint64_t>> parse_fdinfo(std::string_view text);

// Every DRM client reachable through the descriptors of `pids`; a client seen through several
// descriptors or processes counts once.
ClientTimes scan_clients(const Roots& roots, const std::vector<std::uint32_t>& pids);

// The share of the GPU these clients used between two snapshots, 0..100; nothing when no client
// is in both or no time passed.
std::optional<float> client_busy(const ClientTimes& before, const ClientTimes& after,
                                 std::uint64_t elapsed_ns);

// The first card whose "device/gpu_busy_percent" holds a number, capped at 100.
std::optional<std::uint64_t> sysfs_busy(const std::vector<std::filesystem::path>& cards);
// The first card that tells its core clock in MHz (a zero clock does not count).
std::optional<std::uint32_t> sysfs_clock(const std::vector<std::filesystem::path>& cards);
// The clock of the line marked "*" in an amdgpu "pp_dpm_sclk" table.
std::optional<std::uint32_t> parse_sclk(std::string_view text);

// What the first line of the NVIDIA tool's output says.
struct NvidiaReading {
    std::optional<std::string> name;
    std::optional<float> busy;
    std::optional<float> celsius;
    std::optional<std::uint32_t> clock;
    std::optional<std::uint64_t> mem_used;
    std::optional<std::uint64_t> mem_total;
};

inline constexpr std::string_view kNvidiaQuery =
    "--query-gpu=name,utilization.gpu,temperature.gpu,clocks.sm,memory.used,memory.total";
inline constexpr std::string_view kNvidiaFormat = "--format=csv,noheader,nounits";

// Nothing when there is no first line or it has fewer than six fields.
std::optional<NvidiaReading> parse_nvidia(std::string_view stdout_text);

// Runs `nvidia-smi` with the inherited environment, standard error discarded, and gives its
// standard output when it exits successfully within 1.5 s (on the host's clock, polled every
// 20 ms); a child still running at the deadline is killed with everything it started.
std::optional<std::string> run_nvidia(const Host& host);

}  // namespace kestrova::desktop::machine
