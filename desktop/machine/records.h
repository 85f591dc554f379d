#pragma once

// What one picture of the machine holds, as it travels to the UI. Keys are written in the
// order of the fields below; 32-bit floats that are not finite are written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace kestrova::desktop::machine {

struct OsInfo {
    std::string family = "linux";
    std::optional<std::string> name;
    std::optional<std::string> kernel;
    std::string arch = "x86_64";
    bool operator==(const OsInfo&) const = default;
};

struct CpuSample {
    std::optional<std::string> name;
    std::optional<std::uint64_t> cores;
    std::uint64_t threads = 1;
    std::optional<float> machine_pct;
    std::optional<float> app_pct;
    bool operator==(const CpuSample&) const = default;
};

struct MemorySample {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t app = 0;
    bool operator==(const MemorySample&) const = default;
};

struct GpuSample {
    std::optional<std::string> name;
    std::optional<float> busy_pct;
    std::optional<std::string> busy_scope;
    std::optional<std::uint32_t> clock_mhz;
    std::optional<float> celsius;
    std::optional<std::uint64_t> mem_used;
    std::optional<std::uint64_t> mem_total;
    std::optional<std::string> source;
    bool operator==(const GpuSample&) const = default;
};

struct TempReading {
    std::string kind;
    std::string label;
    float celsius = 0;
    bool operator==(const TempReading&) const = default;
};

struct FanReading {
    std::string label;
    std::optional<std::uint32_t> rpm;
    std::optional<std::uint8_t> pct;
    bool operator==(const FanReading&) const = default;
};

struct BatterySample {
    float percent = 0;
    std::string state = "unknown";
    std::optional<std::uint32_t> minutes_left;
    bool operator==(const BatterySample&) const = default;
};

struct MachineSample {
    OsInfo os;
    CpuSample cpu;
    std::optional<MemorySample> memory;
    std::vector<TempReading> temps;
    std::vector<FanReading> fans;
    std::optional<GpuSample> gpu;
    std::optional<BatterySample> battery;
    // Field by field; two NaN floats differ, as floats do.
    bool operator==(const MachineSample&) const = default;
};

// A 32-bit float as a JSON number written with the shortest text that reads back as the same
// float (0.1f as 0.1, 25.0f as 25.0); null when it is not finite.
platform::json::OrderedJson float_json(float value);

platform::json::OrderedJson to_json(const MachineSample& sample);

}  // namespace kestrova::desktop::machine
