/*
 * Reads one flow node from JSON and maps node kinds to and from their words. FlowNode::from_json
 * fills a local node through a table of field callbacks run by read_record; position, data and
 * style repeat that pattern in their own readers. The first failure text is handed up through
 * these levels, so a caller gets either a whole node or one message. Kind lookups rest on two
 * parallel arrays that must stay in step with the enum. The payload is stored without a check of
 * its content, so declared_images, which interprets it later, skips entries it cannot use instead
 * of failing.
 */
#include "agents/flows/types/node.h"

#include <array>
#include <string_view>
#include <vector>

#include "agents/flows/types/json_read.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace kestrova::agents {

namespace {

// Entry i must be the enumerator whose value is i: node_type_name indexes kNames by enum value,
// while node_type_from_word pairs the two arrays by position. When a kind is added, update the
// enum, the count and both arrays together; an initializer that is too short still compiles and
// fills the rest with Agent.
constexpr std::array<FlowNodeType, kFlowNodeTypeCount> kAllTypes{
    FlowNodeType::Agent,
    FlowNodeType::FeedbackLoop,
    FlowNodeType::LinearPipeline,
    FlowNodeType::ParallelPipeline,
    FlowNodeType::Route,
    FlowNodeType::MessageTrigger,
    FlowNodeType::LoopMessageTrigger,
    FlowNodeType::ImageInput,
    FlowNodeType::TextOutput,
    FlowNodeType::TextAppendOutput,
    FlowNodeType::ToolResultOutput,
    FlowNodeType::ReasoningOutput,
    FlowNodeType::EventsOutput,
    FlowNodeType::ChatOutput,
    FlowNodeType::BasicMemory,
    FlowNodeType::Group,
    FlowNodeType::Flow,
    FlowNodeType::Tool,
};

// Same order as kAllTypes: LinearPipeline has value 2 and its word is entry 2. A missing entry at
// the end would compile and leave an empty word.
constexpr std::array<std::string_view, kFlowNodeTypeCount> kNames{
    "agent",
    "feedback_loop",
    "linear_pipeline",
    "parallel_pipeline",
    "route",
    "message_trigger",
    "loop_message_trigger",
    "image_input",
    "text_output",
    "text_append_output",
    "tool_result_output",
    "reasoning_output",
    "events_output",
    "chat_output",
    "basic_memory",
    "group",
    "flow",
    "tool",
};

// The words a document may use, in the order the unknown-variant text lists them: every kind's
// name, with the alias "pipeline" right after the linear pipeline's.
const std::vector<std::string_view>& expected_words() {
    // Built once, on the first call, and kept for the whole program, so the returned reference
    // stays valid. The views point at string literals and own nothing.
    static const std::vector<std::string_view> words = [] {
        std::vector<std::string_view> w;
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            w.push_back(kNames[i]);
            if (kAllTypes[i] == FlowNodeType::LinearPipeline) w.push_back("pipeline");
        }
        return w;
    }();
    return words;
}

[[nodiscard]] std::expected<FlowNodeType, std::string> read_type_word(std::string_view word) {
    if (auto t = node_type_from_word(word)) return *t;
    return std::unexpected(platform::json::unknown_variant(word, expected_words()));
}

