// The pixel engine's filters on a 24-megapixel RGBA picture (6000 × 4000), with all threads,
// beside the outside tools blurring the same picture in the same run:
//   vips gaussblur (libvips) at σ 5 and 50, on the picture in vips' own format, in floating
//   point with its kernel reaching as far as ours (amplitude 0.002, 3.5 σ);
//   convert -gaussian-blur (ImageMagick, a 2-D kernel) at σ 5, and convert -blur (its separable
//   blur) at σ 5 and 50, on the raw RGBA bytes (Debian's ImageMagick program, started directly).
// The tools' times include reading and writing the picture; the "copy" entries time the same
// command without the blur, so the blur alone is the difference.
// BM_MemcpyPicture is one memcpy of the picture: the memory-bandwidth yardstick of one pass.
//
// The ratio lines set our blur as a process (bench/pixels' own driver: read the raw picture,
// blur, write it) beside `vips gaussblur` and ImageMagick's two blurs, all started the same way,
// once their pictures were found to agree: every channel of every pixel within the stated
// tolerance, away from the picture's edges and its transparent corner by the kernel's reach
// (3.5 σ), where the tools treat the outside of the picture and the alpha channel each in their
// own way. The other filters have no outside tool that computes the same picture: their figures
// stand alone, with no ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/ratio.h"
#include "pixels/filter.h"
#include "pixels/image.h"
#include "pixels/parallel.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;

// Smooth gradients, hard-edged shapes, some grain and a transparent corner: enough structure
// that no filter meets a trivial case.
const kestrova::pixels::Image& picture() {
    static const kestrova::pixels::Image img = [] {
        std::vector<std::uint8_t> bytes(std::size_t(kWidth) * kHeight * 4);
        std::uint32_t s = 1;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* p = bytes.data() + (std::size_t(y) * kWidth + x) * 4;
                s = s * 1664525u + 1013904223u;
                std::uint8_t grain = std::uint8_t((s >> 24) & 15);
                bool box = ((x / 400) + (y / 300)) % 3 == 0;
                p[0] = std::uint8_t(x * 255 / kWidth) ^ grain;
                p[1] = std::uint8_t(y * 255 / kHeight) + grain;
                p[2] = box ? 240 : 30;
                p[3] = (x < 500 && y < 500) ? std::uint8_t(x / 2) : 255;
            }
        }
        return std::move(*kestrova::pixels::Image::from_vec(kWidth, kHeight, std::move(bytes)));
    }();
    return img;
}

void run_filter(benchmark::State& state, const char* id, std::map<std::string, double> values) {
    const kestrova::pixels::Image& src = picture();
    const kestrova::pixels::Rect area{0, 0, src.width, src.height};
    for (auto _ : state) {
        auto out = kestrova::pixels::run_at(id, src, area, values, 1.0);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(src.data.size()));
    state.counters["threads"] = double(kestrova::pixels::threads());
}

void BM_MemcpyPicture(benchmark::State& state) {
    const kestrova::pixels::Image& src = picture();
    std::vector<std::uint8_t> dst(src.data.size());
    std::memset(dst.data(), 1, dst.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(src.data.size()));
}

// The picture written once for the outside tools: raw RGBA bytes and vips' own format.
struct Files {
    fs::path dir, raw, v;
    bool vips = false;
    bool convert = false;
};

// ImageMagick's own program from the Debian package.
constexpr const char* kConvert = "/usr/bin/convert";

bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

