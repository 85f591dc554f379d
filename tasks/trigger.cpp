#include "tasks/trigger.h"

#include <map>
#include <optional>

#include "tasks/json_read.h"

namespace kestrova_tasks::trigger {

using namespace json_read;

const char* word(CronZone zone) {
    return zone == CronZone::Utc ? "utc" : "local";
}

const char* word(TaskMoment moment) {
    return moment == TaskMoment::End ? "end" : "start";
}

namespace {

// Finds the tag first (every other key is set aside), as an internally tagged record is read:
// a bad tag is reported before any bad field.
Outcome read_tag(const Json& json, std::string_view record,
                 std::initializer_list<std::string_view> words, std::size_t& tag) {
    if (!json.is_object()) return invalid_type(json, record);
    const Json* type = read::member(json, "type");
    if (!type) return missing_field("type");
    return read::store(kTasks.word(*type, words, "variant identifier"), tag);
}

Outcome read_moment(const Json& v, TaskMoment& out) {
    std::size_t i = 0;
    if (auto e = read_word(v, {"start", "end"}, i)) return e;
    out = i == 0 ? TaskMoment::Start : TaskMoment::End;
    return std::nullopt;
}

// Reads the listed fields of a variant (all others, the tag among them, dropped), then names the
// first required one that is absent, in declaration order.
Outcome read_fields(const Json& json, std::initializer_list<read::Field> fields) {
    return kTasks.record(json, "", std::span<const read::Field>(fields.begin(), fields.size()));
}

}  // namespace

std::expected<TriggerSpec, std::string> TriggerSpec::read(const Json& json) {
    std::size_t tag = 0;
    if (auto e = read_tag(json, "internally tagged enum TriggerSpec",
                          {"cron", "event", "webhook", "task"}, tag)) {
        return std::unexpected(*e);
    }
    TriggerSpec out;
    Outcome failure;
    switch (tag) {
        case 0: {
            Cron c;
            failure = read_fields(
                json, {{"expr", "", true, [&](const Json& v) { return read_text(v, c.expr); }},
                       {"tz", "", false, [&](const Json& v) {
                            std::size_t i = 0;
                            auto e = read_word(v, {"local", "utc"}, i);
                            c.tz = i == 1 ? CronZone::Utc : CronZone::Local;
                            return e;
                        }}});
            out.value = c;
            break;
        }
        case 1: {
            Event ev;
            failure = read_fields(
                json, {{"topic", "", true, [&](const Json& v) { return read_text(v, ev.topic); }}});
            out.value = ev;
            break;
        }
        case 2: {
            Webhook w;
            failure = read_fields(
                json, {{"slug", "", true, [&](const Json& v) { return read_text(v, w.slug); }}});
            out.value = w;
            break;
        }
        default: {
            Task t;
            failure = read_fields(
                json, {{"task", "", true, [&](const Json& v) { return read_text(v, t.task); }},
                       {"on", "", true, [&](const Json& v) { return read_moment(v, t.on); }}});
            out.value = t;
            break;
        }
    }
    if (failure) return std::unexpected(*failure);
    return out;
}

Json TriggerSpec::write() const {
    Json j = Json::object();
    if (const auto* c = std::get_if<Cron>(&value)) {
        j["type"] = "cron";
        j["expr"] = c->expr;
        if (c->tz == CronZone::Utc) j["tz"] = "utc";
    } else if (const auto* e = std::get_if<Event>(&value)) {
        j["type"] = "event";
        j["topic"] = e->topic;
    } else if (const auto* w = std::get_if<Webhook>(&value)) {
        j["type"] = "webhook";
        j["slug"] = w->slug;
    } else if (const auto* t = std::get_if<Task>(&value)) {
        j["type"] = "task";
        j["task"] = t->task;
        j["on"] = word(t->on);
    }
    return j;
}

std::expected<FireCause, std::string> FireCause::read(const Json& json) {
    std::size_t tag = 0;
    if (auto e = read_tag(json, "internally tagged enum FireCause",
                          {"cron", "event", "webhook", "manual", "task"}, tag)) {
        return std::unexpected(*e);
    }
    FireCause out;
    Outcome failure;
    switch (tag) {
        case 0: {
            Cron c;
            failure = read_fields(json, {{"scheduled_for", "", true, [&](const Json& v) {
                                              return read_date(v, c.scheduled_for);
                                          }}});
            out.value = c;
            break;
        }
        case 1: {
            Event ev;
            failure = read_fields(
                json, {{"topic", "", true, [&](const Json& v) { return read_text(v, ev.topic); }}});
            out.value = ev;
            break;
        }
        case 2: {
            Webhook w;
            failure = read_fields(
                json, {{"slug", "", true, [&](const Json& v) { return read_text(v, w.slug); }}});
            out.value = w;
            break;
        }
        case 3: {
            Manual m;
            failure = read_fields(json, {{"initiator", "", true, [&](const Json& v) {
                                              return read_text(v, m.initiator);
                                          }}});
            out.value = m;
            break;
        }
        default: {
            Task t;
            failure = read_fields(
                json, {{"task", "", true, [&](const Json& v) { return read_text(v, t.task); }},
                       {"run", "", true, [&](const Json& v) { return read_text(v, t.run); }},
                       {"on", "", true, [&](const Json& v) { return read_moment(v, t.on); }},
                       {"link", "", true, [&](const Json& v) { return read_u32(v, t.link); }}});
            out.value = t;
            break;
        }
    }
    if (failure) return std::unexpected(*failure);
    return out;
}

Json FireCause::write() const {
    Json j = Json::object();
    if (const auto* c = std::get_if<Cron>(&value)) {
        j["type"] = "cron";
        j["scheduled_for"] = c->scheduled_for.to_rfc3339();
    } else if (const auto* e = std::get_if<Event>(&value)) {
        j["type"] = "event";
        j["topic"] = e->topic;
    } else if (const auto* w = std::get_if<Webhook>(&value)) {
        j["type"] = "webhook";
        j["slug"] = w->slug;
    } else if (const auto* m = std::get_if<Manual>(&value)) {
        j["type"] = "manual";
        j["initiator"] = m->initiator;
    } else if (const auto* t = std::get_if<Task>(&value)) {
        j["type"] = "task";
        j["task"] = t->task;
        j["run"] = t->run;
        j["on"] = word(t->on);
        j["link"] = t->link;
    }
    return j;
}

}  // namespace kestrova_tasks::trigger
