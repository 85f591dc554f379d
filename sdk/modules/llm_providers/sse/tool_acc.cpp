/*
 * Joins the pieces of streamed tool calls into whole calls and sends them together at the end.
 * Calls are stored in the order they began, and a map from stream index to position tells which
 * call is still growing at that index. Sending sorts the calls and leaves the accumulator empty
 * for reuse.
 */
#include "sdk/modules/llm_providers/sse/tool_acc.h"

#include <algorithm>

namespace kestrova_sdk::modules::llm_providers::sse::tool_acc {

using kestrova_llm_core::types::StreamEvent;

void ToolCallAccumulator::accumulate(const nlohmann::json& tool_call_deltas) {
  if (!tool_call_deltas.is_array()) return;
  for (const nlohmann::json& element : tool_call_deltas) {
    // A missing, negative or non-integer index leaves 0, so such a piece joins the call at index
    // 0.
    std::uint64_t index = 0;
    const nlohmann::json* id = nullptr;
    const nlohmann::json* function = nullptr;
    if (element.is_object()) {
      if (auto it = element.find("index"); it != element.end() && it->is_number_unsigned()) {
        index = it->get<std::uint64_t>();
      } else if (it != element.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        index = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
      if (auto it = element.find("id"); it != element.end() && it->is_string()) id = &*it;
      if (auto it = element.find("function"); it != element.end() && it->is_object()) function = &*it;
    }
    const std::string* new_id = id ? &id->get_ref<const std::string&>() : nullptr;

    auto slot = current_.find(index);
    bool starts_new = slot == current_.end();
    // Only a different non-empty id splits an index: after id "a" at index 0, a piece with id "b"
    // there begins a second call, while one with no id or an empty id continues "a". A call that
    // has no id yet takes the new one instead of splitting.
    if (!starts_new && new_id && !new_id->empty()) {
      const std::string& held = calls_[slot->second].id;
      if (!held.empty() && held != *new_id) starts_new = true;
    }
    if (starts_new) {
      Partial p;
      p.index = index;
      // The first call at an index gets generation 0, and splits get 1, 2 and so on across all
      // indexes. Calls begun at index 1, then 0, then split at 0 are therefore sent as 0, 1,
      // split.
      p.generation = slot == current_.end() ? 0 : ++splits_;
      calls_.push_back(std::move(p));
      current_[index] = calls_.size() - 1;
    }
    Partial& call = calls_[current_[index]];
    // An empty id never wipes out one already known.
    if (new_id && !new_id->empty()) call.id = *new_id;
    if (function) {
      if (auto it = function->find("name"); it != function->end() && it->is_string()) {
        // Name and arguments are appended, not replaced: argument pieces {"a" and :1} become
        // {"a":1}.
        call.name += it->get_ref<const std::string&>();
      }
      if (auto it = function->find("arguments"); it != function->end() && it->is_string()) {
        call.arguments += it->get_ref<const std::string&>();
      }
    }
  }
}

void ToolCallAccumulator::emit_all(stream_parser::EventSink& sink) {
  // The calls are moved out and the state reset before anything is sent, so a second emit_all
  // without new pieces sends nothing.
  std::vector<Partial> calls = std::move(calls_);
  calls_.clear();
  current_.clear();
  splits_ = 0;
  // First calls in index order, then the calls that split off later, in the order they began.
  std::stable_sort(calls.begin(), calls.end(), [](const Partial& a, const Partial& b) {
    if (a.generation != b.generation) return a.generation < b.generation;
    return a.index < b.index;
  });
  for (Partial& c : calls) {
    std::optional<std::string> id;
    // A call that never received an id is sent with no id, not with an empty one.
    if (!c.id.empty()) id = std::move(c.id);
    sink.send(StreamEvent::ToolCall{std::move(c.name), std::move(c.arguments), std::move(id)});
  }
}

}  // namespace kestrova_sdk::modules::llm_providers::sse::tool_acc
