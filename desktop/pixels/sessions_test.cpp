// Held pictures: handles, eviction by age of holding, proxies made once per edge, and filter
// runs on a picture or its proxy, also while the picture is released under them.

#include "desktop/pixels/sessions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <variant>

#include "pixels/filter.h"

namespace kestrova::desktop {
namespace {

using Values = std::map<std::string, double>;

pixels::Image picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = i % 4 == 3 ? 255 : std::uint8_t(seed >> 24);
    }
    return std::move(*pixels::Image::from_vec(w, h, std::move(bytes)));
}

std::pair<std::uint32_t, std::uint32_t> frame_size(const std::vector<std::uint8_t>& frame) {
    std::uint32_t w = 0, h = 0;
    std::memcpy(&w, frame.data(), 4);
    std::memcpy(&h, frame.data() + 4, 4);
    return {w, h};
}

// Each step holds a picture (0) or releases a handle; after it, these handles are held.
struct Step {
    std::uint64_t release = 0;
    std::uint64_t handle = 0;  // the handle a hold answers, or whether a release found it
    std::vector<std::uint64_t> held;
};

TEST(PixelSessions, EvictionFollowsTheOrderOfHolding) {
    const std::vector<std::pair<std::string, std::vector<Step>>> table = {
        {"four in a row", {{0, 1, {1}}, {0, 2, {1, 2}}, {0, 3, {1, 2, 3}}, {0, 4, {2, 3, 4}}}},
        {"a release makes room",
         {{0, 1, {1}},
          {0, 2, {1, 2}},
          {0, 3, {1, 2, 3}},
          {2, 1, {1, 3}},
          {0, 4, {1, 3, 4}},
          {0, 5, {3, 4, 5}}}},
        {"release twice, and a handle never given",
         {{0, 1, {1}}, {1, 1, {}}, {1, 0, {}}, {9, 0, {}}, {0, 2, {2}}}},
        {"an evicted handle is not released again",
         {{0, 1, {1}}, {0, 2, {1, 2}}, {0, 3, {1, 2, 3}}, {0, 4, {2, 3, 4}}, {1, 0, {2, 3, 4}}}},
    };
    for (const auto& [name, steps] : table) {
        SCOPED_TRACE(name);
        PixelSessions sessions;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = steps[i];
            if (s.release == 0) {
                EXPECT_EQ(sessions.hold(picture(2, 2)), s.handle);
            } else {
                EXPECT_EQ(sessions.release(s.release), s.handle == 1);
            }
            EXPECT_EQ(sessions.handles(), s.held);
            for (std::uint64_t h = 1; h <= 6; ++h) {
                const bool held = std::find(s.held.begin(), s.held.end(), h) != s.held.end();
                EXPECT_EQ(sessions.get(h) != nullptr, held) << h;
            }
        }
    }
}

TEST(PixelSessions, LookingUpDoesNotProtectFromEviction) {
    PixelSessions sessions;
    for (int i = 0; i < 3; ++i) sessions.hold(picture(1, 1));
    auto first = sessions.get(1);
    ASSERT_TRUE(first);
    sessions.hold(picture(1, 1));
    EXPECT_EQ(sessions.get(1), nullptr);
    // The reference taken before still reads the picture.
    EXPECT_EQ(first->image().width, 1u);
}

TEST(PixelSessions, RacingHoldsKeepThreeAndUseEveryHandleOnce) {
    PixelSessions sessions;
    std::latch start(8);
    std::vector<std::uint64_t> given(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            given[t] = sessions.hold(picture(3, 2, t));
        });
    }
    for (auto& t : threads) t.join();
    std::sort(given.begin(), given.end());
    EXPECT_EQ(given, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    const auto held = sessions.handles();
    EXPECT_EQ(held.size(), 3u);
    for (std::uint64_t h : held) EXPECT_NE(sessions.get(h), nullptr);
}

TEST(PixelSessions, ProxiesAreMadeOncePerEdgeAndReused) {
    Held held(picture(40, 20));
    auto a = held.proxy(10);
    EXPECT_EQ(held.proxy(10), a);
    EXPECT_EQ(a->width, 10u);
    EXPECT_EQ(a->height, 5u);
    EXPECT_EQ(held.proxy_edges(), (std::vector<std::uint32_t>{10}));

    // Filter runs at the same edge share it; another edge makes a second one.
    const pixels::Rect all{0, 0, 40, 20};
    ASSERT_TRUE(filter_frame(held, "mosaic", {}, all, 10));
    ASSERT_TRUE(filter_frame(held, "gaussian_blur", {}, all, 10));
    EXPECT_EQ(held.proxy(10), a);
    EXPECT_EQ(held.proxy_edges(), (std::vector<std::uint32_t>{10}));
    ASSERT_TRUE(filter_frame(held, "mosaic", {}, all, 16));
    EXPECT_EQ(held.proxy_edges(), (std::vector<std::uint32_t>{10, 16}));
    // An edge at or above the longer side makes no proxy.
    ASSERT_TRUE(filter_frame(held, "mosaic", {}, all, 40));
    ASSERT_TRUE(filter_frame(held, "mosaic", {}, all, 0));
    EXPECT_EQ(held.proxy_edges(), (std::vector<std::uint32_t>{10, 16}));
}

