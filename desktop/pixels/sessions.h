#pragma once

// The pictures the image editor hands over, kept under small numeric handles with their
// downscaled proxies, and the filter run on a held picture or one of its proxies. At most three
// pictures are held; a fourth evicts the one held longest ago.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pixels/image.h"

namespace kestrova::desktop {

// One held picture. Shared by reference count, so a command that looked it up keeps it alive
// for the length of its work even when it is released or evicted meanwhile.
class Held {
  public:
    explicit Held(pixels::Image image)
        : image_(std::make_shared<const pixels::Image>(std::move(image))) {}

    const pixels::Image& image() const { return *image_; }

    // The copy whose longer side is `edge`, made on first demand while the proxies are locked,
    // so two requests for the same edge wait for one another and it is made once.
    std::shared_ptr<const pixels::Image> proxy(std::uint32_t edge) const;

    // The edges of the proxies made so far, smallest first.
    std::vector<std::uint32_t> proxy_edges() const;

  private:
    std::shared_ptr<const pixels::Image> image_;
    mutable std::mutex proxies_mu_;
    mutable std::map<std::uint32_t, std::shared_ptr<const pixels::Image>> proxies_;
};

inline constexpr std::size_t kMaxHeld = 3;

class PixelSessions {
  public:
    // Takes the next handle, evicts the oldest pictures while three are held, keeps this one.
    std::uint64_t hold(pixels::Image image);
    // The picture under the handle; looking it up does not change its place in the eviction order.
    std::shared_ptr<const Held> get(std::uint64_t handle) const;
    // Forgets the picture; whether it was held.
    bool release(std::uint64_t handle);
    // The handles held, oldest first.
    std::vector<std::uint64_t> handles() const;

  private:
    std::atomic<std::uint64_t> next_{1};
    mutable std::mutex mu_;
    std::map<std::uint64_t, std::shared_ptr<const Held>> pictures_;
    std::deque<std::uint64_t> order_;
};

// One filter run on the held picture, or on its proxy with the longer side `proxy_edge` when that
// is smaller than the picture; the whole filtered picture as a frame, or the failure's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> filter_frame(
    const Held& held, std::string_view filter, const std::map<std::string, double>& params,
    const pixels::Rect& area, std::optional<std::uint32_t> proxy_edge);

}  // namespace kestrova::desktop
