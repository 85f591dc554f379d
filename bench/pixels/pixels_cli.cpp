// kestrova_bench_pixels_cli blur <in.rgba> <width> <height> <radius> <out.rgba>
// The engine's Gaussian blur as a process, as an outside tool runs: read the raw RGBA picture,
// blur it on every thread, write the raw result. Links only the pixel engine.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pixels/filter.h"
#include "pixels/image.h"

int main(int argc, char** argv) {
    if (argc != 7 || std::string_view(argv[1]) != "blur") {
        std::fputs(
            "usage: kestrova_bench_pixels_cli blur <in.rgba> <width> <height> <radius> "
            "<out.rgba>\n",
            stderr);
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const auto width = static_cast<std::uint32_t>(std::atol(argv[3]));
    const auto height = static_cast<std::uint32_t>(std::atol(argv[4]));
    auto image = kestrova::pixels::Image::from_vec(width, height, std::move(bytes));
    if (!image) {
        std::fprintf(stderr, "%s\n", image.error().message().c_str());
        return 1;
    }
    const std::map<std::string, double> values = {{"blur_radius", std::atof(argv[5])}};
    auto out = kestrova::pixels::run_at("gaussian_blur", *image,
                                        kestrova::pixels::Rect{0, 0, width, height}, values, 1.0);
    if (!out) {
        std::fprintf(stderr, "%s\n", out.error().message().c_str());
        return 1;
    }
    std::ofstream(argv[6], std::ios::binary)
        .write(reinterpret_cast<const char*>(out->data.data()),
               static_cast<std::streamsize>(out->data.size()));
    return 0;
}
