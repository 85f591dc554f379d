#include "desktop/composer/forwarder.h"

namespace kestrova_desktop_lib::composer {

void ChannelForwarder::on_event(
    const kestrova_agents::callbacks::callback_events::CallbackEvent& event) {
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

}  // namespace kestrova_desktop_lib::composer
