// The four pixel commands through the program's invoke handler on a 24-megapixel picture, beside
// the library call alone, so the difference is what the IPC side adds (argument decoding, the
// copy of the body, the hop to the blocking pool, the frame copied into the reply):
//   hold           pixels_hold of 6000 × 4000 RGBA      vs  Image::from_vec of the same bytes
//   preview        pixels_filter on the 1024 proxy      vs  run_at on the proxy + into_frame
//                  (the time the page waits for a preview while a control moves; goal < 50 ms)
//   first preview  the same with the proxy still to make (the first move after a hold)
//   full           pixels_filter at full size           vs  run_at on the picture + into_frame
//   release        pixels_release of a held picture
//   heal           pixels_heal of a 1500 × 1000 picture with a 300 × 300 cover  vs  heal()
// Both sides run in this process. A pair's ratio is printed once the two gave the same result:
// the picture held under the handle is the library's picture byte for byte, and each reply's
// frame is the library's frame byte for byte. The first preview (the proxy made, then
// filtered), the proxy alone and the release stand alone: no library call does the same work.

#include <benchmark/benchmark.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "desktop/commands.h"
#include "pixels/filter.h"
#include "pixels/heal.h"
#include "pixels/image.h"

#include "bench/ratio.h"

namespace {

using nlohmann::json;

// One RGBA picture of this size is 6000 × 4000 × 4 = 96,000,000 bytes, so each copy of it weighs
// in the timings. heal_body also cuts its two smaller pictures out of it, which limits how far
// these numbers can shrink.
constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
constexpr std::uint32_t kPreviewEdge = 1024;

// The last result of each side of a comparison, by its name; once both are in, compared.
struct Results {
    // Empty means that side has not run yet, which is different from a result of zero bytes. A
    // later run of the same benchmark overwrites the earlier bytes.
    std::optional<std::string> ipc;
    std::optional<std::string> library;
};

// Built on first use and shared by every benchmark of the process. Looking a name up with []
// creates its empty entry, so neither side has to run first.
std::map<std::string, Results>& results() {
    static std::map<std::string, Results> all;
    return all;
}

// Called after each side stores its bytes. The first of a pair to finish returns at the check
// below and the second makes the comparison, so when only one side is run no check is recorded at
// all.
void compare_when_both(const std::string& what) {
    const Results& r = results()[what];
    if (!r.ipc || !r.library) return;
    const bool same = *r.ipc == *r.library;
    // Equal sizes do not mean equal pictures: when the message gives the same number twice, the
    // contents differ and not the length.
    kestrova::bench::record_check(what, same,
                                  same ? "the same " + std::to_string(r.ipc->size()) + " bytes"
                                       : "the reply's " + std::to_string(r.ipc->size()) +
                                             " bytes differ from the library's " +
                                             std::to_string(r.library->size()));
}

void keep_ipc(const std::string& what, std::string bytes) {
    results()[what].ipc = std::move(bytes);
    compare_when_both(what);
}

// Copies the bytes into a string, the form in which replies arrive, so that both sides compare
// with a plain ==.
void keep_library(const std::string& what, const std::vector<std::uint8_t>& bytes) {
    results()[what].library = std::string(bytes.begin(), bytes.end());
    compare_when_both(what);
}

// Each name is the key under which both sides store their bytes and also the name of the pair in
// main. The two benchmarks of a pair must use the same constant or they never meet.
const std::string kHold = "pixels_hold of 24 megapixels vs Image::from_vec";
const std::string kPreviewBlur = "gaussian blur preview on the 1024 proxy, IPC vs library";
const std::string kPreviewLens = "lens blur preview on the 1024 proxy, IPC vs library";
const std::string kPreviewMosaic = "mosaic preview on the 1024 proxy, IPC vs library";
const std::string kFullBlur = "gaussian blur of 24 megapixels, IPC vs library";
const std::string kHeal = "pixels_heal of 1500 x 1000 vs heal()";

// The pixels come from a fixed seed, so every run and both sides of a pair see the same bytes.
// They are made once and handed out by reference; callers that need their own copy make it
// themselves.
const std::string& body() {
    static const std::string bytes = [] {
        std::string b(std::size_t(kWidth) * kHeight * 4, '\0');
        std::uint32_t s = 1;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                char* p = b.data() + (std::size_t(y) * kWidth + x) * 4;
                // Unsigned arithmetic wraps at 2^32, which the generator relies on. From s = 1 the
                // first step gives 1015568748, whose top byte is 60, the blue of pixel (0, 0).
                s = s * 1664525u + 1013904223u;
                // Red rises from left to right and green from top to bottom. The division rounds
                // down: x = 3000 gives 127 and the last column, 5999, gives 254, so 255 is not
                // reached.
                p[0] = char(x * 255 / kWidth);
                p[1] = char(y * 255 / kHeight);
                // The top byte is taken because the low bits of such a generator repeat after
                // short periods.
                p[2] = char(s >> 24);
                p[3] = char(255);
            }
        }
        return b;
    }();
    return bytes;
}

