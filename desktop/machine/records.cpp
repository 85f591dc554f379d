/*
 * Turns a MachineSample into the JSON object the UI receives. to_json builds one value per section
 * and then assembles them, with absent values written as null so that the keys stay the same from
 * sample to sample. Floats take their own path through float_json, which keeps their text short
 * and turns non-finite numbers into null.
 */
#include "desktop/machine/records.h"

#include <charconv>
#include <cmath>

namespace kestrova::desktop::machine {

namespace {

// For strings and integers only. An optional float passed here would be widened directly and would
// skip the finite check, so use opt_float for those.
template <typename T>
platform::json::OrderedJson opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    return platform::json::OrderedJson(*v);
}

// An absent float and a present NaN both end as null, so a reader of the JSON cannot tell them
// apart.
platform::json::OrderedJson opt_float(const std::optional<float>& v) {
    if (!v) return nullptr;
    return float_json(*v);
}

}  // namespace

platform::json::OrderedJson float_json(float value) {
    // This must come first: JSON has no NaN or infinity, and to_chars would write them as words
    // that from_chars reads back happily.
    if (!std::isfinite(value)) return nullptr;
    // The float's own shortest text, read back as a double: the double then prints as that
    // same short text, where widening the float directly would print 0.10000000149011612.
    char buf[64];
    // to_chars writes no terminating zero, so the text is valid only up to end, and the parse
    // below must stop there. For 0.1f the text is "0.1", which parses to the double 0.1.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    // The fallback if either conversion fails: the same value, only with a longer printed form.
    double widened = static_cast<double>(value);
    if (ec == std::errc()) {
        double d = 0;
        auto parsed = std::from_chars(buf, end, d);
        if (parsed.ec == std::errc()) widened = d;
    }
    return widened;
}

// Keys come out in the order they are assigned, so moving an assignment changes the output; keep
// it matched to the field order of the structs.
platform::json::OrderedJson to_json(const MachineSample& s) {
    platform::json::OrderedJson os = platform::json::OrderedJson::object();
    os["family"] = s.os.family;
    os["name"] = opt(s.os.name);
    os["kernel"] = opt(s.os.kernel);
    os["arch"] = s.os.arch;

    platform::json::OrderedJson cpu = platform::json::OrderedJson::object();
    cpu["name"] = opt(s.cpu.name);
    cpu["cores"] = opt(s.cpu.cores);
    cpu["threads"] = s.cpu.threads;
    cpu["machinePct"] = opt_float(s.cpu.machine_pct);
    cpu["appPct"] = opt_float(s.cpu.app_pct);

    // Starts as null and becomes an object only when there is a reading, so the key is written
    // either way. The gpu and battery sections work alike.
    platform::json::OrderedJson memory = nullptr;
    if (s.memory) {
        memory = platform::json::OrderedJson::object();
        memory["total"] = s.memory->total;
        memory["used"] = s.memory->used;
        memory["app"] = s.memory->app;
    }

    // Created as an array up front so that a sample without sensors gives [] and not null.
    platform::json::OrderedJson temps = platform::json::OrderedJson::array();
    for (const auto& t : s.temps) {
        platform::json::OrderedJson r = platform::json::OrderedJson::object();
        r["kind"] = t.kind;
        r["label"] = t.label;
        r["celsius"] = float_json(t.celsius);
        temps.push_back(std::move(r));
    }

    platform::json::OrderedJson fans = platform::json::OrderedJson::array();
    for (const auto& f : s.fans) {
        platform::json::OrderedJson r = platform::json::OrderedJson::object();
        r["label"] = f.label;
        r["rpm"] = opt(f.rpm);
        r["pct"] = opt(f.pct);
        fans.push_back(std::move(r));
    }

    platform::json::OrderedJson gpu = nullptr;
    if (s.gpu) {
        const auto& g = *s.gpu;
        gpu = platform::json::OrderedJson::object();
        gpu["name"] = opt(g.name);
        gpu["busyPct"] = opt_float(g.busy_pct);
        gpu["busyScope"] = opt(g.busy_scope);
        gpu["clockMhz"] = opt(g.clock_mhz);
        gpu["celsius"] = opt_float(g.celsius);
        gpu["memUsed"] = opt(g.mem_used);
        gpu["memTotal"] = opt(g.mem_total);
        gpu["source"] = opt(g.source);
    }

    platform::json::OrderedJson battery = nullptr;
    if (s.battery) {
        battery = platform::json::OrderedJson::object();
        battery["percent"] = float_json(s.battery->percent);
        battery["state"] = s.battery->state;
        battery["minutesLeft"] = opt(s.battery->minutes_left);
    }

    // These assignments, not the order in which the sections were built, set the top-level key
    // order. Each section is moved from here and must not be used afterwards.
    platform::json::OrderedJson out = platform::json::OrderedJson::object();
    out["os"] = std::move(os);
    out["cpu"] = std::move(cpu);
    out["memory"] = std::move(memory);
    out["temps"] = std::move(temps);
    out["fans"] = std::move(fans);
    out["gpu"] = std::move(gpu);
    out["battery"] = std::move(battery);
    return out;
}

}  // namespace kestrova::desktop::machine
