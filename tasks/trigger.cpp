/*
 * Converts trigger and cause records between JSON and their variants, driven by lists that pair
 * each struct's keys with member pointers. Reading goes from read_tagged to read_tag, which turns
 * the "type" word into an index, then to read_members, which fills the alternative at that index
 * through the read_value overloads. Writing starts from the variant's index, looks up its word and
 * lets write_members add the fields. The word lists must therefore keep the order of the
 * alternatives, and a failed read comes back as text instead of a value.
 */
#include "tasks/trigger.h"

#include <initializer_list>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/result.h"
#include "tasks/json_read.h"

namespace kestrova::tasks {

// These words must stay in step with the ones read_value accepts, or written JSON could not be
// read back.
const char* word(CronZone zone) {
    return zone == CronZone::Utc ? "utc" : "local";
}

const char* word(TaskMoment moment) {
    return moment == TaskMoment::End ? "end" : "start";
}

namespace {

// How one member type is read from and written to JSON.
platform::json::Outcome read_value(const platform::json::Json& v, std::string& out) {
    return read_text(v, out);
}
platform::json::Outcome read_value(const platform::json::Json& v, std::uint32_t& out) {
    return read_u32(v, out);
}
platform::json::Outcome read_value(const platform::json::Json& v, DateTime& out) {
    return read_date(v, out);
}
platform::json::Outcome read_value(const platform::json::Json& v, CronZone& out) {
    std::size_t i = 0;
    auto e = read_word(v, {"local", "utc"}, i);
    // Index 1 is "utc" in the list above. The assignment also runs when e holds an error;
    // read_tagged then drops the half-read variant, so the value does not reach a caller.
    out = i == 1 ? CronZone::Utc : CronZone::Local;
    return e;
}
platform::json::Outcome read_value(const platform::json::Json& v, TaskMoment& out) {
    std::size_t i = 0;
    if (auto e = read_word(v, {"start", "end"}, i)) return e;
    out = i == 0 ? TaskMoment::Start : TaskMoment::End;
    return std::nullopt;
}

platform::json::Json write_value(const std::string& v) {
    return v;
}
platform::json::Json write_value(std::uint32_t v) {
    return v;
}
platform::json::Json write_value(const DateTime& v) {
    return v.to_rfc3339();
}
platform::json::Json write_value(CronZone v) {
    return word(v);
}
platform::json::Json write_value(TaskMoment v) {
    return word(v);
}

// One member of a variant under its key. A required member must be present; an optional one is
// written only when it differs from its default.
template <class T, class M>
struct Member {
    std::string_view key;
    M T::*member;
    bool required = true;
};
template <class T, class M>
constexpr Member<T, M> optional(std::string_view key, M T::*member) {
    return {key, member, false};
}

// The members of each variant, in declaration order.
constexpr auto members(const CronTrigger*) {
    // Without "tz" the member keeps its default, so {"type":"cron","expr":"0 9 * * *"} reads as
    // CronZone::Local.
    return std::tuple{Member{"expr", &CronTrigger::expr}, optional("tz", &CronTrigger::tz)};
}
constexpr auto members(const EventTrigger*) {
    return std::tuple{Member{"topic", &EventTrigger::topic}};
}
constexpr auto members(const WebhookTrigger*) {
    return std::tuple{Member{"slug", &WebhookTrigger::slug}};
}
constexpr auto members(const TaskTrigger*) {
    return std::tuple{Member{"task", &TaskTrigger::task}, Member{"on", &TaskTrigger::on}};
}
constexpr auto members(const CronCause*) {
    return std::tuple{Member{"scheduled_for", &CronCause::scheduled_for}};
}
constexpr auto members(const EventCause*) {
    return std::tuple{Member{"topic", &EventCause::topic}};
}
constexpr auto members(const WebhookCause*) {
    return std::tuple{Member{"slug", &WebhookCause::slug}};
}
constexpr auto members(const ManualCause*) {
    return std::tuple{Member{"initiator", &ManualCause::initiator}};
}
constexpr auto members(const TaskCause*) {
    return std::tuple{Member{"task", &TaskCause::task}, Member{"run", &TaskCause::run},
                      Member{"on", &TaskCause::on}, Member{"link", &TaskCause::link}};
}

// Finds the tag first (every other key is set aside), as an internally tagged record is read:
// a bad tag is reported before any bad field.
platform::json::Outcome read_tag(const platform::json::Json& json, std::string_view record,
                                 std::initializer_list<std::string_view> words, std::size_t& tag) {
    if (!json.is_object()) return invalid_type(json, record);
    const platform::json::Json* type = platform::json::member(json, "type");
    if (!type) return platform::json::missing_field("type");
    // The tag becomes the word's position: "task" gives 3 among the trigger words but 4 among the
    // causes, where "manual" comes before it.
    return platform::json::store(kTasks.word(*type, words, "variant identifier"), tag);
}

// Reads the listed members of a variant (all other keys, the tag among them, dropped), then
// names the first required one that is absent, in declaration order.
template <class T>
platform::json::Outcome read_members(const platform::json::Json& json, T& out) {
    // The null T pointer passed to members picks the overload by its type and is never read
    // through.
    return std::apply(
        [&](const auto&... m) {
            const platform::json::Field fields[] = {platform::json::Field{
                m.key, "", m.required, [&out, &m](const platform::json::Json& v) {
                    // For std::string and std::uint32_t, lookup sees only overloads declared above
                    // this template, so a read_value for a further such type has to come before
                    // it.
                    return read_value(v, out.*(m.member));
                }}...};
            return kTasks.record(json, "", fields);
        },
        members(static_cast<const T*>(nullptr)));
}

template <class T>
void write_members(const T& in, platform::json::Json& j) {
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& member) {
                const auto& v = in.*(member.member);
                // T{} supplies the default to compare with: a CronTrigger on Local writes no "tz",
                // while a TaskTrigger on Start still writes "on":"start" because that member is
                // required.
                if (member.required || !(v == T{}.*(member.member))) {
                    j[std::string(member.key)] = write_value(v);
                }
            };
            (one(m), ...);
        },
        members(static_cast<const T*>(nullptr)));
}

