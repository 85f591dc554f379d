/*
 * Turns PNG or JPEG bytes, or raw RGBA pixels, into a size-limited JPEG held as base64, and also
 * reads headers, decodes, resizes and encodes on their own. The decoders push rows into a
 * RowVisitor: Collect keeps the whole picture, while ShrinkRows feeds a Shrinker as the rows come,
 * so a large picture need not be held in full unless it is an interlaced PNG. The pixel budget is
 * checked before buffers are sized. libpng and libjpeg report errors by longjmp, which each codec
 * function turns into a returned text.
 */
#include "desktop/handoffs/picture.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/result.h"

namespace kestrova::desktop {
namespace {

// Receives a decoded picture: first its size (a failure text stops the decode), then its rows
// in order, each width × channels bytes.
class RowVisitor {
  public:
    virtual ~RowVisitor() = default;
    // Both calls are noexcept because the decoder holds a libpng or libjpeg object at that point,
    // which only its explicit destroy calls free. An exception would pass those by, so a failure
    // has to come back as text.
    virtual std::optional<std::string> begin(uint32_t width, uint32_t height) noexcept = 0;
    virtual void row(const uint8_t* pixels) noexcept = 0;
};

// The product is taken in 64 bits: 65536 × 65536 is 2^32, which would wrap to 0 in 32 bits and
// pass the limit.
std::optional<std::string> over_budget(uint32_t width, uint32_t height) {
    const uint64_t pixels = uint64_t{width} * height;
    if (width == 0 || height == 0) return "the picture has no pixels";
    if (pixels > kMaxPixels) {
        return fmt::format("the picture is {}\u00d7{} pixels, more than the {} megapixels allowed",
                           width, height, kMaxPixels / 1'000'000);
    }
    return std::nullopt;
}

// The length is tested before each memcmp, so input shorter than a signature is reported as
// unknown and not read past its end.
std::optional<Format> sniff(std::string_view bytes) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
        return Format::Png;
    }
    if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xFF\xD8\xFF", 3) == 0) {
        return Format::Jpeg;
    }
    return std::nullopt;
}

constexpr const char* kUnknownFormat = "the format is not PNG or JPEG";

// ---- PNG -----------------------------------------------------------------------------------

// libpng reports errors by longjmp; everything with a destructor lives outside the frames it
// jumps across (in this struct or the caller), and nothing throws between setjmp and the end.
struct PngRead {
    // A view of the caller's bytes, which must outlive the decode.
    std::string_view bytes;
    // The next byte to hand out; it stays at or below the size because png_source refuses a read
    // that would pass the end.
    size_t offset = 0;
    char message[256] = {};
};

// libpng requires that an error handler does not return. The message is copied into PngRead first,
// because that outlives the jump, and snprintf cuts it to the buffer with its final NUL.
void png_fail(png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngRead*>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", msg);
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_source(png_structp png, png_bytep out, png_size_t len) {
    auto* st = static_cast<PngRead*>(png_get_io_ptr(png));
    // Comparing with what is left, instead of adding len to the offset, cannot overflow.
    if (st->bytes.size() - st->offset < len) png_error(png, "the PNG data ends too early");
    std::memcpy(out, st->bytes.data() + st->offset, len);
    st->offset += len;
}

// Reads the PNG into `visitor`; `header_only` stops after the size. Returns the failure text.
// `full` receives the whole picture only for interlaced files, whose rows come in passes.
std::optional<std::string> png_decode(PngRead& st, uint32_t channels, bool header_only,
                                      RowVisitor* visitor, uint32_t* out_w, uint32_t* out_h,
                                      std::vector<uint8_t>& row, std::vector<uint8_t>& full,
                                      std::vector<png_bytep>& rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, &png_fail, &png_quiet);
    if (png == nullptr) return "out of memory";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return "out of memory";
    }
    // The libpng calls below land here when they fail, with the message already stored by
    // png_fail. The single exit frees both structs, so those calls need no checks of their own.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::string(st.message);
    }
    png_set_read_fn(png, &st, &png_source);
    // The pixel budget below is the real limit; lift libpng's own 1,000,000-pixel side cap.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const uint32_t w = png_get_image_width(png, info);
    const uint32_t h = png_get_image_height(png, info);
    *out_w = w;
    *out_h = h;
    // Repeats the early check on the size that libpng itself parsed, since png_early_budget gives
    // no verdict when IHDR is not where it looks.
    if (auto err = over_budget(w, h)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return err;
    }
    // Leaves before the visitor is touched, which is why png_header may pass a null one and empty
    // buffers.
    if (header_only) {
        png_destroy_read_struct(&png, &info, nullptr);
        return std::nullopt;
    }
    const int color = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // These calls only register conversions towards 8-bit samples with red, green and blue. They
    // take effect in png_read_update_info, so they have to come before it, and the row size is
    // only meaningful after it.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (trns && channels == 4) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
    }
    const bool has_alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || (trns && channels == 4);
    // An opaque 0xff is appended only when the file brings no alpha of its own, so that a real
    // alpha channel is not given a fifth sample.
    if (channels == 4 && !has_alpha) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    if (channels == 3 && (color & PNG_COLOR_MASK_ALPHA) != 0) png_set_strip_alpha(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The buffers are sized as width × channels. A row of another length would not fit them, so a
    // mismatch ends the decode before the first row is read.
    if (png_get_rowbytes(png, info) != size_t{w} * channels) {
        png_destroy_read_struct(&png, &info, nullptr);
        return "unexpected PNG pixel layout";
    }
    // With PngBuffers as the visitor this call also sizes row, full and rows, which are the same
    // vectors that this function holds by reference. Before it they are empty, so no row may be
    // read earlier.
    if (auto err = visitor->begin(w, h)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return err;
    }
    const size_t stride = size_t{w} * channels;
    if (passes > 1) {
        // `full` and `rows` were sized by the caller's visitor budget check below.
        if (full.size() != stride * h || rows.size() != h) {
            png_destroy_read_struct(&png, &info, nullptr);
            return "out of memory";
        }
        // Each interlace pass fills in only some of the pixels, so no row is final until all
        // passes are done. The visitor therefore gets its rows after the whole picture is read.
        png_read_image(png, rows.data());
        for (uint32_t y = 0; y < h; ++y) visitor->row(rows[y]);
    } else {
        for (uint32_t y = 0; y < h; ++y) {
            png_read_row(png, row.data(), nullptr);
            visitor->row(row.data());
        }
    }
    // Reads the chunks after the pixels. An error here fails the decode although the visitor has
    // already seen all rows, so the caller must drop what it collected.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
}

