#pragma once

// The long-lived measuring object of the machine monitor. It has no timer: each call of
// `sample` either hands back the last picture (when it is less than 200 ms old) or takes a full
// one. CPU and GPU loads are measured against the previous full sample, so the first one of a
// sampler has no CPU percentages and no GPU share of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/machine/gpu.h"
#include "desktop/machine/platform.h"
#include "desktop/machine/records.h"

namespace kestrova::desktop::machine {

// Whether the NVIDIA tool works; after one failure a sampler never starts it again.
enum class NvidiaWorks { Unknown, Yes, No };

class Sampler {
  public:
    explicit Sampler(Host host);

    // The cached picture while it is less than 200 ms old, else a full sample.
    MachineSample sample();
    // A full sample, whatever the age of the cached one.
    MachineSample full_sample();

    NvidiaWorks nvidia_works() const { return nvidia_works_; }
    bool primed() const { return primed_; }

  private:
    std::vector<std::uint32_t> app_processes() const;
    std::optional<GpuSample> gpu_step(const std::vector<std::uint32_t>& app,
                                      const std::vector<TempReading>& temps);

    Host host_;
    std::optional<MachineSample> cached_;
    System system_;
    Components components_;
    std::optional<std::uint32_t> own_pid_;
    Instant sampled_at_;
    bool primed_ = false;
    ClientTimes gpu_clients_;
    std::optional<Instant> gpu_clients_at_;
    std::optional<Batteries> batteries_;
    NvidiaWorks nvidia_works_ = NvidiaWorks::Unknown;
};

// The parts of a full sample that are pure functions of what was read.

// At most one reading per kind, in the order cpu, gpu, disk, wifi, battery, board.
std::vector<TempReading> pick_temps(const std::vector<Sensor>& sensors);
// Every readable fan under `<sys>/class/hwmon`.
std::vector<FanReading> read_fans(const Roots& roots);
BatterySample battery_sample(const Battery& battery);

// The application's processes: `own`, then its descendants breadth-first.
std::vector<std::uint32_t> descendants(std::optional<std::uint32_t> own,
                                       const std::unordered_map<std::uint32_t, Process>& table);

}  // namespace kestrova::desktop::machine
