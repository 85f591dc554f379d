#include "core/events/bus.h"

namespace kestrova::core {

std::size_t NoopBus::emit(KestrovaEvent /*event*/) {
    return 0;
}

EventReceiver NoopBus::subscribe() {
    // The only sender dies at the end of this scope, so the receiver is closed.
    BroadcastSender<KestrovaEvent> sender(1);
    return sender.subscribe();
}

}  // namespace kestrova::core