// Wraps a visitor so that a decoder's row buffers are allocated after the budget check and
// before the decoder needs them; a picture whose buffers cannot be had fails as "out of memory".
class SizesBuffers : public RowVisitor {
  public:
    explicit SizesBuffers(RowVisitor& inner) : inner_(inner) {}
    std::optional<std::string> begin(uint32_t width, uint32_t height) noexcept final {
        // The exception is caught here because begin is noexcept, where an escaping one would end
        // the program. The buffers come first, so the inner visitor does not start on a picture
        // that cannot be decoded.
        try {
            size_buffers(width, height);
        } catch (const std::bad_alloc&) {
            return "out of memory";
        }
        return inner_.begin(width, height);
    }
    void row(const uint8_t* pixels) noexcept final { inner_.row(pixels); }

  protected:
    // May throw std::bad_alloc.
    virtual void size_buffers(uint32_t width, uint32_t height) = 0;

  private:
    RowVisitor& inner_;
};

class PngBuffers final : public SizesBuffers {
  public:
    PngBuffers(RowVisitor& inner, uint32_t channels, bool interlaced, std::vector<uint8_t>& row,
               std::vector<uint8_t>& full, std::vector<png_bytep>& rows)
        : SizesBuffers(inner),
          channels_(channels),
          interlaced_(interlaced),
          row_(row),
          full_(full),
          rows_(rows) {}

  private:
    void size_buffers(uint32_t width, uint32_t height) override {
        const size_t stride = size_t{width} * channels_;
        if (interlaced_) {
            full_.resize(stride * height);
            rows_.resize(height);
            // The pointers lead into full_, so it must not be resized after this loop. With width
            // 10 and 3 channels, row 2 starts at byte 60.
            for (uint32_t y = 0; y < height; ++y) rows_[y] = full_.data() + stride * y;
        } else {
            // One row is enough here, because the decoder overwrites it for each line and the
            // visitor copies or consumes it at once.
            row_.resize(stride);
        }
    }

    uint32_t channels_;
    bool interlaced_;
    std::vector<uint8_t>& row_;
    std::vector<uint8_t>& full_;
    std::vector<png_bytep>& rows_;
};

bool png_interlaced(std::string_view bytes) {
    // IHDR is always the first chunk: signature (8), length (4), "IHDR" (4), then 13 bytes
    // whose last is the interlace method.
    return bytes.size() >= 8 + 8 + 13 && bytes[8 + 8 + 12] != 0;
}