const Files& files() {
    static const Files f = [] {
        Files out;
        std::string tmpl = (fs::temp_directory_path() / "kestrova-bench-pixels-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::exit(1);
        out.dir = tmpl;
        out.raw = out.dir / "picture.rgba";
        out.v = out.dir / "picture.v";
        std::ofstream(out.raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(picture().data.data()),
                   std::streamsize(picture().data.size()));
        out.vips = have("vips") && std::system(("vips rawload '" + out.raw.string() + "' '" +
                                                out.v.string() + "' 6000 4000 4")
                                                   .c_str()) == 0;
        out.convert = ::access(kConvert, X_OK) == 0;
        return out;
    }();
    return f;
}

void run_tool(benchmark::State& state, bool available, const std::string& cmd) {
    if (!available) {
        state.SkipWithError("tool not installed");
        return;
    }
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = std::system(cmd.c_str());
        auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError(("failed: " + cmd).c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(picture().data.size()));
}

std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

void BM_VipsGaussblur(benchmark::State& state) {
    const Files& f = files();
    run_tool(state, f.vips,
             "vips gaussblur " + q(f.v) + " " + q(f.dir / "vips-out.v") + " " +
                 std::to_string(state.range(0)) + " --precision float --min-ampl 0.002");
}

// Ours as a process, timed as the outside tools are.
void BM_GaussianBlurProcess(benchmark::State& state) {
    const Files& f = files();
    run_tool(state, true,
             std::string(KESTROVA_BENCH_PIXELS_CLI) + " blur " + q(f.raw) + " 6000 4000 " +
                 std::to_string(state.range(0)) + " " + q(f.dir / "ours-out.rgba"));
}

// vips' last picture as raw RGBA bytes; none when it cannot be converted.
std::optional<fs::path> vips_picture() {
    const Files& f = files();
    const fs::path theirs = f.dir / "vips-out.rgba";
    // vips wrote floating point: brought to bytes first (untimed).
    const fs::path bytes_v = f.dir / "vips-out-uchar.v";
    if (std::system(("vips cast " + q(f.dir / "vips-out.v") + " " + q(bytes_v) + " uchar && " +
                     "vips rawsave " + q(bytes_v) + " " + q(theirs))
                        .c_str()) != 0)
        return std::nullopt;
    return theirs;
}

// Our picture (left by our last run) and `theirs` (raw RGBA) for the same σ: the largest
// difference of one channel inside the compared area, or none when a picture is missing.
std::optional<int> largest_difference(std::int64_t sigma, const std::optional<fs::path>& theirs) {
    const Files& f = files();
    if (!theirs) return std::nullopt;
    auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
    };
    const auto a = bytes(f.dir / "ours-out.rgba");
    const auto b = bytes(*theirs);
    const std::size_t n = std::size_t(kWidth) * kHeight * 4;
    if (a.size() != n || b.size() != n) return std::nullopt;
    const auto reach = static_cast<std::uint32_t>(std::ceil(3.5 * double(sigma))) + 1;
    int worst = 0;
    for (std::uint32_t y = reach; y + reach < kHeight; ++y) {
        for (std::uint32_t x = reach; x + reach < kWidth; ++x) {
            if (x < 500 + reach && y < 500 + reach) continue;  // the transparent corner
            const std::size_t at = (std::size_t(y) * kWidth + x) * 4;
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(int(a[at + c]) - int(b[at + c])));
        }
    }
    return worst;
}

void BM_VipsCopy(benchmark::State& state) {
    const Files& f = files();
    run_tool(state, f.vips, "vips copy " + q(f.v) + " " + q(f.dir / "vips-out.v"));
}

// ImageMagick's picture after `op` (raw RGBA), one file per operation.
fs::path im_out(const std::string& op) {
    return files().dir / ("im-out-" + op + ".rgba");
}

std::string convert_cmd(const Files& f, const std::string& op, const std::string& args) {
    return std::string(kConvert) + " -size 6000x4000 -depth 8 rgba:" + q(f.raw) + " " + args +
           " rgba:" + q(im_out(op));
}

void BM_ImageMagickGaussianBlur(benchmark::State& state) {
    const Files& f = files();
    run_tool(state, f.convert,
             convert_cmd(f, "gaussian-blur", "-gaussian-blur 0x" + std::to_string(state.range(0))));
}

void BM_ImageMagickBlur(benchmark::State& state) {
    const Files& f = files();
    run_tool(state, f.convert, convert_cmd(f, "blur", "-blur 0x" + std::to_string(state.range(0))));
}

void BM_ImageMagickCopy(benchmark::State& state) {
    run_tool(state, files().convert, convert_cmd(files(), "copy", ""));
}

#define FILTER_BENCH(name, id, key, extra)     \
    void name(benchmark::State& state) {       \
        std::map<std::string, double> v extra; \
        v[key] = double(state.range(0));       \
        run_filter(state, id, v);              \
    }                                          \
    BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()

FILTER_BENCH(BM_GaussianBlur, "gaussian_blur", "blur_radius", {})
    ->Arg(5)
    ->Arg(50)
    ->Arg(250)
    ->MinTime(1.0);
FILTER_BENCH(BM_UnsharpMask, "unsharp_mask", "sharpen_radius", {})->Arg(5)->Arg(50)->Arg(250);
FILTER_BENCH(BM_LensBlur, "lens_blur", "lens_radius",
             ({{"lens_brightness", 50}, {"lens_threshold", 230}}))
    ->Arg(5)
    ->Arg(20)
    ->Arg(100)
    ->Iterations(2);
