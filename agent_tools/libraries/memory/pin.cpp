/*
 * Lets the model list, add and retire standing orders that are stored at the service. The model
 * picks an order by its number, while the service knows orders by id, so both tools first read the
 * list with door(), map the number to an index with ordinal(), and send the id found there. After
 * a change they read the list again and show it with render_door(), so the numbers the model sees
 * next are current. Nothing is cached between calls.
 */
#include "agent_tools/libraries/memory/pin.h"

#include <limits>

#include "agent_tools/framework/loose_params.h"
#include "agent_tools/libraries/memory/client.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::tools::memory {

// Reads the list leniently: a field of the wrong shape falls back to its default. A failed request
// is an error, but an answer that is not an object gives an empty door with the default cap.
ToolResult<Door> door(const std::string& agent) {
    auto answer = list_pins(agent);
    KESTROVA_FORWARD_ERROR(answer);
    Door d;
    if (!answer->is_object()) return d;
    if (auto it = answer->find("cap"); it != answer->end() && it->is_number_integer()) {
        // A negative cap such as -2 is an integer but not an unsigned one, so the default of 5
        // stays; so does it for the string "9".
        if (it->is_number_unsigned()) d.cap = it->get<std::uint64_t>();
    }
    auto pins = answer->find("pins");
    if (pins == answer->end() || !pins->is_array()) return d;
    for (const auto& element : *pins) {
        // No element is skipped, however incomplete, so an order's number matches its place in the
        // service's list.
        Pin p;
        p.id = string_field(element, "id").value_or("");
        p.line = string_field(element, "line").value_or("");
        // Kept optional so that render_door can leave out the date mark when there is no date.
        p.expires_at = string_field(element, "expires_at");
        if (element.is_object()) {
            if (auto it = element.find("live"); it != element.end() && it->is_boolean()) {
                p.live = it->get<bool>();
            }
        }
        d.pins.push_back(std::move(p));
    }
    return d;
}

std::string render_door(const std::vector<Pin>& pins, std::uint64_t cap) {
    if (pins.empty()) return "your door is empty — " + std::to_string(cap) + " slots free.";
    std::string lines;
    for (std::size_t i = 0; i < pins.size(); ++i) {
        if (i > 0) lines += "\n";
        const Pin& p = pins[i];
        // Numbers start at 1; ordinal() takes the 1 off again, and the two must change together.
        lines += "  " + std::to_string(i + 1) + ". " + p.line;
        if (p.expires_at) {
            lines +=
                "  [until " + std::string(platform::text::cut_at_boundary(*p.expires_at, 10)) + "]";
        }
        if (!p.live) lines += "  (not in force yet)";
    }
    std::string tail;
    // This test also guards the unsigned subtraction: two orders with a cap of 0 would otherwise
    // wrap to a huge count of free slots. With a cap of 5 they leave 5 - 2 = 3.
    if (pins.size() < cap) {
        const std::uint64_t free = cap - pins.size();
        tail = std::to_string(free) + " slot" + (free == 1 ? "" : "s") + " free.";
    } else {
        tail = "full — pinning another means evicting one of these by its number.";
    }
    return "your standing orders now:\n" + lines + "\n" + tail;
}

// Takes an integer or a string of digits, because models send both. Floats, booleans, null, arrays
// and objects name no order, not even 2.0.
std::optional<std::size_t> ordinal(const Json& value, std::size_t count) {
    std::uint64_t n = 0;
    // Tested before the signed case, since is_number_integer() is true for unsigned values too and
    // a large one would not fit in int64.
    if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        n = static_cast<std::uint64_t>(v);
    } else if (value.is_string()) {
        std::string_view t = platform::text::trim_unicode(value.get_ref<const std::string&>());
        // One plus sign is allowed: "+3" is 3, while "++3" leaves "+3" and fails at the digit
        // test. A lone "+" is caught by the empty check.
        if (t.starts_with('+')) t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Checks before multiplying, so n cannot wrap round to a small number that looks
            // valid. With n at 1844674407370955161, the digit 5 still fits and gives the largest
            // uint64, while 6 is refused.
            if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
            n = n * 10 + digit;
        }
    } else {
        return std::nullopt;
    }
    // Zero has to go before the subtraction, which would wrap. With a count of 0 no number passes,
    // so the index returned is within the list.
    if (n < 1 || n > count) return std::nullopt;
    return static_cast<std::size_t>(n - 1);
}

namespace {

// An explicit null counts as absent, so an optional argument sent as null behaves as if it were
// left out.
bool present(const Json& params, std::string_view key) {
    if (!params.is_object()) return false;
    auto it = params.find(key);
    return it != params.end() && !it->is_null();
}

}  // namespace

ToolMetadata PinStandingOrderTool::metadata() const {
    return ToolMetadata{
        "pin_standing_order",
        "Pin one STANDING ORDER about how you work — an imperative that then rides ahead of "
        "every message you receive, whatever it is about. This is NOT carve_memory: a memory is "
        "a FACT you recall when the subject comes near it; a standing order is a RULE that "
        "reaches you even when nothing in the conversation pulls it. Pin what you keep getting "
        "wrong, or what the user has asked you to always do. You hold at most 5 — if the door is "
        "full this tool shows you the numbered list and you choose which to drop. Write it as a "
        "short, sharp instruction to yourself, not as a fact.",
        "memory",
        {
            ToolParameter{"line",
                          "The imperative itself, e.g. \"Read the file before claiming what it "
                          "contains.\" Short, and in the second person.",
                          "string", std::nullopt, true},
            ToolParameter{"evict",
                          "Which existing order to drop, by its number in the list this tool "
                          "shows you. Only needed when the door is already full.",
                          "integer", std::nullopt, false},
            ToolParameter{"expires_at",
                          "Optional ISO date after which the rule stops applying — use it for "
                          "anything tied to a season or a situation, so it cannot quietly "
                          "outlive its truth.",
                          "string", std::nullopt, false},
        }};
}