// The size in the IHDR chunk, which must come first: the budget is checked on it before libpng
// reads on (it reads every chunk up to the pixel data before it reports the size).
std::optional<std::string> png_early_budget(std::string_view bytes) {
    // The name IHDR stands at offset 12, after the signature and the length. Anything else there
    // gives no verdict, and libpng is left to judge the file.
    if (bytes.size() < 8 + 8 + 8 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    // PNG stores numbers with the high byte first, so the bytes 00 00 01 02 give 258. The cast
    // keeps a byte above 127 from being sign-extended into the upper bits.
    const auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
        return v;
    };
    const uint32_t w = be32(16), h = be32(20);
    if (w == 0 || h == 0) return std::nullopt;  // libpng names that fault itself
    return over_budget(w, h);
}

std::optional<std::string> png_rows(std::string_view bytes, uint32_t channels,
                                    RowVisitor& visitor) {
    if (auto err = png_early_budget(bytes)) return err;
    PngRead st{bytes};
    std::vector<uint8_t> row, full;
    std::vector<png_bytep> rows;
    // The wrapper and png_decode share the three vectors. They live in this frame, outside the one
    // that a longjmp crosses.
    PngBuffers buffers(visitor, channels, png_interlaced(bytes), row, full, rows);
    uint32_t w = 0, h = 0;
    return png_decode(st, channels, false, &buffers, &w, &h, row, full, rows);
}

