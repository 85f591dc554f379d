#pragma once

// Pictures handed between the page and the desktop: PNG and JPEG decoding (libpng,
// libjpeg-turbo), the shrink that bounds every picture the page receives, and the encoders.
//
// Every picture's size is read from its header first; one above `kMaxPixels` is refused before
// any pixel memory is reserved, so a small file that claims a huge canvas cannot exhaust memory.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::desktop {

inline constexpr uint64_t kMaxPixels = 100'000'000;
// The most bytes a picture file handed over by the page may hold: a PNG at kMaxPixels fits even
// with 16 bits a channel and stored without compression (8 bytes a pixel, plus its row filters and
// chunk framing).
inline constexpr uint64_t kMaxPictureFile = uint64_t{1} << 30;
inline constexpr uint32_t kMaxSide = 1568;
inline constexpr uint64_t kMaxArea = 1'150'000;
inline constexpr int kJpegQuality = 85;

enum class Format { Png, Jpeg };

struct Header {
    Format format = Format::Png;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Decoded pixels, row after row without padding; `channels` is 3 (RGB) or 4 (RGBA).
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 4;
    std::vector<uint8_t> pixels;
};

// The format and size from the file's first bytes; nothing else is decoded. Fails for an
// unknown format, a damaged header, or a size above `kMaxPixels`.
[[nodiscard]] std::expected<Header, std::string> read_header(std::string_view bytes);

// The whole picture as RGB (channels 3) or RGBA (channels 4). Pictures without alpha get an
// opaque alpha; with channels 3 an alpha channel is dropped, not blended.
[[nodiscard]] std::expected<Image, std::string> decode(std::string_view bytes, uint32_t channels);

// The size a w×h picture is shrunk to: longest side at most kMaxSide and area at most
// kMaxArea, scaled by one factor computed in double precision and rounded down (each side at
// least 1). Pictures within both limits keep their size.
struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};
Size shrunk_size(uint32_t width, uint32_t height);

// Resizes with a triangle (linear) filter whose support widens with the reduction, so every
// source pixel contributes; the result is RGB. Rows are pushed in order; the source is never
// held whole, which lets a decoder feed it row by row.
class Shrinker {
  public:
    // `channels` of the rows pushed: 3 or 4 (alpha is ignored).
    Shrinker(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height,
             uint32_t channels);
    Shrinker(const Shrinker&) = delete;
    Shrinker& operator=(const Shrinker&) = delete;
    ~Shrinker();

    void push_row(const uint8_t* row);
    // The RGB result once every source row was pushed.
    std::vector<uint8_t> finish();

  private:
    struct Impl;
    Impl* impl_;
};

// RGB or RGBA pixels resized to dst_width × dst_height (RGB out).
std::vector<uint8_t> resize_rgb(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                uint32_t channels, uint32_t dst_width, uint32_t dst_height);

// JPEG at the given quality from RGB rows.
[[nodiscard]] std::expected<std::string, std::string> encode_jpeg(std::span<const uint8_t> rgb,
                                                                  uint32_t width, uint32_t height,
                                                                  int quality);
// PNG (8-bit RGBA, fast compression), as the clipboard offers it.
[[nodiscard]] std::expected<std::string, std::string> encode_png(std::span<const uint8_t> rgba,
                                                                 uint32_t width, uint32_t height);

// The reply for a picture, keys in this order: mimeType ("image/jpeg"), dataBase64, width,
// height, originalWidth, originalHeight.
using Payload = nlohmann::ordered_json;

// Shrinks an RGBA picture (exactly width × height × 4 bytes), drops alpha and encodes it as
// JPEG quality 85.
[[nodiscard]] std::expected<Payload, std::string> shrink_rgba(std::span<const uint8_t> rgba,
                                                              uint32_t width, uint32_t height);

// The same for a picture file's bytes, decoded row by row straight into the shrink. The reply
// equals decode + shrink_rgba; a failure to read the file is "could not read that image: {}".
[[nodiscard]] std::expected<Payload, std::string> shrink_image_bytes(std::string_view bytes);

// "could not read that image: {}" with the decoder's reason.
std::string unreadable(std::string_view reason);

}  // namespace kestrova::desktop
