/*
 * Pins the exact JSON text of machine samples by comparing whole dumped strings, so a renamed key,
 * a changed order or a differently printed float fails a test. One test covers single floats, one
 * a filled sample and one a nearly empty sample.
 */
#include "desktop/machine/records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrova::desktop::machine {
namespace {

TEST(MachineRecords, FloatsAreWrittenWithTheirShortestTextAndNullWhenNotFinite) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {0.1f, "0.1"},
        {25.0f, "25.0"},
        {33.333332f, "33.333332"},
        {100.0f, "100.0"},
        {0.0f, "0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::json::dump(float_json(c.value)), c.text) << c.value;
    }
}

TEST(MachineRecords, FullSampleKeepsDeclaredKeyOrder) {
    MachineSample s;
    s.os.name = "Debian GNU/Linux 12 (bookworm)";
    s.os.kernel = "6.1.0-18-amd64";
    // The braces fill fields by position: name, cores, threads, machine share, app share. The NaN
    // is a present value, yet it has to come out as null.
    s.cpu = {"Ryzen 7", 8, 16, 12.5f, std::numeric_limits<float>::quiet_NaN()};
    s.memory = MemorySample{16, 8, 2};
    s.temps = {{"cpu", "k10temp Tctl", 61.5f}};
    s.fans = {{"nct6798 fan1", 1200, std::nullopt}};
    s.gpu = GpuSample{"RTX", 40.0f, "machine", 1800, 55.0f, 1073741824, 8589934592, "nvidia-smi"};
    s.battery = BatterySample{50.0f, "discharging", 90};
    // The first raw string needs the delimiter j because its text contains a closing parenthesis
    // followed by a quote, in "(bookworm)", which would end a plain raw string early.
    EXPECT_EQ(
        platform::json::dump(to_json(s)),
        R"j({"os":{"family":"linux","name":"Debian GNU/Linux 12 (bookworm)","kernel":"6.1.0-18-amd64",)j"
        R"("arch":"x86_64"},"cpu":{"name":"Ryzen 7","cores":8,"threads":16,"machinePct":12.5,)"
        R"("appPct":null},"memory":{"total":16,"used":8,"app":2},"temps":[{"kind":"cpu",)"
        R"("label":"k10temp Tctl","celsius":61.5}],"fans":[{"label":"nct6798 fan1","rpm":1200,)"
        R"("pct":null}],"gpu":{"name":"RTX","busyPct":40.0,"busyScope":"machine","clockMhz":1800,)"
        R"("celsius":55.0,"memUsed":1073741824,"memTotal":8589934592,"source":"nvidia-smi"},)"
        R"("battery":{"percent":50.0,"state":"discharging","minutesLeft":90}})");
}

TEST(MachineRecords, EmptySampleHasNullsAndEmptyLists) {
    MachineSample s;
    // The battery is present but has no figures, so it must appear as an object with null members,
    // unlike memory and gpu, which are null as a whole. The family, arch and thread count come
    // from the struct defaults.
    s.battery = BatterySample{std::numeric_limits<float>::quiet_NaN(), "unknown", std::nullopt};
    EXPECT_EQ(platform::json::dump(to_json(s)),
              R"({"os":{"family":"linux","name":null,"kernel":null,"arch":"x86_64"},)"
              R"("cpu":{"name":null,"cores":null,"threads":1,"machinePct":null,"appPct":null},)"
              R"("memory":null,"temps":[],"fans":[],"gpu":null,)"
              R"("battery":{"percent":null,"state":"unknown","minutesLeft":null}})");
}

}  // namespace
}  // namespace kestrova::desktop::machine