[[nodiscard]] std::expected<Header, std::string> png_header(std::string_view bytes) {
    if (auto err = png_early_budget(bytes)) return std::unexpected(*err);
    PngRead st{bytes};
    std::vector<uint8_t> row, full;
    std::vector<png_bytep> rows;
    uint32_t w = 0, h = 0;
    if (auto err = png_decode(st, 4, true, nullptr, &w, &h, row, full, rows)) {
        return std::unexpected(*err);
    }
    return Header{Format::Png, w, h};
}

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegError {
    // Must stay the first member: jpeg_fail gets only the pointer to mgr and casts it back to the
    // whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

// Replaces libjpeg's default handler, which would exit the process. The text is formatted before
// the jump, while cinfo still describes the error.
void jpeg_fail(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Drops libjpeg's warnings and trace output, so damage that libjpeg can recover from does not stop
// the decode.
void jpeg_quiet(j_common_ptr, int) {}

std::optional<std::string> jpeg_decode(std::string_view bytes, uint32_t channels, bool header_only,
                                       RowVisitor* visitor, uint32_t* out_w, uint32_t* out_h,
                                       std::vector<uint8_t>& row, std::vector<uint8_t>& cmyk) {
    // Zeroed so that the error exit can call jpeg_destroy_decompress even when
    // jpeg_create_decompress is what failed.
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    // The error handler and the jump target are in place before the first libjpeg call that can
    // fail.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = &jpeg_fail;
    err.mgr.emit_message = &jpeg_quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return std::string(err.message);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    *out_w = cinfo.image_width;
    *out_h = cinfo.image_height;
    if (auto e = over_budget(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return e;
    }
    if (header_only) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    // libjpeg turns YCCK into CMYK but not CMYK into RGB, so both kinds are read as CMYK and
    // converted by hand below.
    const bool is_cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // Files written by Adobe's software store CMYK inverted.
    const bool inverted = is_cmyk && cinfo.saw_Adobe_marker;
    if (is_cmyk) {
        cinfo.out_color_space = JCS_CMYK;
    } else {
        // JCS_EXT_RGBA is the libjpeg-turbo layout with four bytes per pixel and an opaque alpha,
        // so the rows already have the caller's channel count.
        cinfo.out_color_space = channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
    }
    jpeg_start_decompress(&cinfo);
    const uint32_t w = cinfo.output_width;
    const uint32_t h = cinfo.output_height;
    // Sizes row and cmyk through JpegBuffers, so it has to come before their data pointers are
    // taken.
    if (auto e = visitor->begin(w, h)) {
        jpeg_destroy_decompress(&cinfo);
        return e;
    }
    // Buffers were sized by JpegBuffers::size_buffers.
    const size_t stride = size_t{w} * channels;
    if (row.size() < stride || (is_cmyk && cmyk.size() < size_t{w} * 4)) {
        jpeg_destroy_decompress(&cinfo);
        return "out of memory";
    }
    while (cinfo.output_scanline < h) {
        JSAMPROW target = is_cmyk ? cmyk.data() : row.data();
        // If a row is not delivered, the loop ends with lines missing, and jpeg_finish_decompress
        // reports that as an error.
        if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) break;
        if (is_cmyk) {
            for (uint32_t x = 0; x < w; ++x) {
                unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], yv = cmyk[4 * x + 2],
                         k = cmyk[4 * x + 3];
                // From here on 255 means no ink, the form that inverted files already have.
                if (!inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    yv = 255 - yv;
                    k = 255 - k;
                }
                uint8_t* px = row.data() + size_t{x} * channels;
                // The product of two values up to 255 is scaled back with rounding. Stored c = 55
                // and k = 127 in a file that is not inverted become 200 and 128, and (200 × 128 +
                // 127) / 255 gives 100.
                px[0] = static_cast<uint8_t>((c * k + 127) / 255);
                px[1] = static_cast<uint8_t>((m * k + 127) / 255);
                px[2] = static_cast<uint8_t>((yv * k + 127) / 255);
                if (channels == 4) px[3] = 255;
            }
        }
        visitor->row(row.data());
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
}

class JpegBuffers final : public SizesBuffers {
  public:
    JpegBuffers(RowVisitor& inner, uint32_t channels, std::vector<uint8_t>& row,
                std::vector<uint8_t>& cmyk)
        : SizesBuffers(inner), channels_(channels), row_(row), cmyk_(cmyk) {}

  private:
    void size_buffers(uint32_t width, uint32_t) override {
        row_.resize(size_t{width} * channels_);
        // Sized whatever the colour space, since it is not known in this call; for other pictures
        // the row stays unused.
        cmyk_.resize(size_t{width} * 4);
    }

    uint32_t channels_;
    std::vector<uint8_t>& row_;
    std::vector<uint8_t>& cmyk_;
};

std::optional<std::string> jpeg_rows(std::string_view bytes, uint32_t channels,
                                     RowVisitor& visitor) {
    std::vector<uint8_t> row, cmyk;
    JpegBuffers buffers(visitor, channels, row, cmyk);
    uint32_t w = 0, h = 0;
    return jpeg_decode(bytes, channels, false, &buffers, &w, &h, row, cmyk);
}

[[nodiscard]] std::expected<Header, std::string> jpeg_header(std::string_view bytes) {
    std::vector<uint8_t> row, cmyk;
    uint32_t w = 0, h = 0;
    if (auto err = jpeg_decode(bytes, 3, true, nullptr, &w, &h, row, cmyk)) {
        return std::unexpected(*err);
    }
    return Header{Format::Jpeg, w, h};
}

std::optional<std::string> decode_rows(std::string_view bytes, uint32_t channels,
                                       RowVisitor& visitor) {
    const auto format = sniff(bytes);
    if (!format) return kUnknownFormat;
    // Both branches return no text on success, and on failure the visitor may already have
    // received some rows.
    return *format == Format::Png ? png_rows(bytes, channels, visitor)
                                  : jpeg_rows(bytes, channels, visitor);
}

// Collects the rows into one picture.
class Collect final : public RowVisitor {
  public:
    // The channel count has to be known before begin, which uses it to size the pixels; it must
    // match the count given to the decoder.
    explicit Collect(uint32_t channels) { image.channels = channels; }
    std::optional<std::string> begin(uint32_t width, uint32_t height) noexcept override {
        image.width = width;
        image.height = height;
        try {
            image.pixels.resize(size_t{width} * height * image.channels);
        } catch (const std::bad_alloc&) {
            return "out of memory";
        }
        next_ = image.pixels.data();
        return std::nullopt;
    }
    void row(const uint8_t* pixels) noexcept override {
        const size_t stride = size_t{image.width} * image.channels;
        // Nothing is checked here: begin made room for exactly height rows, and the decoders
        // deliver no more than that.
        std::memcpy(next_, pixels, stride);
        next_ += stride;
    }
    Image image;

  private:
    uint8_t* next_ = nullptr;
};

// ---- Resampling ----------------------------------------------------------------------------

// The taps of one axis: for each output position, the first source index and its weights,
// padded with zeros to `taps` so every position has the same count.
struct Axis {
    uint32_t taps = 0;
    std::vector<uint32_t> first;
    std::vector<float> weights;  // dst × taps
};

// Computes a triangle filter for one axis; both lengths must be at least 1. When shrinking, the
// triangle widens with the ratio, so each source pixel counts. For 4 to 2 the ratio is 2 and both
// positions get 3 taps: the first uses sources 0 to 2 with raw weights 0.75, 0.75 and 0.25, each
// then divided by their sum 1.75.
Axis triangle_axis(uint32_t src, uint32_t dst) {
    Axis a;
    const double ratio = double(src) / double(dst);
    // When enlarging, the radius stays at 1 source pixel, which makes the filter plain linear
    // interpolation.
    const double sratio = std::max(ratio, 1.0);
    const double support = sratio;  // the triangle's radius is 1, widened by the reduction
    std::vector<uint32_t> lefts(dst), rights(dst);
    for (uint32_t x = 0; x < dst; ++x) {
        const double center = (x + 0.5) * ratio;
        int64_t left = static_cast<int64_t>(std::floor(center - support));
        left = std::clamp<int64_t>(left, 0, int64_t{src} - 1);
        int64_t right = static_cast<int64_t>(std::ceil(center + support));
        // The lower bound keeps at least one source pixel in each window, and the upper one ends
        // it at the last pixel.
        right = std::clamp<int64_t>(right, left + 1, int64_t{src});
        lefts[x] = static_cast<uint32_t>(left);
        rights[x] = static_cast<uint32_t>(right);
        a.taps = std::max<uint32_t>(a.taps, static_cast<uint32_t>(right - left));
    }
    a.first.resize(dst);
    a.weights.assign(size_t{dst} * a.taps, 0.0f);
    for (uint32_t x = 0; x < dst; ++x) {
        // Here the centre is in pixel indexes, half a pixel less than the edge coordinate used for
        // the window above, because index i stands for the middle of its pixel.
        const double center = (x + 0.5) * ratio - 0.5;
        double sum = 0;
        std::vector<double> w(rights[x] - lefts[x]);
        for (uint32_t i = lefts[x]; i < rights[x]; ++i) {
            const double t = std::abs((double(i) - center) / sratio);
            w[i - lefts[x]] = t < 1.0 ? 1.0 - t : 0.0;
            sum += w[i - lefts[x]];
        }
        // Keep the taps inside the source: shift the window left when it would run past the end.
        uint32_t first = lefts[x];
        // For 9 to 3 the largest window has 7 taps, while the last position needs only sources 4
        // to 8. Since 4 + 7 runs past 9, it starts at 2 and gets two leading zero weights. The
        // shift keeps the starts in rising order, which push_row depends on.
        if (first + a.taps > src) first = src - a.taps;
        a.first[x] = first;
        for (uint32_t i = lefts[x]; i < rights[x]; ++i) {
            a.weights[size_t{x} * a.taps + (i - first)] =
                sum > 0 ? static_cast<float>(w[i - lefts[x]] / sum) : 0.0f;
        }
    }
    return a;
}

// Adds a half and cuts off, which rounds: 99.6 becomes 100.1 and then 100. The negated comparison
// also sends NaN to 0, and the limits are tested before the cast because converting a float
// outside the byte's range is undefined.
uint8_t to_byte(float v) {
    v += 0.5f;
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v);
}

}  // namespace

