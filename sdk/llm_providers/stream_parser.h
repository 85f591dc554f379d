#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm_core/reasoning.h"
#include "llm_core/types.h"

namespace kestrova::sdk {

// Where the events of one streamed reply go. The provider wraps the channel's sender in it;
// tests and benchmarks collect or count. A send may block (back-pressure); a failed delivery is
// the sink's own business, the reply goes on.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void send(llm::StreamEvent event) = 0;
};

// A piece of reasoning or answer text; never empty.
struct Fragment {
    std::string text;
    llm::StreamType kind;
    bool operator==(const Fragment&) const = default;
};

// Splits text in which reasoning sits between <think> and </think>, where a tag may be cut
// anywhere between two deltas. Starts inside reasoning, so a model that leaves out the opening
// tag still has its reasoning recognised.
class ThinkTagParser {
  public:
    std::vector<Fragment> feed(std::string_view text);
    // The held-back text as one fragment of the current kind, or none.
    std::optional<Fragment> flush();
    bool inside() const { return inside_; }

  private:
    std::string buffer_;
    bool inside_ = true;
};

// The text members of one delta; a member of another JSON type is absent.
struct DeltaText {
    std::optional<std::string_view> content;
    std::optional<std::string_view> reasoning_content;
    std::optional<std::string_view> reasoning;
};

// Turns each streamed delta into reasoning and answer fragments, by the request's format.
class ReasoningParser {
  public:
    explicit ReasoningParser(llm::ReasoningFormat format) : format_(format) {}

    // `delta` may be null or any JSON value; members of the wrong type count as missing.
    std::vector<Fragment> process_delta(const nlohmann::json& delta);
    std::vector<Fragment> process_delta(const DeltaText& delta);
    std::optional<Fragment> flush();

  private:
    llm::ReasoningFormat format_;
    ThinkTagParser tags_;
};

// The block bookkeeping of one reply: which kind of delta block is open, if any.
class StreamLifecycle {
  public:
    // Opens a block of `kind`, closing a block of another kind first; nothing when already open.
    void ensure_started(EventSink& sink, llm::StreamType kind);
    // Closes the open block, then sends Done with the usage and the request's model.
    void finish(EventSink& sink, std::optional<llm::Usage> usage, std::string model);
    std::optional<llm::StreamType> open_kind() const { return open_; }

  private:
    std::optional<llm::StreamType> open_;
};

}  // namespace kestrova::sdk
