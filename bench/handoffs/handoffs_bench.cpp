// shrink_image_bytes against ImageMagick in one run, on a 6000×4000 picture stored as JPEG
// (quality 90) and as PNG:
// - ours: the file read from disk, decoded row by row into the triangle shrink (1313×875),
//   alpha dropped, JPEG quality 85, base64;
// - ImageMagick: `convert in -filter Triangle -resize 1313x875! -quality 85 out.jpg`, the same
//   work from file to file, timed as a whole process (it uses every core through OpenMP).
// Figures: wall time per call; "speedup" on ours is ImageMagick's time divided by ours, filled
// in when both of a pair ran (the ImageMagick benchmarks run first).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <benchmark/benchmark.h>

#include "desktop/handoffs/picture.h"

namespace {

namespace fs = std::filesystem;
namespace picture = kestrova_desktop_lib::picture;

constexpr uint32_t kWidth = 6000, kHeight = 4000;

// A photo-like picture: smooth shading, edges and fine grain.
std::vector<uint8_t> scene() {
    std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
    uint32_t seed = 1;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            seed = seed * 1664525u + 1013904223u;
            const int grain = static_cast<int>(seed >> 28) - 8;
            const double r = std::hypot(double(x) - 3000, double(y) - 2000);
            uint8_t* p = &rgb[(size_t{y} * kWidth + x) * 3];
            const int base = (r < 1500) ? 180 : 60;
            p[0] = static_cast<uint8_t>(std::clamp(base + int(x / 60) + grain, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(int(y / 20) + grain, 0, 255));
            p[2] = static_cast<uint8_t>(
                std::clamp(((x / 200 + y / 200) % 2 ? 200 : 40) + grain, 0, 255));
        }
    }
    return rgb;
}

struct Files {
    fs::path dir, jpeg, png;
    Files() {
        std::string tmpl = (fs::temp_directory_path() / "kestrova-bench-pictures-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        jpeg = dir / "scene.jpg";
        png = dir / "scene.png";
        const auto rgb = scene();
        std::ofstream(jpeg, std::ios::binary) << *picture::encode_jpeg(rgb, kWidth, kHeight, 90);
        std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4);
        for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
            rgba[4 * i] = rgb[3 * i];
            rgba[4 * i + 1] = rgb[3 * i + 1];
            rgba[4 * i + 2] = rgb[3 * i + 2];
            rgba[4 * i + 3] = 255;
        }
        // Written by ImageMagick when it is there (its usual zlib level), else by our encoder.
        const fs::path raw = dir / "scene.rgba.png";
        std::ofstream(raw, std::ios::binary) << *picture::encode_png(rgba, kWidth, kHeight);
        const std::string cmd =
            "convert '" + raw.string() + "' -alpha off '" + png.string() + "' > /dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) fs::rename(raw, png);
        fs::remove(raw);
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Files& files() {
    static Files f;
    return f;
}

std::map<std::string, double>& imagemagick_seconds() {
    static std::map<std::string, double> m;
    return m;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void imagemagick(benchmark::State& state, const fs::path& in, const std::string& key) {
    if (std::system("convert -version > /dev/null 2>&1") != 0) {
        state.SkipWithError("ImageMagick's convert is not installed");
        return;
    }
    const auto size = picture::shrunk_size(kWidth, kHeight);
    const std::string cmd = "convert '" + in.string() + "' -filter Triangle -resize " +
                            std::to_string(size.width) + "x" + std::to_string(size.height) +
                            "! -quality 85 '" + (files().dir / "im.jpg").string() + "'";
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("convert failed");
            return;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    imagemagick_seconds()[key] = total / static_cast<double>(state.iterations());
}

void ours(benchmark::State& state, const fs::path& in, const std::string& key) {
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto reply = picture::shrink_image_bytes(slurp(in));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(reply);
    }
    const double mine = total / static_cast<double>(state.iterations());
    if (auto it = imagemagick_seconds().find(key); it != imagemagick_seconds().end()) {
        state.counters["speedup"] = it->second / mine;
    }
}

void BM_imagemagick_jpeg_24mp(benchmark::State& state) {
    imagemagick(state, files().jpeg, "jpeg");
}
void BM_imagemagick_png_24mp(benchmark::State& state) {
    imagemagick(state, files().png, "png");
}
void BM_shrink_image_bytes_jpeg_24mp(benchmark::State& state) {
    ours(state, files().jpeg, "jpeg");
}
void BM_shrink_image_bytes_png_24mp(benchmark::State& state) {
    ours(state, files().png, "png");
}

BENCHMARK(BM_imagemagick_jpeg_24mp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_imagemagick_png_24mp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_shrink_image_bytes_jpeg_24mp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_shrink_image_bytes_png_24mp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
