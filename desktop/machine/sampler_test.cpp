/*
 * Runs a Sampler against a fake machine made of files and a clock moved by hand, and calls the
 * pure helpers directly with tables of cases. Load tests follow one pattern: sample once to set
 * the baseline, let second_passes move the clock and the process counters, then sample again and
 * check the difference. Each expected value can be worked out from the numbers written into the
 * fake files.
 */
#include "desktop/machine/sampler.h"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "desktop/machine/test_support.h"
#include "testing/fake_machine.h"

namespace kestrova::desktop::machine {
namespace {

using namespace std::chrono_literals;

struct SamplerTest : MachineTest {
    // An eight-thread machine; this program is 1000, with a child 1001 (a sidecar) that has a
    // child 1002 of its own; 2000 is someone else's.
    void SetUp() override {
        m.cpuinfo("Example CPU", 8, 4);
        // The first number is busy time and the second idle time, summed up in jiffies since boot.
        m.cpu_times(1000, 9000, 8);
        // The amounts are in KiB: 16 GiB in total, of which 4 GiB are available.
        m.meminfo(16 * 1024 * 1024, 4 * 1024 * 1024);
        m.kernel("6.1.0\n");
        m.os_release("PRETTY_NAME=\"Test OS 1\"\n");
        m.process(1, 0, 0, 1);
        // The arguments are pid, parent, CPU ticks and resident pages. The tree under 1000 holds
        // 100 + 200 + 300 = 600 pages of 4096 bytes.
        m.process(1000, 1, 0, 100);
        m.process(1001, 1000, 0, 200);
        m.process(1002, 1001, 0, 300);
        m.process(2000, 1, 0, 5000);
    }
    Sampler make(std::optional<std::uint32_t> own = 1000) {
        return Sampler(fake_host(m, clock, own));
    }
    // One second of work: `app` ticks spread over the application, `busy` of `total` machine
    // jiffies.
    void second_passes(std::uint64_t t1000, std::uint64_t t1001, std::uint64_t t1002) {
        // One second is well past the 200 ms cache window, so the next sample call measures again.
        clock->advance(1s);
        m.process(1000, 1, t1000, 100);
        m.process(1001, 1000, t1001, 200);
        m.process(1002, 1001, t1002, 300);
        m.process(2000, 1, 100, 5000);
    }
};

TEST_F(SamplerTest, FirstSampleHasNoLoadsAndTheNextOneHas) {
    Sampler s = make();
    auto first = s.sample();
    EXPECT_EQ(first.cpu.machine_pct, std::nullopt);
    EXPECT_EQ(first.cpu.app_pct, std::nullopt);
    EXPECT_EQ(first.cpu.threads, 8u);
    EXPECT_EQ(first.cpu.cores, 4u);
    EXPECT_EQ(first.cpu.name, "Example CPU");
    ASSERT_TRUE(first.memory.has_value());
    EXPECT_EQ(first.memory->total, 16ull << 30);
    EXPECT_EQ(first.memory->used, 12ull << 30);
    // The whole tree, grandchild included; 2000 is not ours.
    EXPECT_EQ(first.memory->app, 600u * 4096);
    EXPECT_EQ(first.os.name, "Test OS 1");
    EXPECT_EQ(first.os.kernel, "6.1.0");
    EXPECT_TRUE(s.primed());

    // Two of eight CPUs busy for the application (200 ticks of 100 per second); half the
    // machine busy.
    second_passes(100, 50, 50);
    // Busy and idle time both grow by 4000, so busy is 4000 of 8000, or 50 percent.
    m.cpu_times(1000 + 4000, 9000 + 4000, 8);
    auto second = s.sample();
    ASSERT_TRUE(second.cpu.app_pct && second.cpu.machine_pct);
    // 100 + 50 + 50 ticks in one second are 200 percent of one CPU, and divided by eight threads
    // that is 25.
    EXPECT_FLOAT_EQ(*second.cpu.app_pct, 25.0f);
    EXPECT_FLOAT_EQ(*second.cpu.machine_pct, 50.0f);
}

TEST_F(SamplerTest, ApplicationTreeIsWalkedBreadthFirst) {
    std::unordered_map<std::uint32_t, Process> table;
    auto add = [&](std::uint32_t pid, std::optional<std::uint32_t> parent) {
        table[pid] = Process{pid, parent};
    };
    // Three levels hang below 10: 20 and 21, then 30 and 31, then 40. 99 shares the parent of 10
    // but is not below it.
    add(10, 1);
    add(20, 10);
    add(21, 10);
    add(30, 20);
    add(31, 21);
    add(40, 30);
    add(99, 1);
    auto list = descendants(10, table);
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0], 10u);
    // Compared as sets because siblings come out in hash table order; only the level they belong
    // to is certain.
    EXPECT_EQ((std::set<std::uint32_t>{list[1], list[2]}), (std::set<std::uint32_t>{20, 21}));
    EXPECT_EQ((std::set<std::uint32_t>{list[3], list[4]}), (std::set<std::uint32_t>{30, 31}));
    EXPECT_EQ(list[5], 40u);
    EXPECT_TRUE(descendants(std::nullopt, table).empty());
    // Parent links that loop still end, and count each process once.
    add(50, 51);
    add(51, 50);
    add(52, 50);
    // From 50 the walk reaches 51 and 52. 51 leads back to 50, which has been seen already, so the
    // list ends at three.
    auto looped = descendants(50, table);
    EXPECT_EQ(looped.size(), 3u);
}