struct Shrinker::Impl {
    uint32_t sw, sh, dw, dh, channels;
    Axis hx, vy;
    std::vector<float> mid;  // one horizontally resampled row, dw × 3
    std::vector<float> acc;  // the output, dw × dh × 3, accumulated as source rows arrive
    uint32_t next_row = 0;
    uint32_t lowest = 0;  // first output row still receiving source rows
};

// The sides must be at least 1, and channels at least 3 because push_row reads three samples per
// pixel. The accumulator starts at zero since rows are added to it.
Shrinker::Shrinker(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height,
                   uint32_t channels)
    : impl_(
          new Impl{src_width, src_height, dst_width, dst_height, channels, {}, {}, {}, {}, 0, 0}) {
    impl_->hx = triangle_axis(src_width, dst_width);
    impl_->vy = triangle_axis(src_height, dst_height);
    impl_->mid.resize(size_t{dst_width} * 3);
    impl_->acc.assign(size_t{dst_width} * dst_height * 3, 0.0f);
}

Shrinker::~Shrinker() {
    delete impl_;
}

// Takes the source rows from top to bottom, each once; the row's number is counted here, not
// passed in. The row is first resampled across into mid and then added, weighted, to each output
// row whose window contains it. A fourth channel is stepped over without being read.
void Shrinker::push_row(const uint8_t* row) {
    Impl& s = *impl_;
    const uint32_t taps = s.hx.taps;
    const uint32_t ch = s.channels;
    float* mid = s.mid.data();
    for (uint32_t x = 0; x < s.dw; ++x) {
        const uint8_t* px = row + size_t{s.hx.first[x]} * ch;
        const float* w = s.hx.weights.data() + size_t{x} * taps;
        float r = 0, g = 0, b = 0;
        for (uint32_t t = 0; t < taps; ++t) {
            r += w[t] * px[0];
            g += w[t] * px[1];
            b += w[t] * px[2];
            px += ch;
        }
        mid[3 * x] = r;
        mid[3 * x + 1] = g;
        mid[3 * x + 2] = b;
    }
    // Output rows whose window has ended are skipped for good through lowest. In the 4 to 2
    // example the windows start at 0 and 1 with 3 taps: source row 0 reaches output 0, rows 1 and
    // 2 reach both, and row 3 reaches only output 1.
    const uint32_t y_src = s.next_row++;
    const uint32_t vtaps = s.vy.taps;
    const size_t stride = size_t{s.dw} * 3;
    while (s.lowest < s.dh && s.vy.first[s.lowest] + vtaps <= y_src) ++s.lowest;
    for (uint32_t y = s.lowest; y < s.dh && s.vy.first[y] <= y_src; ++y) {
        const float w = s.vy.weights[size_t{y} * vtaps + (y_src - s.vy.first[y])];
        // Padding taps have weight zero and would only cost time.
        if (w == 0.0f) continue;
        float* out = s.acc.data() + stride * y;
        for (size_t j = 0; j < stride; ++j) out[j] += w * mid[j];
    }
}

