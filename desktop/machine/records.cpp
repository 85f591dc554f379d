#include "desktop/machine/records.h"

#include <charconv>
#include <cmath>

namespace kestrova_desktop_lib::machine {

using kestrova_platform::json::OrderedJson;

namespace {

template <typename T>
OrderedJson opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return OrderedJson(*v);
}

OrderedJson opt_float(const std::optional<float>& v) {
    if (!v) return nullptr;
    return float_json(*v);
}

}  // namespace

OrderedJson float_json(float value) {
    if (!std::isfinite(value)) return nullptr;
    // The float's own shortest text, read back as a double: the double then prints as that
    // same short text, where widening the float directly would print 0.10000000149011612.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    double widened = static_cast<double>(value);
    if (ec == std::errc()) {
        double d = 0;
        auto parsed = std::from_chars(buf, end, d);
        if (parsed.ec == std::errc()) widened = d;
    }
    return widened;
}

OrderedJson to_json(const MachineSample& s) {
    OrderedJson os = OrderedJson::object();
    os["family"] = s.os.family;
    os["name"] = opt(s.os.name);
    os["kernel"] = opt(s.os.kernel);
    os["arch"] = s.os.arch;

    OrderedJson cpu = OrderedJson::object();
    cpu["name"] = opt(s.cpu.name);
    cpu["cores"] = opt(s.cpu.cores);
    cpu["threads"] = s.cpu.threads;
    cpu["machinePct"] = opt_float(s.cpu.machine_pct);
    cpu["appPct"] = opt_float(s.cpu.app_pct);

    OrderedJson memory = nullptr;
    if (s.memory) {
        memory = OrderedJson::object();
        memory["total"] = s.memory->total;
        memory["used"] = s.memory->used;
        memory["app"] = s.memory->app;
    }

    OrderedJson temps = OrderedJson::array();
    for (const auto& t : s.temps) {
        OrderedJson r = OrderedJson::object();
        r["kind"] = t.kind;
        r["label"] = t.label;
        r["celsius"] = float_json(t.celsius);
        temps.push_back(std::move(r));
    }

    OrderedJson fans = OrderedJson::array();
    for (const auto& f : s.fans) {
        OrderedJson r = OrderedJson::object();
        r["label"] = f.label;
        r["rpm"] = opt(f.rpm);
        r["pct"] = opt(f.pct);
        fans.push_back(std::move(r));
    }

    OrderedJson gpu = nullptr;
    if (s.gpu) {
        const auto& g = *s.gpu;
        gpu = OrderedJson::object();
        gpu["name"] = opt(g.name);
        gpu["busyPct"] = opt_float(g.busy_pct);
        gpu["busyScope"] = opt(g.busy_scope);
        gpu["clockMhz"] = opt(g.clock_mhz);
        gpu["celsius"] = opt_float(g.celsius);
        gpu["memUsed"] = opt(g.mem_used);
        gpu["memTotal"] = opt(g.mem_total);
        gpu["source"] = opt(g.source);
    }

    OrderedJson battery = nullptr;
    if (s.battery) {
        battery = OrderedJson::object();
        battery["percent"] = float_json(s.battery->percent);
        battery["state"] = s.battery->state;
        battery["minutesLeft"] = opt(s.battery->minutes_left);
    }

    OrderedJson out = OrderedJson::object();
    out["os"] = std::move(os);
    out["cpu"] = std::move(cpu);
    out["memory"] = std::move(memory);
    out["temps"] = std::move(temps);
    out["fans"] = std::move(fans);
    out["gpu"] = std::move(gpu);
    out["battery"] = std::move(battery);
    return out;
}

}  // namespace kestrova_desktop_lib::machine