// A record tagged by "type" holding one of the variant's alternatives, named by `words` in the
// variant's order.
template <class Variant>
std::expected<Variant, std::string> read_tagged(const platform::json::Json& json,
                                                std::string_view record,
                                                std::initializer_list<std::string_view> words) {
    constexpr std::size_t N = std::variant_size_v<Variant>;
    std::size_t tag = 0;
    if (auto e = read_tag(json, record, words, tag)) return std::unexpected(*e);
    platform::json::Outcome failure;
    Variant out;
    // The fold tries I = 0, 1, 2 and so on, and || stops it at the match: tag 2 gives false twice,
    // then emplaces alternative 2 with its defaults and reads into it. The comma's true ends the
    // fold even when read_members fails, so the failure is checked afterwards. A tag of N or more
    // would match nothing and leave the first alternative, so words must not outnumber the
    // alternatives.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((tag == I ? (failure = read_members(json, out.template emplace<I>()), true)
                         : false) ||
               ...);
    }
    (std::make_index_sequence<N>{});
    if (failure) return std::unexpected(*failure);
    return out;
}

template <class Variant>
platform::json::Json write_tagged(const Variant& value,
                                  std::initializer_list<std::string_view> words) {
    platform::json::Json j = platform::json::Json::object();
    // The index is not checked against the list, so words needs an entry for each alternative.
    // Index 3 gives "task" for a trigger and "manual" for a cause.
    j["type"] = std::string(words.begin()[value.index()]);
    std::visit([&](const auto& alternative) { write_members(alternative, j); }, value);
    return j;
}

// The tags, in the order of each variant's alternatives.
const std::initializer_list<std::string_view> kTriggerWords = {"cron", "event", "webhook", "task"};
// A list's backing array lives as long as the list object, here until the program ends, so passing
// the lists by value is enough.
const std::initializer_list<std::string_view> kCauseWords = {"cron", "event", "webhook", "manual",
                                                             "task"};

}  // namespace

std::expected<TriggerSpec, std::string> TriggerSpec::read(const platform::json::Json& json) {
    // The record text serves only the error for JSON that is not an object.
    auto value = read_tagged<decltype(TriggerSpec::value)>(
        json, "internally tagged enum TriggerSpec", kTriggerWords);
    KESTROVA_FORWARD_ERROR(value);
    return TriggerSpec{std::move(*value)};
}

platform::json::Json TriggerSpec::write() const {
    return write_tagged(value, kTriggerWords);
}

std::expected<FireCause, std::string> FireCause::read(const platform::json::Json& json) {
    auto value = read_tagged<decltype(FireCause::value)>(json, "internally tagged enum FireCause",
                                                         kCauseWords);
    KESTROVA_FORWARD_ERROR(value);
    return FireCause{std::move(*value)};
}

platform::json::Json FireCause::write() const {
    return write_tagged(value, kCauseWords);
}

}  // namespace kestrova::tasks
