/*
 * Stores pictures, makes their smaller copies and runs filters on them. One lock guards the handle
 * map together with the eviction queue; each picture has its own lock for its proxies, so a slow
 * downscale doesn't block lookups. A caller looks a picture up by handle, gets shared ownership,
 * and passes it to the filter step, which takes no session lock. Release and eviction drop just
 * the sessions' own reference.
 */
#include "desktop/pixels/sessions.h"

#include <algorithm>

#include "pixels/filter.h"

namespace kestrova::desktop {

std::shared_ptr<const pixels::Image> Held::proxy(std::uint32_t edge) const {
    std::lock_guard lock(proxies_mu_);
    // Indexing creates an empty slot for a new edge; a null slot means the copy is still to be
    // made.
    auto& slot = proxies_[edge];
    if (!slot) slot = std::make_shared<const pixels::Image>(image_->downscaled(edge));
    return slot;
}

std::vector<std::uint32_t> Held::proxy_edges() const {
    std::lock_guard lock(proxies_mu_);
    std::vector<std::uint32_t> out;
    for (const auto& [edge, proxy] : proxies_) out.push_back(edge);
    return out;
}

std::uint64_t PixelSessions::hold(pixels::Image image) {
    // The handle is taken before the lock: when holds race, eviction follows the lock's order.
    const std::uint64_t handle = next_.fetch_add(1);
    auto held = std::make_shared<const Held>(std::move(image));
    std::vector<std::shared_ptr<const Held>> evicted;
    {
        std::lock_guard lock(mu_);
        while (order_.size() >= kMaxHeld) {
            auto it = pictures_.find(order_.front());
            order_.pop_front();
            if (it == pictures_.end()) continue;
            evicted.push_back(std::move(it->second));
            pictures_.erase(it);
        }
        pictures_.emplace(handle, std::move(held));
        order_.push_back(handle);
    }
    // The evicted pictures' memory goes back here, outside the lock (unless a running filter
    // still holds one).
    return handle;
}

std::shared_ptr<const Held> PixelSessions::get(std::uint64_t handle) const {
    std::lock_guard lock(mu_);
    auto it = pictures_.find(handle);
    return it == pictures_.end() ? nullptr : it->second;
}

bool PixelSessions::release(std::uint64_t handle) {
    // Declared before the lock so that it is destroyed after it: the picture's memory is freed
    // with the mutex already unlocked.
    std::shared_ptr<const Held> gone;
    std::lock_guard lock(mu_);
    // The queue must lose the handle too, or it would still count towards kMaxHeld and cause an
    // early eviction.
    std::erase(order_, handle);
    auto it = pictures_.find(handle);
    if (it == pictures_.end()) return false;
    gone = std::move(it->second);
    pictures_.erase(it);
    return true;
}

std::vector<std::uint64_t> PixelSessions::handles() const {
    std::lock_guard lock(mu_);
    return {order_.begin(), order_.end()};
}

std::expected<std::vector<std::uint8_t>, std::string> filter_frame(
    const Held& held, std::string_view filter, const std::map<std::string, double>& params,
    const pixels::Rect& area, std::optional<std::uint32_t> proxy_edge) {
    const pixels::Image& picture = held.image();
    const std::uint32_t longer = std::max(picture.width, picture.height);
    // Owns the proxy until the function returns, since target is a bare pointer into it.
    std::shared_ptr<const pixels::Image> proxy;
    const pixels::Image* target = &picture;
    pixels::Rect mapped = area;
    double scale = 1.0;
    if (proxy_edge && *proxy_edge != 0) {
        if (*proxy_edge < longer) {
            proxy = held.proxy(*proxy_edge);
            target = proxy.get();
            scale = double(proxy->width) / double(picture.width);
        } else {
            scale = double(picture.width) / double(picture.width);
        }
        // Runs at scale 1.0 as well, for its clamping: 1, 0, 4, 2 in a 4 × 2 picture becomes 1, 0,
        // 3, 2.
        auto scaled = area.scaled(target->width, target->height, scale);
        if (!scaled) return std::unexpected(std::string("the area is outside the picture"));
        mapped = *scaled;
    }
    auto filtered = pixels::run_at(filter, *target, mapped, params, scale);
    if (!filtered) return std::unexpected(filtered.error().message());
    return std::move(*filtered).into_frame();
}

}  // namespace kestrova::desktop
