#include "core/events/bus.h"

namespace kestrova_core::core::bus {

std::size_t NoopBus::emit(events::KestrovaEvent /*event*/) {
    return 0;
}

EventReceiver NoopBus::subscribe() {
    // The only sender dies at the end of this scope, so the receiver is closed.
    BroadcastSender<events::KestrovaEvent> sender(1);
    return sender.subscribe();
}

}  // namespace kestrova_core::core::bus
