#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/llm_providers/stream_parser.h"

namespace kestrova::sdk {

// Collects streamed tool-call pieces by the model's call index and hands the whole calls out once
// the reply is complete. Arguments arrive in many small pieces and are joined in place.
//
// Some servers stream every parallel call at index 0, each call naming its own id. A piece that
// arrives at an index whose call already has an id, and that names a different id, therefore
// starts a new call (ordered after those seen so far) rather than being glued onto the old one.
class ToolCallAccumulator {
  public:
    // What one element of a delta's "tool_calls" array says; members of the wrong type are absent.
    struct Piece {
        std::uint64_t index = 0;  // "index" when a non-negative integer, else 0
        std::optional<std::string_view> id;
        std::optional<std::string_view> name;
        std::optional<std::string_view> arguments;
    };

    // What the elements of a delta's "tool_calls" array say; views into `tool_call_deltas`.
    static std::vector<Piece> pieces_of(const nlohmann::json& tool_call_deltas);

    // The most text one call's arguments may hold: a server that streams arguments without end
    // would otherwise be read until memory runs out.
    static constexpr std::size_t kMaxArguments = std::size_t{64} << 20;

    // One delta's "tool_calls" array. False when a call's arguments would go past
    // kMaxArguments: the piece that would is not kept, and the reply is to end.
    [[nodiscard]] bool accumulate(const nlohmann::json& tool_call_deltas) {
        return accumulate(pieces_of(tool_call_deltas));
    }
    [[nodiscard]] bool accumulate(std::span<const Piece> pieces);
    // Sends one ToolCall event per call, by index ascending; an empty id is sent as absent.
    void emit_all(EventSink& sink);
    bool empty() const { return calls_.empty(); }

  private:
    struct Partial {
        std::uint64_t index = 0;
        std::uint64_t generation =
            0;  // 0 for the first call at an index; later calls split off by id
        std::string id, name, arguments;
    };
    std::vector<Partial> calls_;
    std::map<std::uint64_t, std::size_t> current_;  // index -> position in calls_ of its open call
    std::uint64_t splits_ = 0;
};

}  // namespace kestrova::sdk
