// One look at the real machine, compared loosely with `free -b` and `nproc`: memory moves
// between the two readings, so only the order of magnitude of "used" is compared.

#include <sys/utsname.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/machine/sampler.h"

namespace kestrova::desktop::machine {
namespace {

std::string run(const char* command) {
    std::string out;
    FILE* p = ::popen(command, "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

TEST(MachineOnThisHost, AgreesWithFreeAndNproc) {
    Sampler s(Host::real());
    s.sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    auto sample = s.sample();

    auto online = std::stoull(run("nproc"));
    auto all = std::stoull(run("nproc --all"));
    EXPECT_GE(sample.cpu.threads, online);
    EXPECT_LE(sample.cpu.threads, all);
    ASSERT_TRUE(sample.cpu.machine_pct && sample.cpu.app_pct);
    EXPECT_GE(*sample.cpu.machine_pct, 0.0f);
    EXPECT_LE(*sample.cpu.machine_pct, 100.0f);
    EXPECT_GE(*sample.cpu.app_pct, 0.0f);
    EXPECT_LE(*sample.cpu.app_pct, 100.0f);

    // "Mem:" total used free shared buff/cache available
    std::istringstream free_b(run("free -b | grep '^Mem:'"));
    std::string label;
    std::uint64_t total = 0, used = 0, free_bytes = 0, shared = 0, cache = 0, available = 0;
    free_b >> label >> total >> used >> free_bytes >> shared >> cache >> available;
    ASSERT_EQ(label, "Mem:");
    ASSERT_TRUE(sample.memory.has_value());
    EXPECT_EQ(sample.memory->total, total);
    auto theirs = static_cast<double>(total - available);
    auto ours = static_cast<double>(sample.memory->used);
    EXPECT_NEAR(ours, theirs, static_cast<double>(total) * 0.05);
    EXPECT_GT(sample.memory->app, 0u);  // this test process at least

    utsname u{};
    ::uname(&u);
    EXPECT_EQ(sample.os.kernel, std::string(u.release));
    EXPECT_EQ(sample.os.family, "linux");
}

}  // namespace
}  // namespace kestrova::desktop::machine
