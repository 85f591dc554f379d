// shrink_image_bytes against ImageMagick in one run, on a 6000×4000 picture stored as JPEG
// (quality 90) and as PNG, both sides as processes started the same way, their output drained
// through a pipe:
// - ours: bench/handoffs' driver reads the file, decodes it row by row into the triangle shrink
//   (1313×875), drops alpha, encodes JPEG quality 85 and base64, and prints the page's reply;
// - ImageMagick: `convert in -filter Triangle -resize 1313x875! -quality 85 out.jpg`, the same
//   work from file to file (it uses every core through OpenMP).
// Figures: wall time per run, from the start of the process to its reaping.
//
// Before a ratio is printed the two shrunk pictures of the pair are compared: both 1313×875,
// and the two decoded JPEGs within the tolerance below (two resamplers and two JPEG encoders
// never agree to the level, so the mean difference and the share of far-off channels are
// bounded, not zero).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <benchmark/benchmark.h>

#include "bench/process_run.h"
#include "bench/ratio.h"
#include "desktop/handoffs/picture.h"
#include "platform/base64.h"

namespace {

namespace fs = std::filesystem;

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
        std::ofstream(jpeg, std::ios::binary)
            << *kestrova::desktop::encode_jpeg(rgb, kWidth, kHeight, 90);
        std::vector<uint8_t> rgba(size_t{kWidth} * kHeight * 4);
        for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
            rgba[4 * i] = rgb[3 * i];
            rgba[4 * i + 1] = rgb[3 * i + 1];
            rgba[4 * i + 2] = rgb[3 * i + 2];
            rgba[4 * i + 3] = 255;
        }
        // Written by ImageMagick when it is there (its usual zlib level), else by our encoder.
        const fs::path raw = dir / "scene.rgba.png";
        std::ofstream(raw, std::ios::binary)
            << *kestrova::desktop::encode_png(rgba, kWidth, kHeight);
        const std::string cmd = "/usr/bin/convert '" + raw.string() + "' -alpha off '" +
                                png.string() + "' > /dev/null 2>&1";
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

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The JPEG each side wrote last, by picture ("jpeg", "png").
std::map<std::string, std::string>& ours_jpeg() {
    static std::map<std::string, std::string> m;
    return m;
}
std::map<std::string, std::string>& theirs_jpeg() {
    static std::map<std::string, std::string> m;
    return m;
}

std::string what_of(const std::string& key) {
    return "shrink of a 24-megapixel " + std::string(key == "jpeg" ? "JPEG" : "PNG") +
           ", both processes, beside ImageMagick convert";
}

// Mean difference per channel, in levels of 255, and the share of channels more than 16 levels
// apart: the bounds a pair of pictures must keep to count as the same shrink.
constexpr double kMeanTolerance = 1.0;
constexpr double kFarShareTolerance = 0.001;

void compare_when_both(const std::string& key) {
    auto a = ours_jpeg().find(key);
    auto b = theirs_jpeg().find(key);
    if (a == ours_jpeg().end() || b == theirs_jpeg().end()) return;
    const std::string what = what_of(key);
    const auto ours = kestrova::desktop::decode(a->second, 3);
    const auto theirs = kestrova::desktop::decode(b->second, 3);
    const auto size = kestrova::desktop::shrunk_size(kWidth, kHeight);
    if (!ours || !theirs) {
        return kestrova::bench::record_check(what, false, "a shrunk picture does not decode");
    }
    auto dims = [](const kestrova::desktop::Image& i) {
        return std::to_string(i.width) + "x" + std::to_string(i.height);
    };
    if (ours->width != size.width || ours->height != size.height || theirs->width != size.width ||
        theirs->height != size.height) {
        return kestrova::bench::record_check(what, false,
                                             "sizes " + dims(*ours) + " and " + dims(*theirs));
    }
    double sum = 0;
    std::size_t far = 0;
    for (std::size_t i = 0; i < ours->pixels.size(); ++i) {
        const int d = std::abs(int(ours->pixels[i]) - int(theirs->pixels[i]));
        sum += d;
        far += d > 16;
    }
    const double n = static_cast<double>(ours->pixels.size());
    const double mean = sum / n;
    const double far_share = static_cast<double>(far) / n;
    char detail[256];
    std::snprintf(detail, sizeof detail,
                  "both %s; mean channel difference %.2f (tolerance %.1f), %.3f %% of channels "
                  "more than 16 apart (tolerance %.1f %%)",
                  dims(*ours).c_str(), mean, kMeanTolerance, far_share * 100,
                  kFarShareTolerance * 100);
    kestrova::bench::record_check(what, mean <= kMeanTolerance && far_share <= kFarShareTolerance,
                                  detail);
}

// Runs `command` once an iteration, timed from its start to its reaping.
bool run_timed(benchmark::State& state, const std::vector<std::string>& command,
               std::string& printed) {
    for (auto _ : state) {
        printed.clear();
        const auto t0 = std::chrono::steady_clock::now();
        const auto status = kestrova::bench::run_draining(
            command, {}, [&](const char* bytes, std::size_t n) { printed.append(bytes, n); });
        const auto t1 = std::chrono::steady_clock::now();
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            state.SkipWithError((command.front() + " failed").c_str());
            return false;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    return true;
}

// ImageMagick's own program from the Debian package, started directly.
constexpr const char* kConvert = "/usr/bin/convert";

void imagemagick(benchmark::State& state, const fs::path& in, const std::string& key) {
    if (::access(kConvert, X_OK) != 0) {
        state.SkipWithError("ImageMagick's convert is not installed");
        return;
    }
    const auto size = kestrova::desktop::shrunk_size(kWidth, kHeight);
    const fs::path out = files().dir / ("im-" + key + ".jpg");
    std::string printed;
    if (!run_timed(state,
                   {kConvert, in.string(), "-filter", "Triangle", "-resize",
                    std::to_string(size.width) + "x" + std::to_string(size.height) + "!",
                    "-quality", "85", out.string()},
                   printed)) {
        return;
    }
    theirs_jpeg()[key] = slurp(out);
    compare_when_both(key);
}

void ours(benchmark::State& state, const fs::path& in, const std::string& key) {
    std::string printed;
    if (!run_timed(state, {KESTROVA_BENCH_HANDOFFS_CLI, "shrink", in.string()}, printed)) return;
    const auto reply = nlohmann::json::parse(printed, nullptr, false);
    if (reply.is_discarded() || !reply.contains("dataBase64")) {
        return state.SkipWithError("the driver printed no reply");
    }
    auto jpeg = kestrova::platform::base64::decode(reply["dataBase64"].get<std::string>());
    if (!jpeg) return state.SkipWithError(jpeg.error().c_str());
    ours_jpeg()[key] = std::move(*jpeg);
    compare_when_both(key);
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

#define KESTROVA_PROCESS_BENCH(name) \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2)

KESTROVA_PROCESS_BENCH(BM_imagemagick_jpeg_24mp);
KESTROVA_PROCESS_BENCH(BM_imagemagick_png_24mp);
KESTROVA_PROCESS_BENCH(BM_shrink_image_bytes_jpeg_24mp);
KESTROVA_PROCESS_BENCH(BM_shrink_image_bytes_png_24mp);

}  // namespace

int main(int argc, char** argv) {
    return kestrova::bench::run_and_print_ratios(
        argc, argv,
        {{what_of("jpeg"), "BM_shrink_image_bytes_jpeg_24mp", "BM_imagemagick_jpeg_24mp"},
         {what_of("png"), "BM_shrink_image_bytes_png_24mp", "BM_imagemagick_png_24mp"}});
}