TEST(PixelSessions, RequestsForOneEdgeAtOnceMakeOneProxy) {
    Held held(picture(300, 200));
    std::latch start(6);
    std::vector<std::shared_ptr<const pixels::Image>> got(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            got[t] = held.proxy(64);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& p : got) EXPECT_EQ(p, got[0]);
    EXPECT_EQ(held.proxy_edges(), (std::vector<std::uint32_t>{64}));
}

TEST(PixelSessions, FilterFrameOnPictureOrProxy) {
    const pixels::Image source = picture(100, 50);
    Held held(source.clone());
    const Values blur{{"blur_radius", 4}};

    // Below the longer side: a proxy-sized frame, the area and the radius scaled.
    auto small = filter_frame(held, "gaussian_blur", blur, pixels::Rect{20, 10, 40, 20}, 50);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(frame_size(*small), std::make_pair(50u, 25u));
    const pixels::Image proxy = source.downscaled(50);
    auto want = pixels::run_at("gaussian_blur", proxy, pixels::Rect{10, 5, 20, 10}, blur, 0.5);
    ASSERT_TRUE(want);
    EXPECT_EQ(*small, std::move(*want).into_frame());

    // At or above the longer side: full size, the area clamped into the picture.
    const pixels::Rect past{90, 40, 50, 50};
    for (std::uint32_t edge : {100u, 5000u}) {
        auto full = filter_frame(held, "gaussian_blur", blur, past, edge);
        ASSERT_TRUE(full) << full.error();
        EXPECT_EQ(frame_size(*full), std::make_pair(100u, 50u));
        auto clamped =
            pixels::run_at("gaussian_blur", source, pixels::Rect{90, 40, 10, 10}, blur, 1.0);
        EXPECT_EQ(*full, std::move(*clamped).into_frame());
    }
    // No edge, or 0: the area as given, so one reaching past the picture fails.
    for (std::optional<std::uint32_t> edge : {std::optional<std::uint32_t>{}, std::optional(0u)}) {
        EXPECT_EQ(filter_frame(held, "gaussian_blur", blur, past, edge).error(),
                  "the area Rect { x: 90, y: 40, w: 50, h: 50 } is not inside a 100\xC3\x97"
                  "50 image");
    }
    EXPECT_EQ(filter_frame(held, "sepia", {}, past, 50).error(),
              "there is no filter called 'sepia'");
    EXPECT_EQ(filter_frame(held, "gaussian_blur", {{"radius", 1}}, past, 50).error(),
              "'radius' is not a control of Gaussian Blur, which takes blur_radius");
    // An area wholly beyond the proxy collapses to its last column.
    auto edge_column = filter_frame(held, "mosaic", {}, pixels::Rect{5000, 0, 10, 10}, 50);
    ASSERT_TRUE(edge_column);
    EXPECT_EQ(frame_size(*edge_column), std::make_pair(50u, 25u));
}

TEST(PixelSessions, ReleaseDuringAFilterLetsItFinish) {
    PixelSessions sessions;
    const pixels::Image source = picture(900, 700);
    const std::uint64_t handle = sessions.hold(source.clone());
    auto held = sessions.get(handle);
    ASSERT_TRUE(held);
    const Values blur{{"blur_radius", 30}};
    const pixels::Rect all{0, 0, 900, 700};

    std::expected<std::vector<std::uint8_t>, std::string> result;
    std::latch started(2);
    // The run keeps its own reference, as the command's task does.
    std::thread run([&, mine = held] {
        started.arrive_and_wait();
        result = filter_frame(*mine, "gaussian_blur", blur, all, std::nullopt);
    });
    started.arrive_and_wait();
    EXPECT_TRUE(sessions.release(handle));
    held.reset();
    // Later calls no longer know it; holding more pictures evicts nothing it still needs.
    EXPECT_EQ(sessions.get(handle), nullptr);
    for (int i = 0; i < 3; ++i) sessions.hold(picture(2, 2));
    run.join();

    ASSERT_TRUE(result) << result.error();
    auto want = pixels::run_at("gaussian_blur", source, all, blur, 1.0);
    EXPECT_EQ(*result, std::move(*want).into_frame());
}

}  // namespace
}  // namespace kestrova::desktop
