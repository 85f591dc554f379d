#pragma once

#include <cstddef>
#include <memory>

#include "core/events/broadcast.h"
#include "core/events/events.h"

// The folder is named for what it holds; the namespace keeps its settled name.
namespace kestrova::core {

using EventReceiver = BroadcastReceiver<KestrovaEvent>;

// Where the code index reports what it changed. Shared between threads through
// a std::shared_ptr; implementations must be safe to call concurrently.
class EventBus {
  public:
    virtual ~EventBus() = default;
    // Hands the event to the listeners; the result is the number of listeners
    // reached and nobody is required to read it.
    virtual std::size_t emit(KestrovaEvent event) = 0;
    // A new receiver that sees every event emitted after this call.
    virtual EventReceiver subscribe() = 0;
    // True when the bus discards everything.
    virtual bool is_noop() const = 0;
};

// The bus of every execution context in this program: drops all events.
class NoopBus final : public EventBus {
  public:
    std::size_t emit(KestrovaEvent event) override;
    // A receiver whose channel is already closed: the first receive reports the end.
    EventReceiver subscribe() override;
    bool is_noop() const override { return true; }
};

}  // namespace kestrova::core
