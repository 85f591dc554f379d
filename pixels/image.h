#pragma once

// The picture model of the filter engine: one straight-alpha RGBA picture, an area of it, the
// frame in which a picture travels back to the UI, downscaled proxies for previews, the
// engine's error, and the three views through which filters split their writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestrova::pixels {

struct Rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;

    // The area of the full-size picture mapped onto a version scaled by `scale` whose size is
    // width × height; always at least one pixel and inside those bounds. None only when a
    // bound is 0.
    std::optional<Rect> scaled(std::uint32_t width, std::uint32_t height, double scale) const;

    // "Rect { x: 3, y: 4, w: 10, h: 20 }"
    std::string debug() const;

    friend bool operator==(const Rect&, const Rect&) = default;
};

struct UnknownFilter {
    std::string id;
};
struct UnknownControl {
    std::string label;
    std::string key;
    std::string keys;
};
struct SizeMismatch {
    // Exact, even where width × height × 4 does not fit in 64 bits.
    unsigned __int128 expected;
    std::size_t actual;
    std::uint32_t width;
    std::uint32_t height;
};
struct EmptyImage {};
struct AreaOutside {
    Rect area;
    std::uint32_t width;
    std::uint32_t height;
};

struct PixelsError {
    std::variant<UnknownFilter, UnknownControl, SizeMismatch, EmptyImage, AreaOutside> kind;

    std::string message() const;
};

// The decimal digits of an unsigned 128-bit number.
std::string to_decimal(unsigned __int128 value);

// One whole row of the target, all its pixels.
struct RowMut {
    std::uint32_t y;
    std::span<std::uint8_t> pixels;
};

// Up to 32 whole rows starting at row y.
struct BandMut {
    std::uint32_t y;
    std::uint32_t rows;
    std::uint32_t width;
    std::uint8_t* base;

    std::span<std::uint8_t> row(std::uint32_t j) const {
        return {base + std::size_t(j) * width * 4, std::size_t(width) * 4};
    }
};

// Up to 16 neighbouring columns [x0, x1) over the rows [y0, y1) of an area.
class ColumnBlockMut {
  public:
    ColumnBlockMut(std::uint8_t* data, std::uint32_t width, std::uint32_t x0, std::uint32_t x1,
                   std::uint32_t y0, std::uint32_t y1)
        : data_(data), width_(width), x0_(x0), x1_(x1), y0_(y0), y1_(y1) {}

    std::uint32_t first_column() const { return x0_; }
    std::uint32_t end_column() const { return x1_; }
    std::uint32_t first_row() const { return y0_; }
    std::uint32_t end_row() const { return y1_; }

    // The block's pixels in picture row y; a row outside the block aborts.
    std::span<std::uint8_t> row(std::uint32_t y) const;

  private:
    std::uint8_t* data_;
    std::uint32_t width_;
    std::uint32_t x0_, x1_, y0_, y1_;
};

inline constexpr std::uint32_t kBandRows = 32;
inline constexpr std::uint32_t kBlockColumns = 16;

class BandsMut;
class ColumnBlocksMut;

class Image {
  public:
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    // Checks the sides first (EmptyImage), then width × height × 4 against the bytes.
    [[nodiscard]] static std::expected<Image, PixelsError> from_vec(
        std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>&& data);

    // The picture as 8 + 4wh bytes: width and height little-endian, then the pixels.
    std::vector<std::uint8_t> into_frame() &&;

    // A proxy whose longer side is `edge`, or a plain copy when edge is not below it.
    Image downscaled(std::uint32_t edge) const;

    // A deep copy; copies are always explicit.
    Image clone() const { return Image(data, width, height); }

    Image(Image&&) noexcept = default;
    Image& operator=(Image&&) noexcept = default;

    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
        return data.data() + (std::size_t(y) * width + x) * 4;
    }
    std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) {
        return data.data() + (std::size_t(y) * width + x) * 4;
    }

    // The parallel views of an area (below): each item is one disjoint piece of this picture.
    BandsMut bands_mut(const Rect& area);
    ColumnBlocksMut column_blocks_mut(const Rect& area);

  private:
    Image(std::vector<std::uint8_t> d, std::uint32_t w, std::uint32_t h)
        : data(std::move(d)), width(w), height(h) {}
    Image(const Image&) = default;
};

// The rows y to y + h − 1 of an area, each a whole row; one item per row.
class RowsMut {
  public:
    RowsMut(Image& image, const Rect& area) : image_(&image), area_(area) {}
    std::size_t size() const { return area_.h; }
    RowMut operator[](std::size_t i) const {
        std::uint32_t y = area_.y + std::uint32_t(i);
        return {y, {image_->pixel(0, y), std::size_t(image_->width) * 4}};
    }

  private:
    Image* image_;
    Rect area_;
};

// The same rows in bands of 32 whole rows, the last band shorter; one item per band.
class BandsMut {
  public:
    BandsMut(Image& image, const Rect& area) : image_(&image), area_(area) {}
    std::size_t size() const { return (std::size_t(area_.h) + kBandRows - 1) / kBandRows; }
    BandMut operator[](std::size_t i) const {
        std::uint32_t y = area_.y + std::uint32_t(i) * kBandRows;
        std::uint32_t rows = std::min<std::uint32_t>(kBandRows, area_.y + area_.h - y);
        return {y, rows, image_->width, image_->pixel(0, y)};
    }

  private:
    Image* image_;
    Rect area_;
};

// The area's columns in blocks of 16 starting at x, the last narrower; one item per block.
class ColumnBlocksMut {
  public:
    ColumnBlocksMut(Image& image, const Rect& area) : image_(&image), area_(area) {}
    std::size_t size() const { return (std::size_t(area_.w) + kBlockColumns - 1) / kBlockColumns; }
    ColumnBlockMut operator[](std::size_t i) const {
        std::uint32_t x0 = area_.x + std::uint32_t(i) * kBlockColumns;
        std::uint32_t x1 = std::min<std::uint32_t>(x0 + kBlockColumns, area_.x + area_.w);
        return {image_->data.data(), image_->width, x0, x1, area_.y, area_.y + area_.h};
    }

  private:
    Image* image_;
    Rect area_;
};

inline BandsMut Image::bands_mut(const Rect& area) {
    return {*this, area};
}
inline ColumnBlocksMut Image::column_blocks_mut(const Rect& area) {
    return {*this, area};
}
inline RowsMut rows_mut(Image& image, const Rect& area) {
    return {image, area};
}

}  // namespace kestrova::pixels