// The sums are complete only after the last source row was pushed; a missing row would leave its
// share out and darken the result.
std::vector<uint8_t> Shrinker::finish() {
    std::vector<uint8_t> out(impl_->acc.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = to_byte(impl_->acc[i]);
    return out;
}

// The pixels must hold height rows of width × channels bytes without gaps. The result is RGB, also
// for input with four channels.
std::vector<uint8_t> resize_rgb(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                uint32_t channels, uint32_t dst_width, uint32_t dst_height) {
    Shrinker s(width, height, dst_width, dst_height, channels);
    const size_t stride = size_t{width} * channels;
    for (uint32_t y = 0; y < height; ++y) s.push_row(pixels.data() + stride * y);
    return s.finish();
}

std::expected<Header, std::string> read_header(std::string_view bytes) {
    const auto format = sniff(bytes);
    if (!format) return std::unexpected(kUnknownFormat);
    return *format == Format::Png ? png_header(bytes) : jpeg_header(bytes);
}

std::expected<Image, std::string> decode(std::string_view bytes, uint32_t channels) {
    Collect collect(channels);
    // The rows collected before a failure are dropped together with the visitor, so a caller gets
    // a whole picture or an error.
    if (auto err = decode_rows(bytes, channels, collect)) return std::unexpected(*err);
    return std::move(collect.image);
}

// Takes the stronger of two reductions, one for the longest side and one for the area, and applies
// it to both sides to keep the shape. A picture within both limits comes back with its own size,
// which callers compare with the original to skip resampling.
Size shrunk_size(uint32_t width, uint32_t height) {
    const double w = width, h = height;
    const double longest = std::max(w, h);
    const double side = longest > kMaxSide ? kMaxSide / longest : 1.0;
    const double area = w * h > double(kMaxArea) ? std::sqrt(double(kMaxArea) / (w * h)) : 1.0;
    const double scale = std::min(side, area);
    if (scale >= 1.0) return {width, height};
    const auto side_of = [scale](double v) {
        // Rounding down keeps the result within the limits, and the minimum of 1 saves very thin
        // pictures: at scale 0.5, 301 × 1 becomes 150 × 1, not 150 × 0.
        return std::max<uint32_t>(1, static_cast<uint32_t>(std::floor(v * scale)));
    };
    return {side_of(w), side_of(h)};
}

// ---- Encoders ------------------------------------------------------------------------------

namespace {

std::optional<std::string> jpeg_encode(const uint8_t* rgb, uint32_t width, uint32_t height,
                                       int quality, unsigned char** out, unsigned long* out_len) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = &jpeg_fail;
    err.mgr.emit_message = &jpeg_quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return std::string(err.message);
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_len);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so they are set after it, and the quality
    // comes after them because they would overwrite it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = size_t{width} * 3;
    while (cinfo.next_scanline < height) {
        // libjpeg counts next_scanline up as it takes rows, so it serves as the loop's counter.
        // The cast only satisfies the library's signature; the pixels are not changed.
        JSAMPROW row = const_cast<JSAMPROW>(rgb + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::nullopt;
}

struct PngWrite {
    // Borrowed from encode_png, where the string lives outside the frame that png_write_fail jumps
    // across.
    std::string* out;
    char message[256] = {};
};

void png_sink(png_structp png, png_bytep data, png_size_t len) {
    auto* st = static_cast<PngWrite*>(png_get_io_ptr(png));
    st->out->append(reinterpret_cast<const char*>(data), len);
}

// Output goes to a string, so there is nothing to flush. It is given explicitly because libpng
// would otherwise use its default, which expects a FILE.
void png_flush_none(png_structp) {}

void png_write_fail(png_structp png, png_const_charp msg) {
    auto* st = static_cast<PngWrite*>(png_get_error_ptr(png));
    std::snprintf(st->message, sizeof st->message, "%s", msg);
    png_longjmp(png, 1);
}

std::optional<std::string> png_encode(PngWrite& st, const uint8_t* rgba, uint32_t width,
                                      uint32_t height) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, &png_write_fail, &png_quiet);
    if (png == nullptr) return "out of memory";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "out of memory";
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::string(st.message);
    }
    png_set_write_fn(png, &st, &png_sink, &png_flush_none);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The fastest zlib level, at the cost of a larger file; the pixels are the same at any level.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    const size_t stride = size_t{width} * 4;
    for (uint32_t y = 0; y < height; ++y) {
        png_write_row(png, const_cast<png_bytep>(rgba + stride * y));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> encode_jpeg(std::span<const uint8_t> rgb, uint32_t width,
                                                    uint32_t height, int quality) {
    // The encoder reads rows by pointer and cannot see the span's end, so a short buffer has to be
    // refused here.
    if (rgb.size() < size_t{width} * height * 3) {
        return std::unexpected("the pixels are fewer than the picture's size");
    }
    unsigned char* out = nullptr;
    unsigned long out_len = 0;
    auto err = jpeg_encode(rgb.data(), width, height, quality, &out, &out_len);
    std::string bytes;
    if (!err && out != nullptr) bytes.assign(reinterpret_cast<const char*>(out), out_len);
    // libjpeg allocates this buffer with malloc, so it is released with free, after the bytes were
    // copied out.
    std::free(out);
    if (err) return std::unexpected(*err);
    return bytes;
}

std::expected<std::string, std::string> encode_png(std::span<const uint8_t> rgba, uint32_t width,
                                                   uint32_t height) {
    if (rgba.size() < size_t{width} * height * 4) {
        return std::unexpected("the pixels are fewer than the picture's size");
    }
    std::string out;
    PngWrite st{&out};
    if (auto err = png_encode(st, rgba.data(), width, height)) return std::unexpected(*err);
    return out;
}

std::string unreadable(std::string_view reason) {
    return fmt::format("could not read that image: {}", reason);
}

namespace {

[[nodiscard]] std::expected<Payload, std::string> payload_from(std::span<const uint8_t> rgb,
                                                               Size size, Size original) {
    // The pixels must already have the size given as size; original is only reported, so the
    // receiver can tell how far the picture was reduced.
    auto jpeg = encode_jpeg(rgb, size.width, size.height, kJpegQuality);
    KESTROVA_FORWARD_ERROR(jpeg);
    Payload p;
    p["mimeType"] = "image/jpeg";
    p["dataBase64"] = platform::base64::encode(*jpeg);
    p["width"] = size.width;
    p["height"] = size.height;
    p["originalWidth"] = original.width;
    p["originalHeight"] = original.height;
    return p;
}

// Feeds a Shrinker from a thread of its own, so that resampling runs while the decoder
// produces the next rows; the rows reach the Shrinker in order, so the result is the same as
// pushing them directly. Every buffer is reserved up front: pushing a row never allocates.
class ShrinkPipe {
  public:
    ShrinkPipe(Shrinker& shrinker, size_t stride) : shrinker_(shrinker), stride_(stride) {
        // The fixed number of buffers limits how far the decoder can run ahead: 8 batches of 32
        // rows at most.
        for (size_t i = 0; i < kBuffers; ++i) spare_.emplace_back(kBatch * stride);
        fill_ = take_spare();
        // Started last, when the buffers and the first fill_ are ready, since the new thread uses
        // these members at once.
        worker_ = std::thread([this] { run(); });
    }
    ShrinkPipe(const ShrinkPipe&) = delete;
    ShrinkPipe& operator=(const ShrinkPipe&) = delete;
    // Joins the thread when a decode fails halfway too; a thread still joinable at destruction
    // would end the program.
    ~ShrinkPipe() { finish(); }

    void push(const uint8_t* row) {
        std::memcpy(fill_.data() + filled_ * stride_, row, stride_);
        if (++filled_ == kBatch) hand_over();
    }
    // May be called twice, by result and then by the destructor; after the join the second call
    // does nothing. The part-filled batch is queued before done_ is set, so with 100 rows three
    // batches of 32 go out during push and the last 4 here.
    void finish() {
        if (!worker_.joinable()) return;
        hand_over();
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        ready_.notify_one();
        worker_.join();
    }

  private:
    static constexpr size_t kBatch = 32;
    static constexpr size_t kBuffers = 8;

    struct Batch {
        std::vector<uint8_t> bytes;
        size_t rows = 0;
    };

    std::vector<uint8_t> take_spare() {
        std::unique_lock lock(m_);
        // Waits when all buffers are queued or being resampled, which slows the decoder to the
        // Shrinker's pace. The worker returns each buffer after use, so the wait ends.
        free_.wait(lock, [&] { return !spare_.empty(); });
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    void hand_over() {
        if (filled_ == 0) return;
        {
            std::lock_guard lock(m_);
            queue_.push_back(Batch{std::move(fill_), filled_});
        }
        ready_.notify_one();
        filled_ = 0;
        fill_ = take_spare();
    }
    void run() {
        for (;;) {
            Batch b;
            {
                std::unique_lock lock(m_);
                ready_.wait(lock, [&] { return !queue_.empty() || done_; });
                // Tested on the queue and not on done_, so batches that were queued before the end
                // are still resampled.
                if (queue_.empty()) return;
                b = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs without the lock, so the decoder can go on filling and queueing meanwhile. Only
            // this thread calls push_row, which keeps the rows in order.
            for (size_t r = 0; r < b.rows; ++r) shrinker_.push_row(b.bytes.data() + r * stride_);
            {
                std::lock_guard lock(m_);
                spare_.push_back(std::move(b.bytes));
            }
            free_.notify_one();
        }
    }

    Shrinker& shrinker_;
    size_t stride_;
    std::vector<uint8_t> fill_;
    size_t filled_ = 0;
    std::mutex m_;
    std::condition_variable ready_, free_;
    std::deque<Batch> queue_;
    std::vector<std::vector<uint8_t>> spare_;
    bool done_ = false;
    std::thread worker_;
};

// Either shrinks the rows as they arrive or, for a picture within the limits, keeps them as
// RGB without resampling.
class ShrinkRows final : public RowVisitor {
  public:
    std::optional<std::string> begin(uint32_t width, uint32_t height) noexcept override {
        original = {width, height};
        target = shrunk_size(width, height);
        try {
            // Equal sizes mean that no reduction is needed, and the rows are then copied as they
            // are.
            if (target == original) {
                kept.resize(size_t{width} * height * 3);
                next_ = kept.data();
            } else {
                shrinker.emplace(width, height, target.width, target.height, 3);
                // Small pictures are not worth a thread.
                if (uint64_t{width} * height >= 4 * kMaxArea) {
                    try {
                        // If the thread cannot be started, pipe stays empty and row falls back to
                        // calling the Shrinker directly.
                        pipe.emplace(*shrinker, size_t{width} * 3);
                    } catch (const std::system_error&) {
                        // No thread to spare: resample on this one.
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            return "out of memory";
        }
        return std::nullopt;
    }
    void row(const uint8_t* pixels) noexcept override {
        if (pipe) {
            pipe->push(pixels);
        } else if (shrinker) {
            shrinker->push_row(pixels);
        } else {
            const size_t stride = size_t{original.width} * 3;
            std::memcpy(next_, pixels, stride);
            next_ += stride;
        }
    }
    // The shrunk RGB (after every row was pushed) or the kept one.
    std::vector<uint8_t> result() {
        // Joins the worker before the sums are read, because until then it may still be adding
        // rows to them.
        if (pipe) pipe->finish();
        return shrinker ? shrinker->finish() : std::move(kept);
    }
    Size original, target;

  private:
    std::optional<Shrinker> shrinker;
    // Declared after shrinker so that it is destroyed first: its destructor joins the thread that
    // still uses the Shrinker.
    std::optional<ShrinkPipe> pipe;
    std::vector<uint8_t> kept;
    uint8_t* next_ = nullptr;
};

}  // namespace

// Expects width × height pixels of four bytes without gaps. Alpha is dropped, not blended, since
// JPEG has none: a transparent pixel keeps the colour stored under it.
std::expected<Payload, std::string> shrink_rgba(std::span<const uint8_t> rgba, uint32_t width,
                                                uint32_t height) {
    const Size original{width, height};
    const Size target = shrunk_size(width, height);
    if (target == original) {
        std::vector<uint8_t> rgb(size_t{width} * height * 3);
        for (size_t i = 0, n = size_t{width} * height; i < n; ++i) {
            // Copies three bytes of every four: pixel 2 moves from bytes 8 to 10 to bytes 6 to 8.
            std::memcpy(&rgb[3 * i], &rgba[4 * i], 3);
        }
        return payload_from(rgb, target, original);
    }
    return payload_from(resize_rgb(rgba, width, height, 4, target.width, target.height), target,
                        original);
}

std::expected<Payload, std::string> shrink_image_bytes(std::string_view bytes) {
    ShrinkRows rows;
    // Only decoding failures get the "could not read" wording; an error from the JPEG encoder goes
    // back as it is.
    if (auto err = decode_rows(bytes, 3, rows)) return std::unexpected(unreadable(*err));
    // Calling result does not change target or original, so the order in which the arguments are
    // evaluated does not matter.
    return payload_from(rows.result(), rows.target, rows.original);
}

}  // namespace kestrova::desktop
