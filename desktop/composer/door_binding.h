#pragma once

#include <optional>
#include <string>

namespace kestrova::desktop {

// The endpoint one model pick resolves to. The key is a secret: it goes only to the endpoint
// (and, in the relay lane, to the cloud that calls it for the user), never into a text or a log.
struct DoorBinding {
    std::string base_url;
    std::string api_key;
    std::string model_id;
    // Absent when the source gives none or an empty one; only carried, never interpreted here.
    std::optional<std::string> protocol;

    bool operator==(const DoorBinding&) const = default;
};

}  // namespace kestrova::desktop
