/*
 * Checks GPU readings at two levels: the parsers on literal text, then a whole Sampler over a fake
 * machine whose files, clock and `nvidia-smi` script the test controls. Fixture tests write files
 * first, sample, and compare the merged GpuSample, whose source tells which reading won. Figures
 * measured over time need two samples from one sampler with the clock advanced between them. The
 * fake tool adds a line to a log at each start, so tests can also tell when it was not run.
 */
#include "desktop/machine/gpu.h"

#include <signal.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/machine/sampler.h"
#include "desktop/machine/test_support.h"
#include "platform/env.h"
#include "testing/fake_machine.h"
#include "testing/process_gone.h"

namespace kestrova::desktop::machine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The largest engine counter is taken, not the sum: 300, +900 and 7 give 900. A plus sign, a
// missing "ns" and CRLF line ends are all accepted, while a negative or wordy value becomes 0
// without rejecting the client.
TEST(MachineFdinfo, ClientIdAndBusiestEngine) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::pair<std::string, std::uint64_t>> want;
    } cases[] = {
        {"not a DRM descriptor", "pos:\t0\nflags:\t0\ndrm-client-id:\t4\n", std::nullopt},
        {"no client id", "drm-driver:\ti915\ndrm-engine-render:\t5 ns\n", std::nullopt},
        {"busiest engine",
         "drm-driver:\tamdgpu\ndrm-client-id:\t 12 \r\ndrm-engine-gfx:\t300 ns\r\n"
         "drm-engine-compute:\t+900 ns\ndrm-engine-dec:\t7\n",
         std::pair<std::string, std::uint64_t>{"12", 900}},
        {"garbage values count as zero, lines without a colon are ignored",
         "drm-driver: x\ndrm-client-id: a\ndrm-engine-gfx: lots ns\ndrm-engine-copy 99\n"
         "drm-engine-video: -5 ns\n",
         std::pair<std::string, std::uint64_t>{"a", 0}},
        {"a later client id wins", "drm-driver: x\ndrm-client-id: 1\ndrm-client-id: 2\n",
         std::pair<std::string, std::uint64_t>{"2", 0}},
        {"repeated unit", "drm-driver: x\ndrm-client-id: 3\ndrm-engine-gfx: 40 nsns\n",
         std::pair<std::string, std::uint64_t>{"3", 40}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_fdinfo(c.text), c.want) << c.name;
}