// The own pid is known but has no entry in the process table, so just its descendants add to the
// sums.
TEST_F(SamplerTest, OwnProcessMissingFromTheTableStillCountsItsChildren) {
    std::filesystem::remove_all(m.proc / "1000");
    Sampler s = make();
    s.sample();
    second_passes(0, 100, 100);
    // second_passes has written 1000 again, so it must be removed a second time before the sample.
    std::filesystem::remove_all(m.proc / "1000");
    auto out = s.sample();
    // 200 pages of 1001 and 300 of 1002. Their 200 ticks again make 25 percent of eight threads.
    EXPECT_EQ(out.memory->app, 500u * 4096);
    EXPECT_FLOAT_EQ(*out.cpu.app_pct, 25.0f);
}

TEST_F(SamplerTest, WithoutOwnProcessIdTheApplicationIsZero) {
    Sampler s = make(std::nullopt);
    // The counter of this descriptor moves between the two samples, so a scan that took in 1000
    // would have a difference to report.
    m.drm_fd(1000, 5, "7", 100);
    s.sample();
    second_passes(100, 100, 100);
    m.drm_fd(1000, 5, "7", 500'000'000);
    auto out = s.sample();
    // Zero and not empty: the sampler is primed, so a percentage is given, and the sum over no
    // processes is 0.
    EXPECT_EQ(out.cpu.app_pct, 0.0f);
    EXPECT_EQ(out.memory->app, 0u);
    EXPECT_EQ(out.gpu, std::nullopt);  // no process scanned for DRM clients
}

TEST_F(SamplerTest, LoadsAreClampedToZeroAndHundred) {
    Sampler s = make();
    s.sample();
    // Twelve CPUs' worth on an eight-thread machine; machine counters gone backwards in busy.
    second_passes(1200, 0, 0);
    m.cpu_times(500, 9000 + 2000, 8);
    // 1200 ticks over eight threads come to 150 percent and are cut to 100. Busy time falls from
    // 1000 to 500, and the machine load is held at 0.
    auto out = s.sample();
    EXPECT_EQ(out.cpu.app_pct, 100.0f);
    EXPECT_EQ(out.cpu.machine_pct, 0.0f);
}

TEST_F(SamplerTest, BlankModelAndNoProcessors) {
    // A model name of blanks is empty after trimming and is reported as missing.
    m.write(m.proc / "cpuinfo", "model name\t:    \n");
    // No cpu lines give a processor count of zero, which the sampler raises to one because it
    // divides by it.
    m.write(m.proc / "stat", "intr 0\n");
    auto out = make().sample();
    EXPECT_EQ(out.cpu.name, std::nullopt);
    EXPECT_EQ(out.cpu.threads, 1u);
    EXPECT_EQ(out.cpu.cores, std::nullopt);
}

// Uses a bare fake machine instead of the fixture, so no source file exists. Comparing the whole
// JSON text also pins the key order and shows that missing values are written as null or as empty
// lists, not left out.
TEST(SamplerEmpty, EverySourceMissingStillGivesOsAndCpu) {
    testing::FakeMachine m;
    auto clock = std::make_shared<FakeClock>();
    Sampler s(fake_host(m, clock));
    auto out = s.sample();
    EXPECT_EQ(platform::json::dump(to_json(out)),
              R"({"os":{"family":"linux","name":null,"kernel":null,"arch":"x86_64"},)"
              R"("cpu":{"name":null,"cores":null,"threads":1,"machinePct":null,"appPct":null},)"
              R"("memory":null,"temps":[],"fans":[],"gpu":null,"battery":null})");
    // The NVIDIA tool is not installed: tried in the first sample, never again.
    EXPECT_EQ(s.nvidia_works(), NvidiaWorks::No);
}

