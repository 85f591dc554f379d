// Plain records that travel between the flow layer, the agents, the pipelines
// and the UI: an agent's settings, one run's input, a node's output and the
// result of one agent run. All are ordinary copyable values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/types/id.h"
#include "llm_core/reasoning.h"

namespace kestrova::agents {

using Json = nlohmann::json;

// "none": all text the model streams is answer text.
std::string default_reasoning_format();
// "message": the tag of streamed answer text in LlmDelta events.
std::string default_delta_type();

// The delta types the composer offers for an agent's streamed answer text.
enum class DeltaType {
    Message,    // "message"
    Reasoning,  // "reasoning"
};

// "message" or "reasoning".
std::string_view to_word(DeltaType type);

// A settings word that flow documents may spell any way they like: a word this program knows is
// parsed once, when the document is read, into its enum value; any other word is kept exactly as
// written, because it travels on unchanged (as the tag of run events, or to a relayed turn) and
// the reader refuses no text.
template <class Enum>
class SettingWord {
  public:
    explicit SettingWord(Enum known) : value_(known) {}

    // Each known word exactly (letter case counts); anything else is kept as an unknown word.
    static SettingWord parse(std::string_view word);

    // The enum value when the word is a known one.
    std::optional<Enum> known() const {
        if (const Enum* e = std::get_if<Enum>(&value_)) return *e;
        return std::nullopt;
    }
    // The word as it was read.
    std::string word() const {
        if (const Enum* e = std::get_if<Enum>(&value_)) return std::string(to_word(*e));
        return std::get<std::string>(value_);
    }

    bool operator==(const SettingWord&) const = default;

  private:
    explicit SettingWord(std::string unknown) : value_(std::move(unknown)) {}

    std::variant<Enum, std::string> value_;
};

// Locally an unknown reasoning-format word means `ReasoningFormat::None`; a relayed turn passes the
// word on as written.
using ReasoningFormatSetting = SettingWord<llm::ReasoningFormat>;
// Text deltas are tagged with `word()`, known or not.
using DeltaTypeSetting = SettingWord<DeltaType>;

template <>
ReasoningFormatSetting ReasoningFormatSetting::parse(std::string_view word);
template <>
DeltaTypeSetting DeltaTypeSetting::parse(std::string_view word);

// The format a local model call uses: the known word's format, else none.
llm::ReasoningFormat local_format(const ReasoningFormatSetting& setting);

// One picture reference: an address or a data URI, with an optional detail
// level passed to the model unchecked.
struct ImageRef {
    std::string url;
    std::optional<std::string> detail;

    bool operator==(const ImageRef&) const = default;
};

// One executed tool call of a run.
struct ToolResultEntry {
    std::string tool_id;    // id of the tool call that produced it
    std::string tool_name;  // name of the called tool
    std::string output;     // the tool's text, or its error text
    bool success = false;

    bool operator==(const ToolResultEntry&) const = default;
};

// A tool reference inside agent settings. A present JSON null config stays a
// null value; only a missing "config" key leaves it absent.
struct ToolEntry {
    std::string id;
    std::optional<Json> config;

    bool operator==(const ToolEntry&) const = default;

    // The id of every entry, in order.
    static std::vector<std::string> ids(const std::vector<ToolEntry>& entries);

    // A string gives an id without config; an object needs a string "id" and
    // keeps a present "config" as given. Errors are the reader's fixed texts.
    [[nodiscard]] static std::expected<ToolEntry, std::string> from_json(const Json& value);
    static std::expected<std::vector<ToolEntry>, std::string> list_from_json(const Json& value);
};

struct AgentConfig {
    AgentId id;  // a fresh UUID v4 unless the flow layer sets the node's id
    std::string name;
    std::string description;
    std::string system_prompt;
    std::optional<std::string> model;  // unified "provider:model" reference
    std::string provider;
    std::string model_id;
    std::vector<ToolEntry> tools;
    ReasoningFormatSetting reasoning_format =
        ReasoningFormatSetting::parse(default_reasoning_format());
    DeltaTypeSetting delta_type = DeltaTypeSetting::parse(default_delta_type());
    std::optional<float> temperature;
    std::uint32_t max_steps = 50;
    bool can_stop_feedback = false;

    // Every call draws a new random id; everything else takes its default.
    AgentConfig();
};

struct AgentInput {
    std::string text;
    std::vector<ImageRef> images;
    // A block put on the input by a memory-wearing agent; placed into the
    // messages sent to the model, never stored in the conversation.
    std::optional<std::string> memory_block;

    bool operator==(const AgentInput&) const = default;

    // The content of the user message that starts a run: the text as a JSON
    // string, or a list of parts when there are pictures.
    Json to_content() const;
};

struct AgentPayload {
    std::string text;
    std::vector<ToolResultEntry> tool_results;
    std::vector<ImageRef> images;

    bool operator==(const AgentPayload&) const = default;

    // The text stored in the conversation for a finished run: the trimmed text,
    // or, when it is blank, the successful non-blank tool outputs joined by a
    // blank line.
    std::string get_content() const;
};

struct AgentResult {
    std::string content;  // a copy of payload.text
    AgentPayload payload;
    bool is_stop = false;  // asks an enclosing feedback loop to stop

    bool operator==(const AgentResult&) const = default;
};

// JSON forms carried by the run events. Objects keep sorted keys; empty lists
// and absent details are left out.
Json to_json(const ImageRef& image);
Json to_json(const ToolResultEntry& entry);
Json to_json(const AgentPayload& payload);

}  // namespace kestrova::agents
