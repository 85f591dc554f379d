/*
 * Serialising and sending are guarded separately, so a throw from either loses one event and never
 * reaches the emitting run.
 */
#include "desktop/composer/forwarder.h"

namespace kestrova::desktop {

void ChannelForwarder::on_event(const agents::CallbackEvent& event) {
    nlohmann::json message;
    try {
        message = event.to_json();
    } catch (...) {
        return;
    }
    try {
        (void)channel_.send(message);
    } catch (...) {
    }
}

}  // namespace kestrova::desktop
