#pragma once

// When a task fires by itself (its triggers) and why a run started (its fire cause). Stored as
// given: a cron expression is neither parsed nor checked here.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "tasks/datetime.h"

namespace kestrova::tasks {

using Json = nlohmann::json;

// The clock a cron expression is read on.
enum class CronZone { Local, Utc };
// Which moment of another task counts.
enum class TaskMoment { Start, End };

const char* word(CronZone zone);
const char* word(TaskMoment moment);

// The variants of a trigger; their default member values need them complete before the
// variant that holds them is declared, so they live outside it.
struct CronTrigger {
    std::string expr;
    CronZone tz = CronZone::Local;
    bool operator==(const CronTrigger&) const = default;
};
struct EventTrigger {
    std::string topic;
    bool operator==(const EventTrigger&) const = default;
};
struct WebhookTrigger {
    std::string slug;
    bool operator==(const WebhookTrigger&) const = default;
};
struct TaskTrigger {
    std::string task;
    TaskMoment on = TaskMoment::Start;
    bool operator==(const TaskTrigger&) const = default;
};

// Tagged by "type": "cron", "event", "webhook" or "task".
struct TriggerSpec {
    using Cron = CronTrigger;
    using Event = EventTrigger;
    using Webhook = WebhookTrigger;
    using Task = TaskTrigger;

    std::variant<Cron, Event, Webhook, Task> value;

    [[nodiscard]] static std::expected<TriggerSpec, std::string> read(const Json& json);
    // "tz" is written only for the UTC clock.
    Json write() const;

    bool operator==(const TriggerSpec&) const = default;
};

struct CronCause {
    DateTime scheduled_for;
    bool operator==(const CronCause&) const = default;
};
struct EventCause {
    std::string topic;
    bool operator==(const EventCause&) const = default;
};
struct WebhookCause {
    std::string slug;
    bool operator==(const WebhookCause&) const = default;
};
struct ManualCause {
    std::string initiator;
    bool operator==(const ManualCause&) const = default;
};
struct TaskCause {
    std::string task;
    std::string run;
    TaskMoment on = TaskMoment::Start;
    std::uint32_t link = 0;
    bool operator==(const TaskCause&) const = default;
};

// Tagged by "type": "cron", "event", "webhook", "manual" or "task".
struct FireCause {
    using Cron = CronCause;
    using Event = EventCause;
    using Webhook = WebhookCause;
    using Manual = ManualCause;
    using Task = TaskCause;

    std::variant<Cron, Event, Webhook, Manual, Task> value;

    [[nodiscard]] static std::expected<FireCause, std::string> read(const Json& json);
    Json write() const;

    bool operator==(const FireCause&) const = default;
};

}  // namespace kestrova::tasks