ToolResult<Json> PinStandingOrderTool::execute(Json params, const ExecutionContext& ctx) const {
    auto line = filled_text_param(params, "line");
    if (!line) {
        return std::unexpected(
            ToolError::InvalidArgument("a non-empty \"line\" argument is required"));
    }
    auto agent = agent_field(ctx, "agent_id");
    KESTROVA_FORWARD_ERROR(agent);
    // The list is needed before adding, both to turn the number into an id and to see whether the
    // door is full.
    auto before = door(*agent);
    KESTROVA_FORWARD_ERROR(before);

    std::optional<std::string> evicted_id;
    if (present(params, "evict")) {
        const Json& evict = params["evict"];
        auto index = ordinal(evict, before->pins.size());
        if (!index) {
            // Answered as a normal result, not an error, with the value as it was given: the
            // string "3.0" keeps its quotes and the number 6 has none.
            return Json{{"text", "no standing order numbered " + platform::json::dump(evict) +
                                     " — " + render_door(before->pins, before->cap)}};
        }
        // The id stays right even if the list shifts between this read and the add; a number might
        // by then mean another order.
        evicted_id = before->pins[*index].id;
        // An empty id would leave the service to guess which order goes.
        if (evicted_id->empty()) {
            return std::unexpected(ToolError::Internal("the standing order has no id"));
        }
    }
    // Asks for a choice instead of dropping an order unasked. The test is >= because the service
    // may report more orders than its cap.
    if (!evicted_id && before->pins.size() >= before->cap) {
        return Json{{"text",
                     "your door is full, so pinning this means dropping one. Call again with "
                     "\"evict\" set to the number you want to lose.\n" +
                         render_door(before->pins, before->cap)}};
    }

    Json body = {{"line", *line}};
    // Dropping and adding travel in one request. An eviction the model asked for is sent even when
    // there is still room.
    if (evicted_id) body["evict"] = *evicted_id;
    if (auto it = params.find("expires_at");
        it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        // Sent untrimmed and without a date check; an empty or non-string value is left out.
        body["expires_at"] = *it;
    }
    auto added = add_pin(*agent, body);
    KESTROVA_FORWARD_ERROR(added);

    std::string dropped;
    if (evicted_id) {
        // The dropped line has to come from the first list, as the next read no longer contains
        // it.
        for (const Pin& p : before->pins) {
            if (p.id == *evicted_id) {
                dropped = " (dropped \"" + p.line + "\")";
                break;
            }
        }
    }
    // The order is already pinned at this point, so a failure here is reported although the change
    // went through.
    auto after = door(*agent);
    KESTROVA_FORWARD_ERROR(after);
    return Json{{"text", "pinned" + dropped + " — it now rides every message.\n" +
                             render_door(after->pins, after->cap)}};
}

ToolMetadata UnpinStandingOrderTool::metadata() const {
    return ToolMetadata{
        "unpin_standing_order",
        "Retire a standing order you no longer hold. Give the number shown in the list from "
        "pin_standing_order; calling it without a valid number just shows you the list.",
        "memory",
        {ToolParameter{"number", "Which order to retire, by its number in the list.", "integer",
                       std::nullopt, false}}};
}

ToolResult<Json> UnpinStandingOrderTool::execute(Json params, const ExecutionContext& ctx) const {
    auto agent = agent_field(ctx, "agent_id");
    KESTROVA_FORWARD_ERROR(agent);
    auto before = door(*agent);
    KESTROVA_FORWARD_ERROR(before);
    // With nothing to retire, any number would be wrong, so the empty door is the answer before
    // the argument is looked at.
    if (before->pins.empty()) return Json{{"text", render_door(before->pins, before->cap)}};

    Json number = nullptr;
    // "number" wins over "pin", which is accepted as a second spelling; a null "number" falls
    // through to it. If neither is given the value stays null, and ordinal() turns that into the
    // request for a number.
    if (present(params, "number")) {
        number = params["number"];
    } else if (params.is_object() && params.contains("pin")) {
        number = params["pin"];
    }
    auto index = ordinal(number, before->pins.size());
    if (!index) {
        return Json{
            {"text", "tell me which one by its number. " + render_door(before->pins, before->cap)}};
    }
    // Keeps the line for the closing sentence, since the list read after the delete no longer has
    // it.
    const Pin removed = before->pins[*index];
    auto deleted = delete_pin(*agent, removed.id);
    KESTROVA_FORWARD_ERROR(deleted);
    auto after = door(*agent);
    KESTROVA_FORWARD_ERROR(after);
    return Json{
        {"text", "unpinned \"" + removed.line + "\".\n" + render_door(after->pins, after->cap)}};
}

}  // namespace kestrova::tools::memory