// A kind is a word, or an object with the word as its single key and null as its value.
[[nodiscard]] std::expected<FlowNodeType, std::string> read_type(const Json& value) {
    if (value.is_string()) return read_type_word(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // An empty object fails here too, which makes it valid to dereference begin() below.
        if (value.size() != 1) return std::unexpected(invalid_single_key_map());
        auto it = value.begin();
        auto type = read_type_word(it.key());
        // The word is judged before its value, so {"bogus": 1} reports the unknown word and not
        // the 1.
        if (!type) return type;
        if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit"));
        return type;
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

// Absent, non-string, empty and "auto" all become nullopt, so the caller needs a single test to
// fall back to a default.
std::optional<std::string> usable_detail(const Json& object) {
    auto it = object.find("detail");
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty() || s == "auto") return std::nullopt;
    return s;
}

[[nodiscard]] std::expected<FlowPosition, std::string> read_position(const Json& value) {
    FlowPosition p;
    // Each entry gives key, alias, whether it is required, and reader. The readers hold references
    // to the local result, so the table must not outlive this call.
    const std::array<platform::json::Field, 2> fields{{
        {"x", "", true, [&](const Json& v) { return read_f64(v, p.x); }},
        {"y", "", true, [&](const Json& v) { return read_f64(v, p.y); }},
    }};
    if (auto failure = read_record(value, "FlowPosition", fields)) {
        return std::unexpected(std::move(*failure));
    }
    return p;
}

[[nodiscard]] std::expected<FlowNodeStyle, std::string> read_style(const Json& value) {
    FlowNodeStyle s;
    // Both sizes are optional, so an empty object is a valid style with neither set.
    const std::array<platform::json::Field, 2> fields{{
        {"width", "", false, [&](const Json& v) { return read_opt_f64(v, s.width); }},
        {"height", "", false, [&](const Json& v) { return read_opt_f64(v, s.height); }},
    }};
    if (auto failure = read_record(value, "FlowNodeStyle", fields)) {
        return std::unexpected(std::move(*failure));
    }
    return s;
}

[[nodiscard]] std::expected<FlowNodeData, std::string> read_data(const Json& value) {
    FlowNodeData d;
    // Only the name is required, under either spelling. Null handling differs by reader:
    // `description` and `reads` use the plain readers and refuse null, while the other optional
    // fields take it as not set.
    const std::array<platform::json::Field, 9> fields{{
        {"name", "label", true, [&](const Json& v) { return read_text(v, d.name); }},
        {"description", "", false, [&](const Json& v) { return read_text(v, d.description); }},
        {"agentConfig", "", false,
         [&](const Json& v) -> platform::json::Outcome {
             if (v.is_null()) {
                 d.agent_config.reset();
                 return std::nullopt;
             }
             auto c = FlowAgentConfig::from_json(v);
             if (!c) return std::move(c.error());
             d.agent_config = std::move(*c);
             return std::nullopt;
         }},
        {"maxIterations", "", false,
         [&](const Json& v) -> platform::json::Outcome {
             // Two layers: the outer expected fails on bad input, the inner optional is empty for
             // null. Thus 12 and "12" both store 12, and null stores none.
             auto n = optional_u32_from_str_or_num(v);
             if (!n) return std::move(n.error());
             d.max_iterations = *n;
             return std::nullopt;
         }},
        {"reads", "", false, [&](const Json& v) { return read_text_list(v, d.reads); }},
        {"writes", "", false, [&](const Json& v) { return read_opt_text(v, d.writes); }},
        {"payload", "", false,
         [&](const Json& v) -> platform::json::Outcome {
             // Null is stored as no payload, so a payload that is set is never JSON null here. It
             // can still be an array, a number or any other kind, which users of it must check.
             if (v.is_null()) {
                 d.payload.reset();
             } else {
                 d.payload = v;
             }
             return std::nullopt;
         }},
        {"parentPipeline", "parent_pipeline", false,
         [&](const Json& v) { return read_opt_text(v, d.parent_pipeline); }},
        {"outputAgentId", "output_agent_id", false,
         [&](const Json& v) { return read_opt_text(v, d.output_agent_id); }},
    }};
    if (auto failure = read_record(value, "FlowNodeData", fields)) {
        return std::unexpected(std::move(*failure));
    }
    return d;
}

}  // namespace

std::span<const FlowNodeType> all_node_types() {
    return kAllTypes;
}

// The enum value is used directly as an index without a range check, so `type` must be one of the
// declared kinds.
std::string_view node_type_name(FlowNodeType type) {
    return kNames[static_cast<std::size_t>(type)];
}