// The library's side of the data: one picture made from a copy of body(), kept for the whole
// process and const, so no benchmark can change what the next one filters.
const kestrova::pixels::Image& picture() {
    static const kestrova::pixels::Image img = *kestrova::pixels::Image::from_vec(
        kWidth, kHeight, std::vector<std::uint8_t>(body().begin(), body().end()));
    return img;
}

// Each Handler has its own state, so a handle from one benchmark means nothing in another. state
// must stay declared before invoke, because members are initialized in that order and invoke is
// made from state.
struct Handler {
    std::shared_ptr<kestrova::desktop::ManagedState> state =
        std::make_shared<kestrova::desktop::ManagedState>();
    kestrova::platform::shell::InvokeHandler invoke = kestrova::desktop::invoke_handler(state);

    // Builds the invocation (not timed by the caller when it pauses), sends it, waits.
    std::pair<kestrova::platform::shell::ReplyKind, std::string> call(
        kestrova::platform::shell::Invocation inv) {
        // Turns the answer by callback into a blocking call. The promise is shared because a
        // promise cannot be copied while a callback may have to be. The handler must answer
        // exactly once: get() waits until it does, and a second set_value would throw.
        auto promise = std::make_shared<
            std::promise<std::pair<kestrova::platform::shell::ReplyKind, std::string>>>();
        auto answered = promise->get_future();
        inv.responder = kestrova::platform::shell::Responder(
            [promise](kestrova::platform::shell::ReplyKind k, std::string p) {
                promise->set_value({k, std::move(p)});
            });
        invoke(inv);
        return answered.get();
    }

    static kestrova::platform::shell::Invocation json_call(std::string command, json args) {
        kestrova::platform::shell::Invocation inv;
        inv.command = std::move(command);
        inv.body.json = std::move(args);
        return inv;
    }

    // The body holds pixels only, so the width and height travel as decimal text in the headers.
    // Filling the body copies all 96,000,000 bytes, which is why BM_HoldIpc builds this call with
    // the clock stopped.
    static kestrova::platform::shell::Invocation hold_call() {
        kestrova::platform::shell::Invocation inv;
        inv.command = "pixels_hold";
        inv.body.raw = true;
        inv.body.bytes = body();
        inv.headers = {{"x-width", std::to_string(kWidth)}, {"x-height", std::to_string(kHeight)}};
        return inv;
    }

    // Setup for the benchmarks that need a picture in place. A reply that is not JSON, or has no
    // "handle", makes parse or at throw, so a failed hold cannot pass for a handle.
    std::uint64_t hold() {
        auto r = call(hold_call());
        return json::parse(r.second).at("handle").get<std::uint64_t>();
    }
};

// The area is the whole picture in full-size pixels, even when a proxy is asked for; the library
// side gives its area in the proxy's own pixels instead.
json filter_args(std::uint64_t handle, const char* id, json params,
                 std::optional<std::uint32_t> edge) {
    json a = {{"handle", handle},
              {"filter", id},
              {"params", std::move(params)},
              {"area", {{"x", 0}, {"y", 0}, {"w", kWidth}, {"h", kHeight}}}};
    // Without an edge the key is left out altogether rather than sent as null; this is how
    // BM_FullBlurIpc asks for full size.
    if (edge) a["proxyEdge"] = *edge;
    return a;
}

