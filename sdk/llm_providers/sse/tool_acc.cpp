/*
 * Joins the tool-call elements of streamed deltas into whole calls. pieces_of() reduces the JSON
 * to pieces that borrow its text, accumulate() copies each piece into the call open at its index,
 * and emit_all() sorts the calls, sends them and leaves the accumulator empty. `current_` holds
 * positions in `calls_`, not pointers, so the vector may reallocate while it grows, but its
 * elements must keep their places until they are sent.
 */
#include "sdk/llm_providers/sse/tool_acc.h"

#include <algorithm>

namespace kestrova::sdk {

std::vector<ToolCallAccumulator::Piece> ToolCallAccumulator::pieces_of(
    const nlohmann::json& tool_call_deltas) {
    std::vector<Piece> pieces;
    if (!tool_call_deltas.is_array()) return pieces;
    pieces.reserve(tool_call_deltas.size());
    auto string_of = [](const nlohmann::json& object,
                        const char* key) -> std::optional<std::string_view> {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    };
    for (const nlohmann::json& element : tool_call_deltas) {
        Piece piece;
        if (element.is_object()) {
            // A negative, fractional or string index leaves the default 0, so such a piece goes to
            // the call at index 0.
            if (auto it = element.find("index"); it != element.end() && it->is_number_unsigned()) {
                piece.index = it->get<std::uint64_t>();
            } else if (it != element.end() && it->is_number_integer() &&
                       it->get<std::int64_t>() >= 0) {
                piece.index = static_cast<std::uint64_t>(it->get<std::int64_t>());
            }
            piece.id = string_of(element, "id");
            if (auto f = element.find("function"); f != element.end() && f->is_object()) {
                piece.name = string_of(*f, "name");
                piece.arguments = string_of(*f, "arguments");
            }
        }
        // An element that is not an object still gives an empty piece, which opens a nameless call
        // at index 0 if none is open there.
        pieces.push_back(piece);
    }
    return pieces;
}

bool ToolCallAccumulator::accumulate(std::span<const Piece> pieces) {
    for (const Piece& piece : pieces) {
        const std::uint64_t index = piece.index;
        auto slot = current_.find(index);
        bool starts_new = slot == current_.end();
        // With "call_a" held at index 0, a piece naming "call_b" starts a new call, while a
        // repeated "call_a", an empty id or no id continues the old one.
        if (!starts_new && piece.id && !piece.id->empty()) {
            const std::string& held = calls_[slot->second].id;
            if (!held.empty() && held != *piece.id) starts_new = true;
        }
        if (starts_new) {
            Partial p;
            p.index = index;
            p.generation = slot == current_.end() ? 0 : ++splits_;
            calls_.push_back(std::move(p));
            // Later pieces without an id now extend the new call; the old one stays in `calls_`
            // but grows no more.
            current_[index] = calls_.size() - 1;
        }
        Partial& call = calls_[current_[index]];
        // An empty id never wipes out one already known.
        if (piece.id && !piece.id->empty()) call.id = *piece.id;
        if (piece.name) call.name += *piece.name;
        if (piece.arguments) {
            std::string& args = call.arguments;
            // The arguments held never exceed the cap, so this subtraction cannot wrap below zero.
            if (piece.arguments->size() > kMaxArguments - args.size()) return false;
            const std::size_t needed = args.size() + piece.arguments->size();
            // Grown by doubling as usual, but never reserved past the cap.
            if (needed > args.capacity()) {
                args.reserve(std::min(std::max(needed, args.capacity() * 2), kMaxArguments));
            }
            args += *piece.arguments;
        }
    }
    return true;
}

void ToolCallAccumulator::emit_all(EventSink& sink) {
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
        if (!c.id.empty()) id = std::move(c.id);
        sink.send(
            llm::StreamEvent::ToolCall{std::move(c.name), std::move(c.arguments), std::move(id)});
    }
}

}  // namespace kestrova::sdk
