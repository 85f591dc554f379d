// A listener for tests: keeps every event it receives, in arrival order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agents/callbacks/callback_trait.h"

namespace kestrova::testing {

class RecordingCallback : public agents::Callback {
  public:
    void on_event(const agents::CallbackEvent& event) override {
        std::lock_guard lock(mu_);
        events_.push_back(event);
    }

    std::vector<agents::CallbackEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return events_.size();
    }

    // The "type" of every event, in order.
    std::vector<std::string> types() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        out.reserve(events_.size());
        for (const auto& event : events_) out.emplace_back(event.type_name());
        return out;
    }

    // The events of one node, as JSON, in order.
    std::vector<nlohmann::json> json_of(const std::string& node_id) const {
        std::lock_guard lock(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& event : events_) {
            if (event.node_id().str() == node_id) out.push_back(event.to_json());
        }
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<agents::CallbackEvent> events_;
};

}  // namespace kestrova::testing