void BM_HoldIpc(benchmark::State& state) {
    Handler h;
    std::pair<kestrova::platform::shell::ReplyKind, std::string> r;
    for (auto _ : state) {
        // Only the call is timed. The body's copy is made while the clock is stopped, and the move
        // below hands it over without making another.
        state.PauseTiming();
        kestrova::platform::shell::Invocation inv = Handler::hold_call();
        state.ResumeTiming();
        r = h.call(std::move(inv));
        if (r.first != kestrova::platform::shell::ReplyKind::Json)
            return state.SkipWithError(r.second.c_str());
    }
    // What the last hold keeps under its handle.
    const auto held = h.state->pixels->get(json::parse(r.second).at("handle").get<std::uint64_t>());
    // The reply carries just a handle, so the bytes to compare are read straight from the state's
    // store.
    if (!held) return state.SkipWithError("nothing is held under the handle the hold answered");
    keep_ipc(kHold, std::string(held->image().data.begin(), held->image().data.end()));
}

void BM_HoldLibrary(benchmark::State& state) {
    std::vector<std::uint8_t> kept;
    for (auto _ : state) {
        // The copy of body() into a vector is part of the timed work here, since from_vec takes
        // the vector as its own.
        auto img = kestrova::pixels::Image::from_vec(
            kWidth, kHeight, std::vector<std::uint8_t>(body().begin(), body().end()));
        if (!img) return state.SkipWithError(img.error().message().c_str());
        benchmark::DoNotOptimize(img->data.data());
        // Moving into kept frees the picture of the iteration before; with the clock stopped, that
        // release of 96,000,000 bytes is not counted.
        state.PauseTiming();
        kept = std::move(img->data);
        state.ResumeTiming();
    }
    keep_library(kHold, kept);
}

void preview_ipc(benchmark::State& state, const std::string& what, const char* id, json params) {
    Handler h;
    const std::uint64_t handle = h.hold();
    // An untimed first call makes the proxy, so the loop measures the filter on a proxy that
    // already exists. BM_FirstPreviewIpc measures the case without this call.
    h.call(Handler::json_call("pixels_filter", filter_args(handle, id, params, kPreviewEdge)));
    std::pair<kestrova::platform::shell::ReplyKind, std::string> r;
    for (auto _ : state) {
        r = h.call(
            Handler::json_call("pixels_filter", filter_args(handle, id, params, kPreviewEdge)));
        // A frame comes back as Raw. With any other kind the text of the reply becomes the reason
        // for skipping, and no bytes are kept to compare.
        if (r.first != kestrova::platform::shell::ReplyKind::Raw)
            return state.SkipWithError(r.second.c_str());
        benchmark::DoNotOptimize(r.second.data());
    }
    keep_ipc(what, std::move(r.second));
}

void preview_library(benchmark::State& state, const std::string& what, const char* id,
                     std::map<std::string, double> values) {
    // Made before the loop, as on the IPC side, so neither preview time includes the downscaling.
    const kestrova::pixels::Image proxy = picture().downscaled(kPreviewEdge);
    // The proxy's size relative to the full picture: a proxy 1024 wide gives 1024 / 6000, about
    // 0.171. The values stay those of the full picture, and BM_FullBlurLibrary passes 1.0 for the
    // same argument.
    const double scale = double(proxy.width) / double(kWidth);
    std::vector<std::uint8_t> frame;
    for (auto _ : state) {
        auto out =
            kestrova::pixels::run_at(id, proxy, {0, 0, proxy.width, proxy.height}, values, scale);
        if (!out) return state.SkipWithError(out.error().message().c_str());
        // Turning the result into a frame is timed too, because the reply on the other side is
        // already in that form.
        frame = std::move(*out).into_frame();
        benchmark::DoNotOptimize(frame.data());
    }
    keep_library(what, frame);
}

// The same braces become a JSON object here and a map of doubles in the library twin. The filter's
// id and value must be changed in both together, or the byte comparison fails.
void BM_PreviewBlurIpc(benchmark::State& s) {
    preview_ipc(s, kPreviewBlur, "gaussian_blur", {{"blur_radius", 20}});
}
void BM_PreviewBlurLibrary(benchmark::State& s) {
    preview_library(s, kPreviewBlur, "gaussian_blur", {{"blur_radius", 20}});
}
void BM_PreviewLensIpc(benchmark::State& s) {
    preview_ipc(s, kPreviewLens, "lens_blur", {{"lens_radius", 40}});
}
void BM_PreviewLensLibrary(benchmark::State& s) {
    preview_library(s, kPreviewLens, "lens_blur", {{"lens_radius", 40}});
}
void BM_PreviewMosaicIpc(benchmark::State& s) {
    preview_ipc(s, kPreviewMosaic, "mosaic", {{"mosaic_cell", 24}});
}
void BM_PreviewMosaicLibrary(benchmark::State& s) {
    preview_library(s, kPreviewMosaic, "mosaic", {{"mosaic_cell", 24}});
}

