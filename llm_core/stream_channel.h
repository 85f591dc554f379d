#pragma once

#include <cstddef>
#include <utility>

#include "llm_core/types.h"
#include "platform/rt.h"

namespace kestrova::llm {

using StreamSender = platform::rt::Sender<StreamEvent>;
using StreamReceiver = platform::rt::Receiver<StreamEvent>;

// A bounded single-consumer channel of stream events holding at most `capacity` undelivered
// events (at least 1; agents use 64). A send waits while the channel is full, so a producer that
// is faster than its consumer stops reading the network instead of growing memory; a send after
// the receiver is gone returns false. The receiver sees the end once every sender is dropped.
inline std::pair<StreamSender, StreamReceiver> stream_channel(std::size_t capacity) {
    return platform::rt::bounded_channel<StreamEvent>(capacity < 1 ? 1 : capacity);
}

}  // namespace kestrova::llm
