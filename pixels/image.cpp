/*
 * Builds pictures from raw bytes, turns them into frames or smaller proxies, maps areas between
 * scales and words the engine's errors. from_vec compares the byte count with the sides before it
 * constructs an Image, and the pixel arithmetic elsewhere relies on that match. downscaled hands
 * its output rows to for_each: the items share the source for reading, and each writes its own
 * row. Sizes computed in double pass through saturate_u32 on their way back to integers.
 */
#include "pixels/image.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pixels/parallel.h"
#include "pixels/sample.h"

namespace kestrova::pixels {

namespace {

// Saturating conversion of a double to u32: below 0 or not a number gives 0.
std::uint32_t saturate_u32(double v) {
    // The negated test also catches NaN, which v <= 0.0 would let through. Converting NaN or an
    // out-of-range double to an integer is undefined, so both ends are handled before the cast.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string to_decimal(unsigned __int128 value) {
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    // Digits come out lowest first, so the buffer is filled from its end. The loop runs at least
    // once, giving "0" for 0; the largest value has 39 digits and fits in 48.
    do {
        *--p = char('0' + int(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, end);
}

std::string Rect::debug() const {
    return fmt::format("Rect {{ x: {}, y: {}, w: {}, h: {} }}", x, y, w, h);
}

std::optional<Rect> Rect::scaled(std::uint32_t width, std::uint32_t height, double s) const {
    if (width == 0 || height == 0) return std::nullopt;
    std::uint32_t x0 = saturate_u32(std::floor(double(x) * s));
    std::uint32_t y0 = saturate_u32(std::floor(double(y) * s));
    // Starts round down and ends round up, so partly touched pixels count: x 10, w 5 at 0.5 gives
    // 5 to ceil(7.5) = 8. Adding in double keeps x + w from wrapping in 32 bits.
    std::uint32_t x1 =
        saturate_u32(std::min(std::ceil((double(x) + double(w)) * s), double(width)));
    std::uint32_t y1 =
        saturate_u32(std::min(std::ceil((double(y) + double(h)) * s), double(height)));
    // The start is clamped first, so that x0 + 1 cannot pass the width: an area starting at 5000
    // in a width of 1000 becomes column 999, one pixel wide.
    x0 = std::min(x0, width - 1);
    y0 = std::min(y0, height - 1);
    x1 = std::max(x1, x0 + 1);
    y1 = std::max(y1, y0 + 1);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::string PixelsError::message() const {
    struct Visit {
        std::string operator()(const UnknownFilter& e) const {
            return fmt::format("there is no filter called '{}'", e.id);
        }
        std::string operator()(const UnknownControl& e) const {
            return fmt::format("'{}' is not a control of {}, which takes {}", e.key, e.label,
                               e.keys);
        }
        std::string operator()(const SizeMismatch& e) const {
            return fmt::format("{}\u00d7{} RGBA is {} bytes, not {}", e.width, e.height,
                               to_decimal(e.expected), e.actual);
        }
        std::string operator()(const EmptyImage&) const {
            return "an image needs a width and a height above 0";
        }
        std::string operator()(const AreaOutside& e) const {
            return fmt::format("the area {} is not inside a {}\u00d7{} image", e.area.debug(),
                               e.width, e.height);
        }
    };
    return std::visit(Visit{}, kind);
}

std::expected<Image, PixelsError> Image::from_vec(std::uint32_t width, std::uint32_t height,
                                                  std::vector<std::uint8_t>&& data) {
    // Moving first empties the caller's vector even when the picture is then refused.
    std::vector<std::uint8_t> bytes = std::move(data);
    if (width == 0 || height == 0) return std::unexpected(PixelsError{EmptyImage{}});
    // In 128 bits: 4 × 2³¹ × 2³¹ wraps to 0 in 64, which would let an empty body through.
    unsigned __int128 expected = (unsigned __int128)width * height * 4;
    if (expected != bytes.size()) {
        return std::unexpected(PixelsError{SizeMismatch{expected, bytes.size(), width, height}});
    }
    return Image(std::move(bytes), width, height);
}

std::vector<std::uint8_t> Image::into_frame() && {
    std::vector<std::uint8_t> frame(8 + data.size());
    for (int k = 0; k < 4; ++k) {
        frame[k] = std::uint8_t(width >> (8 * k));
        frame[4 + k] = std::uint8_t(height >> (8 * k));
    }
    // An empty vector may return a null pointer, which memcpy must not get even for zero bytes.
    if (!data.empty()) std::memcpy(frame.data() + 8, data.data(), data.size());
    data = {};
    return frame;
}

Image Image::downscaled(std::uint32_t edge) const {
    std::uint32_t longer = std::max(width, height);
    if (edge >= longer || double(edge) / double(longer) >= 1.0) return clone();
    double f = double(edge) / double(longer);
    std::uint32_t w2 = std::max<std::uint32_t>(saturate_u32(std::round(double(width) * f)), 1);
    std::uint32_t h2 = std::max<std::uint32_t>(saturate_u32(std::round(double(height) * f)), 1);
    std::vector<std::uint8_t> out(std::size_t(w2) * h2 * 4);
    // Widened so that j * H cannot wrap. Each box ends where the next begins: 5 rows into 2 gives
    // 0..2 and 2..5.
    const std::uint64_t W = width, H = height;
    for_each(h2, [&](std::size_t j) {
        std::uint64_t r0 = j * H / h2;
        std::uint64_t r1 = std::min(H, std::max((j + 1) * H / h2, r0 + 1));
        std::uint8_t* o = out.data() + j * w2 * 4;
        for (std::uint64_t i = 0; i < w2; ++i, o += 4) {
            std::uint64_t c0 = i * W / w2;
            std::uint64_t c1 = std::min(W, std::max((i + 1) * W / w2, c0 + 1));
            box_mean(*this, std::uint32_t(c0), std::uint32_t(c1), std::uint32_t(r0),
                     std::uint32_t(r1), o);
        }
    });
    return Image(std::move(out), w2, h2);
}

std::span<std::uint8_t> ColumnBlockMut::row(std::uint32_t y) const {
    if (y < y0_ || y >= y1_) {
        std::fprintf(stderr, "row %u is not in the block's rows %u..%u\n", y, y0_, y1_);
        std::abort();
    }
    // y counts from the top of the picture, not of the block, and the stride is the picture's full
    // width.
    return {data_ + (std::size_t(y) * width_ + x0_) * 4, std::size_t(x1_ - x0_) * 4};
}

}  // namespace kestrova::pixels