FILTER_BENCH(BM_MotionBlur, "motion_blur", "motion_distance", ({{"motion_angle", 30}}))
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000);
FILTER_BENCH(BM_Twirl, "twirl", "twirl_angle", {})->Arg(50)->Arg(300)->Arg(999);
FILTER_BENCH(BM_Emboss, "emboss", "emboss_height", {})->Arg(3)->Arg(20)->Arg(100);
FILTER_BENCH(BM_Mosaic, "mosaic", "mosaic_cell", {})->Arg(4)->Arg(20)->Arg(200);
FILTER_BENCH(BM_AddNoise, "add_noise", "noise_amount", ({{"noise_colour", 50}}))
    ->Arg(5)
    ->Arg(30)
    ->Arg(100);

BENCHMARK(BM_MemcpyPicture)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GaussianBlurProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Arg(5)
    ->Arg(50)
    ->Iterations(2);
BENCHMARK(BM_VipsCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_VipsGaussblur)->Unit(benchmark::kMillisecond)->UseManualTime()->Arg(5)->Iterations(2);
// Near a minute a run at σ 50 (and over two at σ 250, left out): once is enough.
BENCHMARK(BM_VipsGaussblur)->Unit(benchmark::kMillisecond)->UseManualTime()->Arg(50)->Iterations(1);
BENCHMARK(BM_ImageMagickCopy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
// The 2-D kernel grows with σ²: beyond σ 5 one run takes minutes, so only the separable blur
// goes further.
BENCHMARK(BM_ImageMagickGaussianBlur)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Arg(5)
    ->Iterations(1);
BENCHMARK(BM_ImageMagickBlur)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Arg(5)
    ->Arg(50)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // KESTROVA_BENCH_THREADS=n limits the engine's parallel loops, to see how they scale.
    std::optional<kestrova::pixels::ThreadLimit> limit;
    if (const char* n = std::getenv("KESTROVA_BENCH_THREADS")) limit.emplace(std::atoi(n));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Each σ in turn: ours, then vips and ImageMagick's blurs, each tool's picture compared with
    // ours as soon as it is written; then everything else.
    // --benchmark_filter=pairs runs the compared pairs alone; with a filter of one's own, only
    // what it selects runs (and no pair is compared).
    kestrova::bench::RecordingReporter reporter;
    std::vector<kestrova::bench::Comparison> pairs;
    const std::string filter = benchmark::GetBenchmarkFilter();
    const bool whole = filter.empty() || filter == "." || filter == "all";
    const bool pairs_only = filter == "pairs";
    for (const std::int64_t sigma : {5, 50}) {
        if (!whole && !pairs_only) break;
        const std::string s = std::to_string(sigma);
        const std::string ours = "BM_GaussianBlurProcess/" + s;
        benchmark::RunSpecifiedBenchmarks(&reporter, "^" + ours + "/");
        if (reporter.seconds(ours) <= 0) continue;
        struct Tool {
            std::string what;
            std::string bench;
            std::function<std::optional<fs::path>()> picture;
        };
        std::vector<Tool> tools = {
            {"gaussian blur σ " + s + ", 24 megapixels, both processes, every thread",
             "BM_VipsGaussblur/" + s, vips_picture},
            {"gaussian blur σ " + s + " beside ImageMagick -blur, both processes",
             "BM_ImageMagickBlur/" + s, [] { return std::optional(im_out("blur")); }},
        };
        if (sigma == 5) {
            tools.push_back({"gaussian blur σ 5 beside ImageMagick -gaussian-blur, both processes",
                             "BM_ImageMagickGaussianBlur/5",
                             [] { return std::optional(im_out("gaussian-blur")); }});
        }
        for (const Tool& tool : tools) {
            benchmark::RunSpecifiedBenchmarks(&reporter, "^" + tool.bench + "/");
            if (reporter.seconds(tool.bench) <= 0) continue;
            constexpr int kTolerance = 2;  // levels of 255, per channel
            const auto worst = largest_difference(sigma, tool.picture());
            kestrova::bench::record_check(
                tool.what, worst && *worst <= kTolerance,
                worst ? "largest channel difference " + std::to_string(*worst) + " (tolerance " +
                            std::to_string(kTolerance) + ") away from edges and the clear corner"
                      : std::string("a picture is missing"));
            pairs.push_back({tool.what, ours, tool.bench});
        }
    }
    if (whole) {
        benchmark::RunSpecifiedBenchmarks(
            &reporter,
            "-^(BM_GaussianBlurProcess|BM_VipsGaussblur|BM_ImageMagickBlur|"
            "BM_ImageMagickGaussianBlur)/");
    } else if (!pairs_only) {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    kestrova::bench::print_ratios(reporter, pairs);
    benchmark::Shutdown();
    if (!files().dir.empty()) fs::remove_all(files().dir);
    return 0;
}