// The first move after a hold also makes the proxy.
void BM_FirstPreviewIpc(benchmark::State& state) {
    Handler h;
    for (auto _ : state) {
        state.PauseTiming();
        // A new hold in every iteration gives a handle that has no proxy yet; reusing one would
        // measure the ordinary preview from the second iteration on.
        const std::uint64_t handle = h.hold();
        state.ResumeTiming();
        auto r = h.call(Handler::json_call(
            "pixels_filter",
            filter_args(handle, "gaussian_blur", {{"blur_radius", 20}}, kPreviewEdge)));
        if (r.first != kestrova::platform::shell::ReplyKind::Raw)
            state.SkipWithError(r.second.c_str());
    }
}

// Gives the cost of the downscaling by itself, to set beside the difference between the first
// preview and the later ones.
void BM_ProxyLibrary(benchmark::State& state) {
    for (auto _ : state) {
        kestrova::pixels::Image proxy = picture().downscaled(kPreviewEdge);
        benchmark::DoNotOptimize(proxy.data.data());
    }
}

void BM_FullBlurIpc(benchmark::State& state) {
    Handler h;
    const std::uint64_t handle = h.hold();
    std::pair<kestrova::platform::shell::ReplyKind, std::string> r;
    for (auto _ : state) {
        r = h.call(Handler::json_call(
            "pixels_filter",
            filter_args(handle, "gaussian_blur", {{"blur_radius", 20}}, std::nullopt)));
        if (r.first != kestrova::platform::shell::ReplyKind::Raw)
            return state.SkipWithError(r.second.c_str());
    }
    keep_ipc(kFullBlur, std::move(r.second));
}

void BM_FullBlurLibrary(benchmark::State& state) {
    std::vector<std::uint8_t> frame;
    for (auto _ : state) {
        // The area and the blur radius repeat what BM_FullBlurIpc sends through filter_args, with
        // a scale of 1.0 because the picture is not reduced.
        auto out = kestrova::pixels::run_at("gaussian_blur", picture(), {0, 0, kWidth, kHeight},
                                            {{"blur_radius", 20}}, 1.0);
        if (!out) return state.SkipWithError(out.error().message().c_str());
        frame = std::move(*out).into_frame();
        benchmark::DoNotOptimize(frame.data());
    }
    keep_library(kFullBlur, frame);
}

void BM_ReleaseIpc(benchmark::State& state) {
    Handler h;
    for (auto _ : state) {
        state.PauseTiming();
        // Each release needs a picture of its own, so one is held first with the clock stopped.
        const std::uint64_t handle = h.hold();
        state.ResumeTiming();
        auto r = h.call(Handler::json_call("pixels_release", {{"handle", handle}}));
        // The reply is JSON text, so success is the word true; a reply of false also counts as an
        // error.
        if (r.second != "true") state.SkipWithError(r.second.c_str());
    }
}

constexpr std::uint32_t kHealW = 1500, kHealH = 1000;

// Packs three planes into one body, with n = 1,500,000 pixels: a picture of 4n bytes, a second of
// 4n and a cover of n, one byte per pixel. That makes 9n = 13,500,000 bytes, and BM_HealLibrary
// cuts the planes at the same offsets.
std::string heal_body() {
    const std::size_t n = std::size_t(kHealW) * kHealH;
    std::string b(9 * n, '\0');
    for (std::uint32_t y = 0; y < kHealH; ++y) {
        for (std::uint32_t x = 0; x < kHealW; ++x) {
            const std::size_t i = std::size_t(y) * kHealW + x;
            for (int c = 0; c < 4; ++c) {
                b[i * 4 + c] = body()[(std::size_t(y) * kWidth + x) * 4 + c];
                // The second picture is the part of the large one that starts at (1000, 1000), so
                // its content differs from the first. It reads up to column 2499 and row 1999,
                // which must stay inside kWidth and kHeight.
                b[4 * n + i * 4 + c] = body()[(std::size_t(y + 1000) * kWidth + x + 1000) * 4 + c];
            }
            // Marks a centred square of 300 × 300, 90,000 pixels, with 255 and leaves the rest 0.
            // Pixel (600, 350) has i = 525,600, so its mark is at byte 12,525,600.
            b[8 * n + i] = (x >= 600 && x < 900 && y >= 350 && y < 650) ? char(255) : '\0';
        }
    }
    return b;
}