// Client a gains 300 ms and b gains 200 ms in one second, so the share is 50 %. "gone" and "new"
// are each in one snapshot only; counting the whole 900 ms of "new" would push the figure to the
// cap.
TEST(MachineFdinfo, BusyShareOfMatchedClients) {
    ClientTimes before{{"a", 1'000'000'000}, {"b", 0}, {"gone", 5}};
    ClientTimes after{{"a", 1'300'000'000}, {"b", 200'000'000}, {"new", 900'000'000}};
    EXPECT_EQ(client_busy(before, after, 1'000'000'000), 50.0f);
    // A counter that went back matches but adds nothing.
    ClientTimes back{{"a", 10}, {"b", 100'000'000}};
    EXPECT_EQ(client_busy(before, back, 1'000'000'000), 10.0f);
    // With no client in both snapshots there is no measurement, which must stay distinct from a
    // measured 0 %.
    EXPECT_EQ(client_busy(before, {{"new", 1}}, 1'000'000'000), std::nullopt);
    EXPECT_EQ(client_busy(before, after, 0), std::nullopt);
    // 500 ms of engine time over 100 ns is far above 100 % and is capped.
    EXPECT_EQ(client_busy(before, after, 100), 100.0f);
}

TEST(MachineSysfsGpu, MarkedClockLine) {
    EXPECT_EQ(parse_sclk("0: 500Mhz\n1: 1800Mhz *\n2: 2100Mhz\n"), 1800u);
    // Blanks between the digits are dropped, and the level number before the colon is not taken
    // for part of the clock.
    EXPECT_EQ(parse_sclk("0: 500Mhz\n1: 1 8 0 0Mhz *\n"), 1800u);
    EXPECT_EQ(parse_sclk("1800Mhz *"), 1800u);
    EXPECT_EQ(parse_sclk("0: 500Mhz\n1: 1800Mhz\n"), std::nullopt);
    EXPECT_EQ(parse_sclk("1: *"), std::nullopt);
    // 99999999999 does not fit 32 bits; the result is nothing, not a truncated clock.
    EXPECT_EQ(parse_sclk("1: 99999999999Mhz *"), std::nullopt);
}

TEST(MachineNvidia, FirstLineFields) {
    auto r = parse_nvidia(
        "NVIDIA GeForce RTX 3080, 40, 61, 1710, 1024, 8192\n"
        "NVIDIA Second, 99, 99, 99, 99, 99\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "NVIDIA GeForce RTX 3080");
    EXPECT_EQ(r->busy, 40.0f);
    EXPECT_EQ(r->celsius, 61.0f);
    EXPECT_EQ(r->clock, 1710u);
    // The tool reports MiB and the reading holds bytes: 1024 * 1048576 = 1073741824.
    EXPECT_EQ(r->mem_used, 1073741824u);
    EXPECT_EQ(r->mem_total, 8589934592u);

    EXPECT_EQ(parse_nvidia("RTX, 40, 61, 1710, 1024\n"), std::nullopt);
    EXPECT_EQ(parse_nvidia(""), std::nullopt);
    EXPECT_EQ(parse_nvidia("\n"), std::nullopt);

    // A seventh field is tolerated, unlike a missing sixth. A blank name or "[N/A]" empties just
    // its own field, so the rest of the line is still used.
    auto na = parse_nvidia(" , [N/A], 55, -3, [N/A], 1e30, extra\n");
    ASSERT_TRUE(na.has_value());
    EXPECT_EQ(na->name, std::nullopt);
    EXPECT_EQ(na->busy, std::nullopt);
    EXPECT_EQ(na->celsius, 55.0f);
    EXPECT_EQ(na->clock, 0u);  // negative saturates to 0
    EXPECT_EQ(na->mem_used, std::nullopt);
    // 1e30 MiB is beyond 64 bits, so the byte count stops at the maximum.
    EXPECT_EQ(na->mem_total, UINT64_MAX);
}

struct GpuSampleTest : MachineTest {
    fs::path log = m.root / "nvidia.log";

    void SetUp() override {
        // Process 1001 is a child of 1000, which lets a test reach one DRM client through two
        // processes.
        m.process(1000, 1, 0, 1);
        m.process(1001, 1000, 0, 1);
    }
    // Each call gives a sampler with no earlier snapshot and no memory of a failed tool, though it
    // reads the same fake machine and clock.
    Sampler make() { return Sampler(fake_host(m, clock)); }
    // A fake `nvidia-smi` that notes each start, then runs `body`.
    void nvidia(const std::string& body) {
        // "$@" is echoed on one line, so the number of lines in the log is the number of starts.
        m.script("nvidia-smi", "echo \"$@\" >> '" + log.string() + "'\n" + body);
    }
    int starts() {
        // Before the first start there is no log; the stream fails to open and the count stays 0.
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    void amd_sensor(const char* label, const char* millideg) {
        auto dev = m.hwmon("hwmon1", "amdgpu");
        m.write(dev / "temp1_input", millideg);
        m.write(dev / "temp1_label", label);
    }
};

TEST_F(GpuSampleTest, AmdCardFromSysfsWithoutTheNvidiaTool) {
    nvidia("echo 'X, 1, 1, 1, 1, 1'");
    auto card = m.card("card0");
    // A connector entry, not a card.
    m.card("card0-DP-1");
    m.write(card / "device" / "gpu_busy_percent", "37\n");
    m.write(card / "device" / "pp_dpm_sclk", "0: 500Mhz\n1: 1800Mhz *\n");
    amd_sensor("edge", "55000");
    auto g = make().sample().gpu;
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, (GpuSample{std::nullopt, 37.0f, "machine", 1800, 55.0f, std::nullopt,
                             std::nullopt, "amdgpu"}));
    // The tool is installed and would answer, yet it is not run here even though name and memory
    // stay empty.
    EXPECT_EQ(starts(), 0);
}

// Zero clocks and a table without a marked line are passed over, so card0 yields nothing and card1
// supplies 1300.
TEST_F(GpuSampleTest, BusyIsCappedAndClockFallsThroughItsSources) {
    auto c0 = m.card("card0");
    m.write(c0 / "device" / "gpu_busy_percent", "250\n");
    m.write(c0 / "gt_cur_freq_mhz", "0\n");
    m.write(c0 / "gt" / "gt0" / "rps_cur_freq_mhz", "0\n");
    m.write(c0 / "device" / "pp_dpm_sclk", "0: 500Mhz\n1: 800Mhz\n");
    auto c1 = m.card("card1");
    m.write(c1 / "gt_cur_freq_mhz", "0\n");
    m.write(c1 / "gt" / "gt0" / "rps_cur_freq_mhz", "1300\n");
    auto s = make();
    auto g = s.sample().gpu;
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->busy_pct, 100.0f);
    EXPECT_EQ(g->clock_mhz, 1300u);

    // Once card0 has a marked line, its 500 wins over the 1300 of card1: a card's sources are
    // exhausted before the next card is asked.
    m.write(c0 / "device" / "pp_dpm_sclk", "0: 500Mhz *\n");
    clock->advance(1s);
    EXPECT_EQ(s.sample().gpu->clock_mhz, 500u);
}

TEST_F(GpuSampleTest, ApplicationShareFromDrmClients) {
    m.drm_fd(1000, 4, "a", 1'000'000'000);
    m.drm_fd(1000, 5, "b", 0);
    m.drm_fd(1001, 9, "a", 1'000'000'000);  // the same client through a child
    m.write(m.proc / "1000" / "fdinfo" / "6", "pos: 0\nflags: 0\n");
    auto card = m.card("card0");
    m.write(card / "device" / "gpu_busy_percent", "80\n");
    auto s = make();
    // The first sample has nothing to measure against: the whole GPU's figure.
    EXPECT_EQ(s.sample().gpu->source, "amdgpu");

    clock->advance(1s);
    m.drm_fd(1000, 4, "a", 1'300'000'000);
    m.drm_fd(1001, 9, "a", 1'300'000'000);
    m.drm_fd(1000, 5, "b", 200'000'000);
    // Client a counts once although two processes hold it: 300 ms + 200 ms over 1 s is 50 %.
    // Counted twice it would give 80 %. The measured share also replaces the card's own figure.
    auto g = s.sample().gpu;
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->busy_pct, 50.0f);
    EXPECT_EQ(g->busy_scope, "rozoda");
    EXPECT_EQ(g->source, "drm-fdinfo");
}

TEST_F(GpuSampleTest, TemperatureOnlyThenTheNvidiaToolFillsTheRest) {
    amd_sensor("GPU die", "48000");
    auto s = make();
    auto g = s.sample().gpu;  // the tool is not installed
    EXPECT_EQ(*g, (GpuSample{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 48.0f,
                             std::nullopt, std::nullopt, "sensors"}));

    nvidia("echo 'Quadro, 40, 70, 1500, 1024, 8192'");
    // The new sampler has not yet tried the tool. The sensor's 48 degrees stay in place of the
    // tool's 70, because the tool fills only what is still missing.
    g = make().sample().gpu;
    EXPECT_EQ(*g, (GpuSample{"Quadro", 40.0f, "machine", 1500, 48.0f, 1073741824, 8589934592,
                             "sensors"}));
    EXPECT_EQ(starts(), 1);
}

TEST_F(GpuSampleTest, NvidiaToolOutcomes) {
    // The talkative case writes 300000 bytes, more than a default Linux pipe buffers. A parent
    // that waited for the exit without draining the pipe would leave the child blocked until the
    // deadline.
    struct Case {
        const char* name;
        std::string body;
        NvidiaWorks works;
        std::optional<GpuSample> gpu;
    } cases[] = {
        {"ok, two GPUs: the first",
         "echo 'RTX, 40, 61, 1710, 1024, 8192'\necho 'Other, 1, 2, 3, 4, 5'", NvidiaWorks::Yes,
         GpuSample{"RTX", 40.0f, "machine", 1710, 61.0f, 1073741824, 8589934592, "nvidia-smi"}},
        {"five fields", "echo 'RTX, 40, 61, 1710, 1024'", NvidiaWorks::No, std::nullopt},
        {"utilization not available", "echo 'RTX, [N/A], 61, 1710, 1024, 8192'", NvidiaWorks::Yes,
         GpuSample{"RTX", std::nullopt, std::nullopt, 1710, 61.0f, 1073741824, 8589934592,
                   "nvidia-smi"}},
        {"exit 1", "echo 'RTX, 40, 61, 1710, 1024, 8192'\nexit 1", NvidiaWorks::No, std::nullopt},
        {"no output", "true", NvidiaWorks::No, std::nullopt},
        {"talkative: more than a pipe holds after the first line",
         "echo 'RTX, 40, 61, 1710, 1024, 8192'\nhead -c 300000 /dev/zero | tr '\\0' x\n"
         "echo >&2 warning",
         NvidiaWorks::Yes,
         GpuSample{"RTX", 40.0f, "machine", 1710, 61.0f, 1073741824, 8589934592, "nvidia-smi"}},
    };
    for (const auto& c : cases) {
        // Without this, starts() and the first logged line would include earlier cases.
        fs::remove(log);
        nvidia(c.body);
        auto s = make();
        EXPECT_EQ(s.sample().gpu, c.gpu) << c.name;
        EXPECT_EQ(s.nvidia_works(), c.works) << c.name;
        clock->advance(1s);
        s.sample();
        // A failed tool is never started again by the same sampler; a working one is asked
        // again while something is still missing.
        EXPECT_EQ(starts(), c.works == NvidiaWorks::No ? 1 : 2) << c.name;
        std::ifstream in(log);
        std::string args;
        std::getline(in, args);
        EXPECT_EQ(args, std::string(kNvidiaQuery) + " " + std::string(kNvidiaFormat));
    }
}

TEST_F(GpuSampleTest, NvidiaToolRunsWithTheInheritedEnvironment) {
    platform::os::set("KESTROVA_MACHINE_TEST_GPU", "From Env");
    nvidia("echo \"$KESTROVA_MACHINE_TEST_GPU, 1, 2, 3, 4, 5\"");
    auto g = make().sample().gpu;
    // Unset before the assertion, since a failing ASSERT_TRUE leaves the test at once and the
    // variable would leak into later tests.
    platform::os::unset("KESTROVA_MACHINE_TEST_GPU");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->name, "From Env");
}

TEST_F(GpuSampleTest, HangingToolIsKilledAtTheDeadlineAndNeverStartedAgain) {
    auto pids = m.root / "pids";
    // The script records its own pid and that of a background sleep, then waits, so the kill has
    // to reach a grandchild as well.
    nvidia("echo $$ > '" + pids.string() + "'\nsleep 30 &\necho $! >> '" + pids.string() +
           "'\nwait");
    auto s = make();
    auto before = clock->now();
    auto g = s.sample().gpu;
    auto spent = clock->now() - before;
    // The clock moves only by the 20 ms polls: the tool was given 1.5 s and not one poll more.
    EXPECT_GE(spent, 1500ms);
    // 1500 ms is 75 polls of 20 ms; the upper bound leaves room for one more.
    EXPECT_LE(spent, 1520ms);
    EXPECT_EQ(g, std::nullopt);
    EXPECT_EQ(s.nvidia_works(), NvidiaWorks::No);
    // The tool and what it started are gone.
    std::ifstream in(pids);
    std::vector<pid_t> started;
    for (pid_t p; in >> p;) started.push_back(p);
    // An empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(started.empty());
    for (auto p : started) {
        bool ended = false;
        // Killed processes vanish a little later, so each gets up to 500 * 10 ms = 5 s of real
        // time, independent of the fake clock.
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = testing::process_gone(p);
            if (!ended) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(ended) << p;
    }
    clock->advance(1s);
    s.sample();
    EXPECT_EQ(starts(), 1);
}

}  // namespace
}  // namespace kestrova::desktop::machine
