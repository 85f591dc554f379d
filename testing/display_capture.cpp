#include "testing/display_capture.h"

#include <algorithm>
#include <csetjmp>
#include <fstream>
#include <vector>

// Xlib's macros (None, Status, Bool) are kept to this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

namespace kestrova::testing {
namespace {

void write_to_stream(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::ofstream*>(png_get_io_ptr(png))
        ->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// One colour of a pixel, by its mask.
png_byte channel(unsigned long pixel, unsigned long mask) {
    return mask == 0 ? 0 : static_cast<png_byte>((pixel & mask) >> __builtin_ctzl(mask));
}

// The image as an 8-bit RGB PNG; libpng reports its failures by a jump back here, so everything
// with a destructor is made before it.
bool write_png(XImage* image, const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary);
    std::vector<png_byte> row(static_cast<std::size_t>(image->width) * 3);
    if (!out) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // Changed after the jump point, so kept where a jump back cannot lose it.
    volatile bool written = false;
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &out, write_to_stream, nullptr);
        png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
                     static_cast<png_uint_32>(image->height), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                png_byte* rgb = &row[static_cast<std::size_t>(x) * 3];
                rgb[0] = channel(pixel, image->red_mask);
                rgb[1] = channel(pixel, image->green_mask);
                rgb[2] = channel(pixel, image->blue_mask);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return written && static_cast<bool>(out.flush());
}

}  // namespace

bool capture_display(int x, int y, int width, int height, const std::filesystem::path& file) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Window root = DefaultRootWindow(display);
    XWindowAttributes screen{};
    XGetWindowAttributes(display, root, &screen);
    const int left = std::max(0, x);
    const int top = std::max(0, y);
    const int right = std::min(screen.width, x + width);
    const int bottom = std::min(screen.height, y + height);
    bool written = false;
    if (right > left && bottom > top) {
        XImage* image = XGetImage(display, root, left, top, static_cast<unsigned>(right - left),
                                  static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
        if (image != nullptr) {
            written = write_png(image, file);
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return written;
}

}  // namespace kestrova::testing