void BM_HealIpc(benchmark::State& state) {
    Handler h;
    const std::string b = heal_body();
    std::pair<kestrova::platform::shell::ReplyKind, std::string> r;
    for (auto _ : state) {
        state.PauseTiming();
        kestrova::platform::shell::Invocation inv;
        inv.command = "pixels_heal";
        inv.body.raw = true;
        // Every iteration needs a fresh copy because the call takes the invocation over; the copy
        // is made with the clock stopped.
        inv.body.bytes = b;
        inv.headers = {{"x-width", std::to_string(kHealW)}, {"x-height", std::to_string(kHealH)}};
        state.ResumeTiming();
        r = h.call(std::move(inv));
        if (r.first != kestrova::platform::shell::ReplyKind::Raw)
            return state.SkipWithError(r.second.c_str());
    }
    keep_ipc(kHeal, std::move(r.second));
}

void BM_HealLibrary(benchmark::State& state) {
    const std::string b = heal_body();
    const std::size_t n = std::size_t(kHealW) * kHealH;
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    std::vector<std::uint8_t> healed;
    for (auto _ : state) {
        // The three ranges are views into b, with no copy: bytes 0 to 5,999,999, then 6,000,000 to
        // 11,999,999, then the cover from 12,000,000. b must therefore outlive the loop.
        auto out =
            kestrova::pixels::heal(kHealW, kHealH, {p, 4 * n}, {p + 4 * n, 4 * n}, {p + 8 * n, n});
        if (!out) return state.SkipWithError(out.error().c_str());
        healed = std::move(*out);
        benchmark::DoNotOptimize(healed.data());
    }
    keep_library(kHeal, healed);
}

}  // namespace

// Wall-clock time is needed because a command may do its work on another thread, while the calling
// thread only waits and uses almost no processor time. The macro ends in the registered benchmark,
// so further settings can be chained to it.
#define KESTROVA_MS(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()

KESTROVA_MS(BM_HoldIpc)->Iterations(5);
KESTROVA_MS(BM_HoldLibrary)->Iterations(5);
// With a minimum time the library may run the function several times with growing counts. Each run
// stores its bytes again, so the comparison uses the latest of each side.
KESTROVA_MS(BM_PreviewBlurIpc)->MinTime(1.0);
KESTROVA_MS(BM_PreviewBlurLibrary)->MinTime(1.0);
KESTROVA_MS(BM_PreviewLensIpc)->MinTime(1.0);
KESTROVA_MS(BM_PreviewLensLibrary)->MinTime(1.0);
KESTROVA_MS(BM_PreviewMosaicIpc)->MinTime(1.0);
KESTROVA_MS(BM_PreviewMosaicLibrary)->MinTime(1.0);
KESTROVA_MS(BM_FirstPreviewIpc)->Iterations(5);
KESTROVA_MS(BM_ProxyLibrary)->Iterations(5);
KESTROVA_MS(BM_FullBlurIpc)->Iterations(3);
KESTROVA_MS(BM_FullBlurLibrary)->Iterations(3);
// A fixed count, since the timed release is short beside the untimed hold before it; a count
// chosen from the timed part alone could mean a great many holds.
KESTROVA_MS(BM_ReleaseIpc)->Iterations(5);
KESTROVA_MS(BM_HealIpc)->Iterations(3);
KESTROVA_MS(BM_HealLibrary)->Iterations(3);

int main(int argc, char** argv) {
    // Each entry names a comparison, then its IPC benchmark and its library benchmark. The last
    // two are plain strings that repeat the function names, so renaming a function means changing
    // it here as well.
    return kestrova::bench::run_and_print_ratios(
        argc, argv,
        {{kHold, "BM_HoldIpc", "BM_HoldLibrary"},
         {kPreviewBlur, "BM_PreviewBlurIpc", "BM_PreviewBlurLibrary"},
         {kPreviewLens, "BM_PreviewLensIpc", "BM_PreviewLensLibrary"},
         {kPreviewMosaic, "BM_PreviewMosaicIpc", "BM_PreviewMosaicLibrary"},
         {kFullBlur, "BM_FullBlurIpc", "BM_FullBlurLibrary"},
         {kHeal, "BM_HealIpc", "BM_HealLibrary"}});
}