TEST(MachineTemps, OneReadingPerKindChosenByTheWordTable) {
    // Each case gives sensors in reading order and the full expected result. The limits case puts
    // values just outside the accepted range next to 150, which is still inside it.
    struct Case {
        const char* name;
        std::vector<Sensor> sensors;
        std::vector<TempReading> want;
    } cases[] = {
        {"package beats a hotter core",
         {{"coretemp Package id 0", 60.0f}, {"coretemp Core 3", 70.0f}},
         {{"cpu", "coretemp Package id 0", 60.0f}}},
        {"tctl beats tccd",
         {{"k10temp Tccd1", 70.0f}, {"k10temp Tctl", 65.0f}},
         {{"cpu", "k10temp Tctl", 65.0f}}},
        {"edge beats a hotter mem",
         {{"amdgpu mem", 80.0f}, {"amdgpu edge", 50.0f}},
         {{"gpu", "amdgpu edge", 50.0f}}},
        {"equal priority: the hotter",
         {{"amdgpu edge", 50.0f}, {"amdgpu junction", 65.0f}},
         {{"gpu", "amdgpu junction", 65.0f}}},
        {"equal and equally hot: the first",
         {{"nvme Composite", 45.0f}, {"nvme Sensor 1", 45.0f}, {"nvme Sensor 2", 41.0f}},
         {{"disk", "nvme Composite", 45.0f}}},
        {"limits",
         {{"acpitz temp1", 0.0f},
          {"acpitz temp2", -4.0f},
          {"acpitz temp3", 151.0f},
          {"acpitz temp4", std::numeric_limits<float>::quiet_NaN()},
          {"acpitz temp5", std::numeric_limits<float>::infinity()},
          {"acpitz temp6", std::nullopt},
          {"acpitz temp7", 150.0f}},
         {{"board", "acpitz temp7", 150.0f}}},
        {"unknown chip", {{"foo temp1", 40.0f}}, {}},
        {"kind order does not follow sensor order",
         {{"acpitz temp1", 30.0f},
          {"BAT0 temp", 31.0f},
          {"iwlwifi_1 temp1", 32.0f},
          {"drivetemp temp1", 33.0f},
          {"nouveau temp1", 34.0f},
          {"zenpower Tdie", 35.0f}},
         {{"cpu", "zenpower Tdie", 35.0f},
          {"gpu", "nouveau temp1", 34.0f},
          {"disk", "drivetemp temp1", 33.0f},
          {"wifi", "iwlwifi_1 temp1", 32.0f},
          {"battery", "BAT0 temp", 31.0f},
          {"board", "acpitz temp1", 30.0f}}},
    };
    for (const auto& c : cases) {
        // The case name is printed on a mismatch, since the loop would not otherwise tell which
        // row failed.
        EXPECT_EQ(pick_temps(c.sensors), c.want) << c.name;
    }
}

TEST_F(SamplerTest, TemperaturesComeFromTheHardwareMonitor) {
    auto dev = m.hwmon("hwmon3", "k10temp");
    // hwmon gives thousandths of a degree, so 61500 becomes 61.5. The Tctl sensor wins over the
    // hotter Tccd1 by priority.
    m.write(dev / "temp1_input", "61500\n");
    m.write(dev / "temp1_label", "Tctl\n");
    m.write(dev / "temp3_input", "70000\n");
    m.write(dev / "temp3_label", "Tccd1\n");
    auto out = make().sample();
    EXPECT_EQ(out.temps, (std::vector<TempReading>{{"cpu", "k10temp Tctl", 61.5f}}));
}

