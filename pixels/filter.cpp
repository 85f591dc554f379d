/*
 * Holds the filter catalogue and carries a request from the UI through to a finished picture.
 * `run_at` looks the filter up, turns the control values into parameters, checks the area and only
 * then copies the source for the filter to rewrite. Each failure returns early, so the order of
 * these steps decides which error a request with several faults reports.
 */
#include "pixels/filter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pixels/add_noise.h"
#include "pixels/emboss.h"
#include "pixels/gaussian_blur.h"
#include "pixels/lens_blur.h"
#include "pixels/mosaic.h"
#include "pixels/motion_blur.h"
#include "pixels/twirl.h"
#include "pixels/unsharp_mask.h"
#include "platform/result.h"

namespace kestrova::pixels {

double Params::get(std::string_view key) const {
    for (const auto& [k, v] : values_) {
        if (k == key) return v;
    }
    // A string_view need not end in a zero byte, so the length is passed along.
    std::fprintf(stderr, "'%.*s' is not a control this filter declared\n", int(key.size()),
                 key.data());
    std::abort();
}

std::expected<Params, PixelsError> FilterSpec::resolve_at(
    const std::map<std::string, double>& values, double scale) const {
    // A scale that is zero, negative or not finite counts as 1.
    if (!std::isfinite(scale) || !(scale > 0.0)) scale = 1.0;
    // All keys are checked before a value is resolved. The map is sorted, so the first unknown key
    // in that order is reported.
    for (const auto& [key, value] : values) {
        bool known = false;
        for (const auto& c : controls) known = known || c.key == key;
        if (!known) {
            std::string keys;
            for (const auto& c : controls) {
                if (!keys.empty()) keys += ", ";
                keys += c.key;
            }
            return std::unexpected(
                PixelsError{UnknownControl{std::string(label), key, std::move(keys)}});
        }
    }
    Params params;
    for (const auto& c : controls) {
        double v = c.default_value;
        auto it = values.find(std::string(c.key));
        if (it != values.end() && std::isfinite(it->second)) {
            // Clamping comes before scaling, because the range is meant for the full-size picture:
            // a radius of 400 at scale 0.25 becomes 250, then 62.5. The scaled value may fall
            // below the minimum.
            v = std::min(std::max(it->second, c.min), c.max);
        }
        if (c.scales_with_picture) v *= scale;
        params.push(c.key, v);
    }
    return params;
}

std::span<const Filter* const> catalogue() {
    // Built once, on the first call, and kept until the program ends, so the pointers handed out
    // stay valid.
    static const GaussianBlur gaussian;
    static const LensBlur lens;
    static const MotionBlur motion;
    static const Twirl twirl;
    static const AddNoise noise;
    static const Mosaic mosaic;
    static const UnsharpMask unsharp;
    static const Emboss emboss;
    static const Filter* const all[] = {&gaussian, &lens,   &motion,  &twirl,
                                        &noise,    &mosaic, &unsharp, &emboss};
    return all;
}

const Filter* find(std::string_view id) {
    for (const Filter* f : catalogue()) {
        if (f->spec().id == id) return f;
    }
    return nullptr;
}

std::expected<Image, PixelsError> run_at(std::string_view id, const Image& source, const Rect& area,
                                         const std::map<std::string, double>& values,
                                         double scale) {
    const Filter* f = find(id);
    if (f == nullptr) return std::unexpected(PixelsError{UnknownFilter{std::string(id)}});
    auto params = f->spec().resolve_at(values, scale);
    KESTROVA_FORWARD_ERROR(params);
    // Sums in 64 bits: x + w must not wrap past the width.
    if (area.w == 0 || area.h == 0 || std::uint64_t(area.x) + area.w > source.width ||
        std::uint64_t(area.y) + area.h > source.height) {
        return std::unexpected(PixelsError{AreaOutside{area, source.width, source.height}});
    }
    // Copied after the checks, so a refused request costs no copy.
    Image target = source.clone();
    f->run(source, target, area, *params);
    return target;
}

}  // namespace kestrova::pixels
