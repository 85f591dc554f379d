/*
 * Reads a rectangle of pixels from the X display's root window and either returns them as RGBA
 * rows or saves them as a PNG. Both public functions open their own display connection, pass
 * through the same reader and close the connection before they return, so no X state outlives a
 * call. The file path first clips the box to the screen and then hands the rows to the PNG writer,
 * which drops the alpha byte.
 */
#include "testing/display_capture.h"

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <fstream>
#include <vector>

// Xlib's macros (None, Status, Bool) are kept to this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

namespace kestrova::testing {
namespace {

// A failed write only marks the stream as bad; the flush at the end of write_png turns that into a
// false result.
void write_to_stream(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::ofstream*>(png_get_io_ptr(png))
        ->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// One colour of a pixel, by its mask.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    // The mask's trailing zeros give the shift: with mask 0xff0000, pixel 0x336699 yields 0x33.
    // The zero test comes first because __builtin_ctzl is undefined for 0.
    return mask == 0 ? 0 : static_cast<std::uint8_t>((pixel & mask) >> __builtin_ctzl(mask));
}

// RGBA rows as an 8-bit RGB PNG; libpng reports its failures by a jump back here, so everything
// with a destructor is made before it.
bool write_png(const std::vector<std::uint8_t>& rgba, int width, int height,
               const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    if (!out) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // Changed after the jump point, so kept where a jump back cannot lose it.
    volatile bool written = false;
    // A libpng error lands here again with a nonzero value, so the block is skipped and control
    // goes on to the cleanup below with written still false.
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &out, write_to_stream, nullptr);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                     8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Four source bytes per pixel: at width 10, x 3 and y 2 the offset is (20 + 3) * 4
                // = 92. The caller's rows must have exactly this width.
                const std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
                std::copy(px, px + 3, &row[static_cast<std::size_t>(x) * 3]);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return written && static_cast<bool>(out.flush());
}

// The box of the screen as RGBA rows (alpha 255); empty when it cannot be read.
std::vector<std::uint8_t> read_rgba(Display* display, int x, int y, int width, int height) {
    std::vector<std::uint8_t> out;
    // XGetImage does not clip, so the box has to lie wholly on the screen.
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.reserve(static_cast<std::size_t>(width) * height * 4);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const unsigned long pixel = XGetPixel(image, col, row);
            out.push_back(channel(pixel, image->red_mask));
            out.push_back(channel(pixel, image->green_mask));
            out.push_back(channel(pixel, image->blue_mask));
            out.push_back(255);
        }
    }
    XDestroyImage(image);
    return out;
}

}  // namespace

std::vector<std::uint8_t> capture_screen(int x, int y, int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return {};
    auto rgba = read_rgba(display, x, y, width, height);
    XCloseDisplay(display);
    return rgba;
}

bool capture_display(int x, int y, int width, int height, const std::filesystem::path& file) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XWindowAttributes screen{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &screen);
    // Clips to the screen: x -20 with width 100 gives left 0 and right 80, so 80 columns are read.
    // A box wholly outside leaves right <= left or bottom <= top, nothing is read, and the result
    // is false.
    const int left = std::max(0, x);
    const int top = std::max(0, y);
    const int right = std::min(screen.width, x + width);
    const int bottom = std::min(screen.height, y + height);
    std::vector<std::uint8_t> rgba;
    if (right > left && bottom > top)
        rgba = read_rgba(display, left, top, right - left, bottom - top);
    XCloseDisplay(display);
    return !rgba.empty() && write_png(rgba, right - left, bottom - top, file);
}

}  // namespace kestrova::testing
