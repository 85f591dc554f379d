/*
 * Checks the Gaussian line blur on both sides of its switch at σ = 3: which operator is picked and
 * how far it reaches, then what comes out for tiny σ and for short, constant and impulse lines.
 * Those results are held to a tolerance around values known in advance or summed directly from the
 * weights. The last test is stricter: blurring interleaved lines has to give the same bits as
 * blurring each line alone.
 */
#include "pixels/gaussian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace kestrova::pixels {
namespace {

// The channels carry v, 2v, 3v and a constant 100, so a mix-up between channels shows: 77 gives
// 231 in the third.
std::vector<Sample> line_of(std::vector<float> values) {
    std::vector<Sample> line;
    for (float v : values) line.push_back(Sample{{v, v * 2, v * 3, 100}});
    return line;
}

TEST(GaussianChoice, KernelUpToThreeRecursiveAbove) {
    struct Case {
        double sigma;
        bool kernel;
        std::size_t reach;
    };
    // The expected reach is ⌈3.5σ⌉ for the kernel and ⌈3σ⌉ for the recursive filter, so it drops
    // from 11 to 10 just past the switch.
    const Case cases[] = {
        {3.0, true, 11},      // ⌈10.5⌉, 23 weights
        {3.0001, false, 10},  // ⌈9.0003⌉
        {0.1, true, 1},      {250.0, false, 750}, {5.0, false, 15},
    };
    for (const Case& c : cases) {
        Gaussian g = Gaussian::for_sigma(c.sigma);
        EXPECT_EQ(g.kernel() != nullptr, c.kernel) << c.sigma;
        EXPECT_EQ(g.reach(), c.reach) << c.sigma;
        if (c.kernel) {
            EXPECT_EQ(g.kernel()->weights.size(), 2 * c.reach + 1);
        }
    }
    const Kernel k = Kernel::for_sigma(3.0);
    float sum = 0;
    for (float w : k.weights) sum += w;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    EXPECT_EQ(k.weights.front(), k.weights.back());
}

TEST(GaussianKernel, TinySigmaLeavesTheLineAsItWas) {
    const Kernel k = Kernel::for_sigma(0.1);
    ASSERT_EQ(k.radius, 1u);
    // The ratio of neighbour to centre is exp(−1 / (2 × 0.1²)) = e⁻⁵⁰, about 1.9e-22, which f32
    // still holds as a nonzero number between the two bounds.
    EXPECT_LT(k.weights[0] / k.weights[1], 1e-21f);
    EXPECT_GT(k.weights[0] / k.weights[1], 1e-23f);
    auto line = line_of({3, 200, 7, 0, 255, 19});
    const auto before = line;
    Scratch scratch;
    Gaussian::for_sigma(0.1).apply(line, scratch);
    for (std::size_t i = 0; i < line.size(); ++i)
        for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(line[i].v[ch], before[i].v[ch], 1e-4);
}

TEST(GaussianKernel, ShortLineRepeatsItsEndSamples) {
    // Five samples under a kernel of radius 11: every outside read is the nearer end sample.
    const Kernel k = Kernel::for_sigma(3.0);
    auto line = line_of({10, 50, 0, 90, 30});
    std::vector<Sample> out(line.size());
    k.run(line, out);
    for (std::size_t p = 0; p < line.size(); ++p) {
        double want = 0;
        // For p = 0 the twelve offsets from −11 to 0 all read sample 0.
        for (std::ptrdiff_t off = -11; off <= 11; ++off) {
            std::ptrdiff_t q = std::clamp<std::ptrdiff_t>(std::ptrdiff_t(p) + off, 0, 4);
            want += double(k.weights[off + 11]) * line[q].v[0];
        }
        EXPECT_NEAR(out[p].v[0], want, 1e-3) << p;
    }
}

TEST(GaussianOperators, OneSampleAndConstantLinesComeBackUnchanged) {
    // Two σ use the kernel and three the recursive filter; a gain other than one, or ends not
    // continued by their own value, would shift these lines.
    for (double sigma : {1.5, 3.0, 3.0001, 8.0, 120.0}) {
        Gaussian g = Gaussian::for_sigma(sigma);
        Scratch scratch;
        auto one = line_of({77});
        g.apply(one, scratch);
        EXPECT_NEAR(one[0].v[0], 77, 1e-3) << sigma;
        EXPECT_NEAR(one[0].v[2], 231, 1e-3) << sigma;
        auto flat = line_of(std::vector<float>(500, 42));
        g.apply(flat, scratch);
        for (const Sample& s : flat) {
            EXPECT_NEAR(s.v[0], 42, 1e-3) << sigma;
            EXPECT_NEAR(s.v[3], 100, 1e-3) << sigma;
        }
    }
}

TEST(GaussianRecursive, ImpulseSumsToOneWithTheBellsPeak) {
    std::vector<float> values(2001, 0);
    // The impulse sits 200σ from either end, so the ends have no visible part in the sum.
    values[1000] = 1;
    auto line = line_of(values);
    Scratch scratch;
    Gaussian g = Gaussian::for_sigma(5.0);
    ASSERT_NE(g.recursive(), nullptr);
    g.apply(line, scratch);
    double sum = 0;
    for (const Sample& s : line) sum += s.v[0];
    EXPECT_NEAR(sum, 1.0, 1e-5);
    // The continuous bell peaks at about 0.0798 here; 0.1 % of that is allowed.
    double peak = 1.0 / (5.0 * std::sqrt(2.0 * std::numbers::pi));
    EXPECT_NEAR(line[1000].v[0], peak, peak * 0.001);
    EXPECT_NEAR(line[1000 - 5].v[0], line[1000 + 5].v[0], 1e-7);  // symmetric
}

TEST(GaussianLines, InterleavedLinesBlurExactlyAsEachAlone) {
    std::uint32_t seed = 3;
    for (double sigma : {0.7, 3.0, 4.2, 60.0}) {
        for (std::size_t n : {1u, 2u, 4u, 5u, 9u, 300u}) {
            const std::size_t K = 5;
            std::vector<Sample> in(n * K), out(n * K);
            // Unsigned wrap-around gives the same sequence on every run, and the top 16 bits are
            // whole numbers up to 65535, which f32 holds exactly.
            for (Sample& s : in)
                for (float& v : s.v) v = float((seed = seed * 1664525u + 1013904223u) >> 16);
            Gaussian g = Gaussian::for_sigma(sigma);
            Scratch scratch;
            g.apply_lines(Lines{in.data(), out.data(), n, K}, scratch);
            for (std::size_t k = 0; k < K; ++k) {
                std::vector<Sample> alone(n);
                for (std::size_t p = 0; p < n; ++p) alone[p] = in[p * K + k];
                // The scratch still holds values from the interleaved run, so a result that
                // depended on leftovers would differ here.
                g.apply(alone, scratch);
                for (std::size_t p = 0; p < n; ++p)
                    ASSERT_EQ(std::memcmp(alone[p].v, out[p * K + k].v, sizeof alone[p].v), 0)
                        << "σ " << sigma << " n " << n << " line " << k << " at " << p;
            }
        }
    }
}

}  // namespace
}  // namespace kestrova::pixels
