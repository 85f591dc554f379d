/*
 * Writes small fake /proc, /sys and /etc trees and checks what the monitor's readers make of them,
 * from single helpers up to whole refreshes. The helper tests call the free functions directly;
 * the others build a System, Components or Batteries over the fixture's Host and compare the
 * results with the files written. Order matters within a test: a reading is taken, then files or
 * the clock change, and a later call must show the difference. Bad input has to end in empty or
 * zero values.
 */
#include "desktop/machine/platform.h"

#include <cmath>

#include <gtest/gtest.h>

#include "desktop/machine/test_support.h"
#include "testing/fake_machine.h"

namespace kestrova::desktop::machine {
namespace {

namespace fs = std::filesystem;

// The two largest values sit on either side of the 64-bit limit: 18446744073709551615 must pass,
// and one more must be refused rather than wrap to 0.
TEST(MachineReadNumber, AcceptsTrimmedDecimalsWithOptionalPlus) {
    testing::FakeMachine m;
    struct Case {
        std::string content;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {" 42\n", 42},
        {"+7", 7},
        {"\t0\n", 0},
        {"18446744073709551615", UINT64_MAX},
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"0x10", std::nullopt},
        {"++1", std::nullopt},
        {"4 2", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"4\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        m.write(m.sys / "n", c.content);
        EXPECT_EQ(read_number(m.sys / "n"), c.want) << '"' << c.content << '"';
    }
    EXPECT_EQ(read_number(m.sys / "missing"), std::nullopt);
    // A path that exists but cannot be read must give the same answer as a missing one.
    m.make_unreadable(m.sys / "dir");
    EXPECT_EQ(read_number(m.sys / "dir"), std::nullopt);
}

TEST(MachineCards, ListsCardFoldersOnlySortedBytewise) {
    testing::FakeMachine m;
    Roots roots{m.proc, m.sys, m.etc, std::nullopt};
    EXPECT_TRUE(cards(roots).empty());  // no drm class at all
    for (auto n : {"card2", "card10", "card0-DP-1", "renderD128", "card1", "version", "card0"}) {
        m.card(n);
    }
    auto drm = m.sys / "class" / "drm";
    // Bytewise order puts card10 before card2, because '1' sorts below '2'. A name counts only
    // when nothing but digits follows "card", which rules out the connector card0-DP-1.
    EXPECT_EQ(cards(roots),
              (std::vector<fs::path>{drm / "card0", drm / "card1", drm / "card10", drm / "card2"}));
}

// The empty line between b and c must survive, while a carriage return with no line feed after it
// is ordinary text and splits nothing.
TEST(MachineSplitLines, DropsCarriageReturnsBeforeLineFeeds) {
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (std::vector<std::string_view>{"a"}));
    EXPECT_TRUE(split_lines("").empty());
    EXPECT_EQ(split_lines("a\rb"), (std::vector<std::string_view>{"a\rb"}));
}

struct SystemTest : MachineTest {
    // Base members are constructed before this initializer runs, so both arguments are ready.
    // System takes its Host by value, yet advancing the clock later in a test still has to reach
    // that copy.
    Host host = fake_host(m, clock);
};

TEST_F(SystemTest, ProcessTableSkipsVanishedUnreadableAndGarbledEntries) {
    m.process(1, 0, 0, 10);
    m.process(1000, 1, 0, 25);
    // Listed, but ended before its stat was read.
    std::filesystem::create_directories(m.proc / "1234");
    m.make_unreadable(m.proc / "1235" / "stat");
    // The word "lots" stands where the user-mode CPU ticks belong. The entry is dropped whole
    // instead of being listed with zero usage.
    m.write(m.proc / "1236" / "stat",
            "1236 (bad) S 1 1 1 0 -1 0 0 0 0 0 lots 0 0 0 20 0 1 0 5 1 2\n");
    m.write(m.proc / "1237" / "stat", "1237 no parenthesis\n");
    m.write(m.proc / "self" / "stat", "1 (x) S 0\n");  // not a process id
    // A resident size the kernel printed as negative counts as nothing.
    m.write(m.proc / "1238" / "stat",
            "1238 (w) S 1000 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1 -3 0\n");
    System sys(host);
    sys.refresh_processes();
    // The survivors are 1, 1000 and 1238; one bad entry must not stop the scan of the others.
    ASSERT_EQ(sys.processes().size(), 3u);
    // The kernel gives parent 0 to a process that has none, and that is reported as no parent
    // rather than as process 0.
    EXPECT_EQ(sys.process(1)->parent, std::nullopt);
    EXPECT_EQ(sys.process(1000)->parent, 1u);
    // The resident size in stat is counted in pages, so 25 pages of 4096 bytes make 102400 bytes.
    EXPECT_EQ(sys.process(1000)->memory, 25u * 4096);
    EXPECT_EQ(sys.process(1238)->memory, 0u);
    EXPECT_EQ(sys.process(1234), nullptr);
}

TEST_F(SystemTest, ProcessUsageIsMeasuredAgainstThePreviousRefresh) {
    m.process(1000, 1, 100, 1);
    m.process(1001, 1, 100, 1, /*start_time=*/7);
    System sys(host);
    sys.refresh_processes();
    EXPECT_EQ(sys.process(1000)->cpu_usage, 0.0f);  // nothing to measure against yet
    clock->advance(std::chrono::seconds(2));
    // 250 - 100 = 150 ticks, at 100 ticks a second 1.5 s, and 1.5 / 2 gives 75 percent.
    m.process(1000, 1, 250, 1);  // 1.5 s of CPU in 2 s
    // The id was reused by a new process whose counters started again.
    m.process(1001, 1, 300, 1, /*start_time=*/9);
    // Process 1001 shows why the start time is compared: by id alone, its 300 - 100 = 200 ticks
    // over 2 s would read as 100 percent.
    sys.refresh_processes();
    EXPECT_FLOAT_EQ(sys.process(1000)->cpu_usage, 75.0f);
    EXPECT_EQ(sys.process(1001)->cpu_usage, 0.0f);
    std::filesystem::remove_all(m.proc / "1000");
    sys.refresh_processes();
    EXPECT_EQ(sys.process(1000), nullptr);
}

TEST_F(SystemTest, CpuListMemoryAndOsFromTheirFiles) {
    m.cpuinfo("  Example CPU @ 3.00GHz ", 8, 4);
    m.cpu_times(100, 900, 8);
    // The arguments are in kB, as meminfo prints them: 16 * 1024 * 1024 kB is 16 << 30 bytes.
    m.meminfo(16 * 1024 * 1024, 4 * 1024 * 1024);
    m.os_release(
        "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    m.kernel("6.1.0-18-amd64\n");
    System sys(host);
    sys.refresh_cpu_list();
    sys.refresh_memory();
    EXPECT_EQ(sys.cpu_count(), 8u);
    EXPECT_EQ(sys.cpu_brand(), "Example CPU @ 3.00GHz");
    EXPECT_EQ(sys.physical_core_count(), 4u);
    EXPECT_EQ(sys.total_memory(), 16ull << 30);
    EXPECT_EQ(sys.available_memory(), 4ull << 30);
    EXPECT_EQ(sys.long_os_version(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(sys.kernel_version(), "6.1.0-18-amd64");

    m.cpu_times(400, 1600, 8);  // 300 busy of 1000 more
    // Usage comes from the difference between two readings: busy grew by 400 - 100 = 300 and idle
    // by 1600 - 900 = 700, so 300 / 1000 is 30 percent. Dividing the raw totals would give 400 /
    // 2000, or 20. The first reading must therefore have been taken before the counters were
    // rewritten.
    sys.refresh_cpu_usage();
    EXPECT_FLOAT_EQ(sys.global_cpu_usage(), 30.0f);

    // Without PRETTY_NAME the name and version are joined with a space, and single quotes are
    // stripped like double ones. The same System sees the new text, so the file is read at the
    // call and not kept.
    m.os_release("NAME=Alpine\nVERSION='3.19'\n");
    EXPECT_EQ(sys.long_os_version(), "Alpine 3.19");
}

TEST_F(SystemTest, CoresFromSysfsTopologyWhenCpuinfoNamesNone) {
    m.cpuinfo("Board CPU", 4, /*cores=*/0);
    for (int cpu = 0; cpu < 4; ++cpu) {
        auto topo =
            m.sys / "devices" / "system" / "cpu" / ("cpu" + std::to_string(cpu)) / "topology";
        m.write(topo / "physical_package_id", "0\n");
        // cpu / 2 yields core ids 0, 0, 1, 1, so four logical processors share two distinct
        // package and core pairs.
        m.write(topo / "core_id", std::to_string(cpu / 2) + "\n");
    }
    // A sibling folder that starts with "cpu" but has no number must not be taken for a processor.
    m.write(m.sys / "devices" / "system" / "cpu" / "cpufreq" / "x", "");
    System sys(host);
    sys.refresh_cpu_list();
    EXPECT_EQ(sys.cpu_count(), 4u);  // no /proc/stat: the processors of cpuinfo
    EXPECT_EQ(sys.physical_core_count(), 2u);
}

TEST_F(SystemTest, GarbageAndMissingFilesGiveZerosNotFailures) {
    m.write(m.proc / "meminfo", "MemTotal: lots kB\nMemAvailable: 12 kB\n");
    m.write(m.proc / "stat", "cpu  x y z\ncpu0 1 2 3 4\n");
    m.write(m.proc / "cpuinfo", "model name: \n");
    System sys(host);
    sys.refresh_cpu_list();
    sys.refresh_memory();
    sys.refresh_cpu_usage();
    EXPECT_EQ(sys.total_memory(), 0u);
    // Available memory stays 0 although its own line is well formed, because the total could not
    // be parsed.
    EXPECT_EQ(sys.available_memory(), 0u);
    EXPECT_EQ(sys.global_cpu_usage(), 0.0f);
    // The count comes from the single cpu0 line of stat, even though the summary line above it is
    // garbage.
    EXPECT_EQ(sys.cpu_count(), 1u);
    EXPECT_EQ(sys.physical_core_count(), std::nullopt);
    EXPECT_EQ(sys.long_os_version(), std::nullopt);
    EXPECT_EQ(sys.kernel_version(), std::nullopt);
}

// Inputs are in thousandths of a degree, so 60000 reads as 60.0 and -5000 as -5.0. A blank label
// falls back to the tempN name, an unparsable value keeps the sensor without a figure, and a chip
// without a name adds no prefix.
TEST_F(SystemTest, SensorLabelsJoinChipAndSensorLabel) {
    auto a = m.hwmon("hwmon0", "coretemp");
    m.write(a / "temp1_input", "60000\n");
    m.write(a / "temp1_label", "Package id 0\n");
    m.write(a / "temp2_input", "-5000\n");
    m.write(a / "temp2_label", "   \n");
    m.write(a / "temp3_input", "warm\n");
    auto b = m.hwmon("hwmon1", std::nullopt);
    m.write(b / "temp1_input", "41500");
    Components c(host);
    ASSERT_EQ(c.list().size(), 4u);
    EXPECT_EQ(c.list()[0].label, "coretemp Package id 0");
    EXPECT_EQ(c.list()[0].celsius, 60.0f);
    EXPECT_EQ(c.list()[1].label, "coretemp temp2");
    EXPECT_EQ(c.list()[1].celsius, -5.0f);
    EXPECT_EQ(c.list()[2].celsius, std::nullopt);
    EXPECT_EQ(c.list()[3].label, "temp1");
    EXPECT_EQ(c.list()[3].celsius, 41.5f);
    std::filesystem::remove_all(b);
    c.refresh();
    EXPECT_EQ(c.list().size(), 3u);
}

TEST_F(SystemTest, BatteriesFromEnergyChargeOrCapacity) {
    // This check has to come first, since writing the AC entry below creates the class folder.
    EXPECT_FALSE(Batteries::create(host).has_value());  // no power-supply class
    auto ac = m.sys / "class" / "power_supply" / "AC";
    m.write(ac / "type", "Mains\n");
    auto mouse = m.battery("hidpp_battery_0", "Discharging");
    m.write(mouse / "scope", "Device\n");
    auto bat0 = m.battery("BAT0", "Discharging");
    m.write(bat0 / "energy_now", "25000000\n");
    m.write(bat0 / "energy_full", "50000000\n");
    // 25000000 left at a draw of 10000000 is 2.5 hours, or 9000 seconds.
    m.write(bat0 / "power_now", "10000000\n");
    auto bat1 = m.battery("BAT1", "Charging");
    m.write(bat1 / "charge_now", "1000000\n");
    m.write(bat1 / "charge_full", "4000000\n");
    // Charging counts what is still missing: (4000000 - 1000000) / 1500000 is 2 hours, or 7200
    // seconds.
    m.write(bat1 / "current_now", "1500000\n");
    auto bat2 = m.battery("BAT2", "Not charging");
    // With no energy or charge files, capacity is the last source; when it is unreadable too, the
    // battery stays listed with a NaN charge.
    m.write(bat2 / "capacity", "eighty\n");
    auto bat3 = m.battery("BAT3", "Full");
    m.write(bat3 / "capacity", "100\n");

    auto batteries = Batteries::create(host);
    ASSERT_TRUE(batteries.has_value());
    auto list = batteries->list();
    ASSERT_TRUE(list.has_value());
    // AC is left out by its type and the mouse by its Device scope, which leaves BAT0 to BAT3 in
    // name order.
    ASSERT_EQ(list->size(), 4u);
    const auto& b0 = (*list)[0];
    EXPECT_EQ(b0.state, Battery::State::Discharging);
    EXPECT_FLOAT_EQ(b0.state_of_charge, 0.5f);
    EXPECT_FLOAT_EQ(*b0.time_to_empty, 9000.0f);
    EXPECT_EQ(b0.time_to_full, std::nullopt);
    const auto& b1 = (*list)[1];
    EXPECT_EQ(b1.state, Battery::State::Charging);
    EXPECT_FLOAT_EQ(b1.state_of_charge, 0.25f);
    EXPECT_FLOAT_EQ(*b1.time_to_full, 7200.0f);
    EXPECT_EQ((*list)[2].state, Battery::State::Unknown);
    EXPECT_TRUE(std::isnan((*list)[2].state_of_charge));
    EXPECT_EQ((*list)[3].state, Battery::State::Full);
    EXPECT_FLOAT_EQ((*list)[3].state_of_charge, 1.0f);
}

}  // namespace
}  // namespace kestrova::desktop::machine