// Of the six numbered inputs on the first chip, fan3 has no number and fan4 cannot be read, so
// four remain. Together with the one on the unnamed chip that makes five.
TEST_F(SamplerTest, FansAreSortedAsTextAndLabelledByChip) {
    auto dev = m.hwmon("hwmon2", "nct6798");
    m.write(dev / "fan1_input", "800\n");
    m.write(dev / "fan2_input", "1200\n");
    // A plus sign is accepted, and a standing fan is still listed.
    m.write(dev / "fan10_input", "+0\n");
    m.write(dev / "fan3_input", "spinning\n");
    m.make_unreadable(dev / "fan4_input");
    // Larger than 32 bits can hold, so the speed is reported as 4294967295.
    m.write(dev / "fan5_input", "99999999999\n");
    m.write(dev / "fan5_label", "Pump\n");
    // A label of blanks falls back to chip name and prefix, giving "nct6798 fan2".
    m.write(dev / "fan2_label", "   \n");
    auto bare = m.hwmon("hwmon4", std::nullopt);
    m.write(bare / "fan1_input", "100");
    auto out = make().sample();
    std::vector<FanReading> want = {
        {"nct6798 fan1", 800, std::nullopt},
        {"nct6798 fan10", 0, std::nullopt},
        {"nct6798 fan2", 1200, std::nullopt},
        {"Pump", 4294967295u, std::nullopt},
    };
    // The device folders come in the order the listing gives them.
    std::vector<FanReading> got = out.fans;
    ASSERT_EQ(got.size(), 5u);
    std::vector<FanReading> nct, other;
    // The unnamed chip's fan is the one labelled plain "fan1", so the label tells the two devices
    // apart whichever was listed first.
    for (const auto& f : got) (f.label == "fan1" ? other : nct).push_back(f);
    EXPECT_EQ(nct, want);
    EXPECT_EQ(other, (std::vector<FanReading>{{"fan1", 100, std::nullopt}}));
}

TEST_F(SamplerTest, FirstBatteryOnly) {
    // 25,000,000 of 50,000,000 is 50 percent, and the 1.5 hours left are reported as 90 minutes.
    auto b = m.battery("BAT0", "Discharging");
    m.write(b / "energy_now", "25000000\n");
    m.write(b / "energy_full", "50000000\n");
    m.write(b / "power_now", "16666666\n");  // 1.5 h to empty
    auto b1 = m.battery("BAT1", "Full");
    m.write(b1 / "capacity", "100\n");
    auto out = make().sample();
    ASSERT_TRUE(out.battery.has_value());
    EXPECT_EQ(*out.battery, (BatterySample{50.0f, "discharging", 90}));

    std::filesystem::remove_all(b);
    // A new sampler is made after each change because the clock does not move, so an existing one
    // would answer from its cache.
    out = make().sample();
    EXPECT_EQ(*out.battery, (BatterySample{100.0f, "full", std::nullopt}));

    std::filesystem::remove_all(b1);
    EXPECT_EQ(make().sample().battery, std::nullopt);

    // A battery whose charge cannot be read: percent is not a number, written as null.
    auto b2 = m.battery("BAT2", "Discharging");
    m.write(b2 / "capacity", "n/a\n");
    out = make().sample();
    ASSERT_TRUE(out.battery.has_value());
    EXPECT_EQ(platform::json::dump(to_json(out)["battery"]),
              R"({"percent":null,"state":"discharging","minutesLeft":null})");
}

TEST(MachineBattery, MinutesAndPercentAreSaturated) {
    using B = Battery;
    // The battery fields are state, charge as a fraction, seconds to full and seconds to empty.
    // The rows check that just the time matching the state is used, that 1.2 and -0.1 are cut to
    // 100 and 0 percent, that a negative or NaN time gives 0 minutes, and that 1e12 seconds
    // saturate.
    struct Case {
        B battery;
        BatterySample want;
    } cases[] = {
        {{B::State::Charging, 0.5f, 3659.0f, std::nullopt}, {50.0f, "charging", 60}},
        {{B::State::Charging, 1.2f, std::nullopt, 100.0f}, {100.0f, "charging", std::nullopt}},
        {{B::State::Discharging, -0.1f, std::nullopt, -30.0f}, {0.0f, "discharging", 0}},
        {{B::State::Discharging, 0.2f, std::nullopt, std::numeric_limits<float>::quiet_NaN()},
         {20.0f, "discharging", 0}},
        {{B::State::Discharging, 0.2f, std::nullopt, 1e12f}, {20.0f, "discharging", 4294967295u}},
        {{B::State::Empty, 0.0f, 10.0f, 10.0f}, {0.0f, "empty", std::nullopt}},
        {{B::State::Unknown, 0.7f, 10.0f, 10.0f}, {70.0f, "unknown", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto got = battery_sample(c.battery);
        // The percentage is a float product such as 0.7 times 100, so it is compared with a small
        // tolerance.
        EXPECT_FLOAT_EQ(got.percent, c.want.percent);
        EXPECT_EQ(got.state, c.want.state);
        EXPECT_EQ(got.minutes_left, c.want.minutes_left) << c.want.state;
    }
}

}  // namespace
}  // namespace kestrova::desktop::machine