// The match is exact and case-sensitive. The alias is tested apart from the table, so "pipeline"
// reads as LinearPipeline but node_type_name gives back "linear_pipeline".
std::optional<FlowNodeType> node_type_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == word) return kAllTypes[i];
    }
    if (word == "pipeline") return FlowNodeType::LinearPipeline;
    return std::nullopt;
}

bool is_trigger(FlowNodeType type) {
    return type == FlowNodeType::MessageTrigger || type == FlowNodeType::LoopMessageTrigger;
}

bool is_container(FlowNodeType type) {
    return type == FlowNodeType::Group || type == FlowNodeType::Flow;
}

std::expected<std::optional<std::uint32_t>, std::string> optional_u32_from_str_or_num(
    const Json& value) {
    // Success without a value, as distinct from the error returned for a malformed count.
    if (value.is_null()) return std::optional<std::uint32_t>{};
    auto n = platform::json::count(value);
    KESTROVA_FORWARD_ERROR(n);
    return std::optional<std::uint32_t>{*n};
}

// Keeps the order of the list and any repeats. With a payload detail of "high", the entries "u1",
// {"url": "u2", "detail": "low"} and {"url": "u3", "detail": "auto"} give u1 high, u2 low and u3
// high.
std::vector<ImageRef> FlowNodeData::declared_images() const {
    std::vector<ImageRef> out;
    // The object check has to come before find, since the payload may be any kind of JSON value.
    if (!payload || !payload->is_object()) return out;
    auto images = payload->find("images");
    if (images == payload->end() || !images->is_array()) return out;
    // Worked out once, for bare strings and for objects without a usable detail of their own.
    const std::optional<std::string> default_detail = usable_detail(*payload);
    for (const auto& element : *images) {
        if (element.is_string()) {
            const auto& url = element.get_ref<const std::string&>();
            if (!url.empty()) out.push_back(ImageRef{url, default_detail});
        } else if (element.is_object()) {
            auto url = element.find("url");
            if (url == element.end() || !url->is_string()) continue;
            const auto& text = url->get_ref<const std::string&>();
            if (text.empty()) continue;
            auto own = usable_detail(element);
            // An element's "auto" does not switch the default off; it counts as unset and takes
            // the payload's detail.
            out.push_back(ImageRef{text, own ? own : default_detail});
        }
    }
    return out;
}

// Everything is read into the local `n`, so a failure part way through drops the partial node and
// the caller never sees it.
std::expected<FlowNode, std::string> FlowNode::from_json(const Json& value) {
    FlowNode n;
    const std::array<platform::json::Field, 6> fields{{
        {"id", "", true, [&](const Json& v) { return read_text(v, n.id); }},
        {"type", "", true,
         [&](const Json& v) -> platform::json::Outcome {
             // Each nested reader returns an expected, while a field callback must return an
             // Outcome. These callbacks translate between the two: the error text moves out as it
             // is, and a good value goes into the node.
             auto t = read_type(v);
             if (!t) return std::move(t.error());
             n.type = *t;
             return std::nullopt;
         }},
        {"position", "", true,
         [&](const Json& v) -> platform::json::Outcome {
             auto p = read_position(v);
             if (!p) return std::move(p.error());
             n.position = *p;
             return std::nullopt;
         }},
        {"data", "", true,
         [&](const Json& v) -> platform::json::Outcome {
             auto d = read_data(v);
             if (!d) return std::move(d.error());
             n.data = std::move(*d);
             return std::nullopt;
         }},
        {"parentId", "", false, [&](const Json& v) { return read_opt_text(v, n.parent_id); }},
        {"style", "", false,
         [&](const Json& v) -> platform::json::Outcome {
             // Null means no style at all, whereas {} gives a style that is set but has neither
             // width nor height.
             if (v.is_null()) {
                 n.style.reset();
                 return std::nullopt;
             }
             auto s = read_style(v);
             if (!s) return std::move(s.error());
             n.style = *s;
             return std::nullopt;
         }},
    }};
    if (auto failure = read_record(value, "FlowNode", fields)) {
        return std::unexpected(std::move(*failure));
    }
    return n;
}

}  // namespace kestrova::agents
