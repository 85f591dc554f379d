/*
 * Blurs lines of four-channel samples with a Gaussian, by direct weighted sums for sigma up to 3
 * and by a recursive filter above that. Gaussian picks one of the two when it is built, then
 * forwards each call to the Kernel or Recursive it holds. Both work on K interleaved lines, where
 * sample k of position q sits at q × K + k, and both write to a buffer that must not overlap the
 * input. The single-line entry points that work in place therefore filter into a temporary buffer
 * and copy back. Coefficients are computed once in for_sigma and stay unchanged while lines are
 * filtered.
 */
#include "pixels/gaussian.h"

#include "pixels/simd.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrova::pixels {

namespace {

// Element-wise vectors: each lane is one channel, computed with exactly the scalar operations
// in the same order, so the bytes do not depend on the vector width the compiler picks. The
// helpers that pass vectors are always inlined: the AVX version of a function and a plain one
// pass 32-byte vectors differently, so no call may cross between them.
typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

// The negated test sends NaN to 0 along with zero and negatives. The upper literal rounds to 2^64
// as a double, so whatever passes both tests fits a 64-bit size and the cast is defined.
std::size_t saturate_size(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return SIZE_MAX;
    return static_cast<std::size_t>(v);
}

[[gnu::always_inline]] inline v4f load(const Sample& s) {
    v4f v;
    // Copying the bytes avoids both an alignment demand on Sample and an aliasing problem.
    std::memcpy(&v, s.v, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(Sample& s, v4f v) {
    std::memcpy(s.v, &v, sizeof v);
}
[[gnu::always_inline]] inline v4d widen(const Sample& s) {
    return __builtin_convertvector(load(s), v4d);
}

// Sample q of line k, the end samples repeated beyond either end.
[[gnu::always_inline]] inline const Sample& clamped(const Sample* in, std::size_t n, std::size_t K,
                                                    std::ptrdiff_t q, std::size_t k) {
    // Needs n of at least 1, since clamp requires its upper bound not to be below 0. With n = 5, q
    // = −2 reads sample 0 and q = 7 reads sample 4.
    q = std::clamp<std::ptrdiff_t>(q, 0, std::ptrdiff_t(n) - 1);
    return in[std::size_t(q) * K + k];
}

// out(p) = Σ weight(t − r) × in(clamp(p − r + t)) over the taps t, for K interleaved lines.
[[gnu::always_inline]] inline void kernel_lines_body(const float* w, std::size_t r,
                                                     const Sample* in, Sample* out, std::size_t n,
                                                     std::size_t K) {
    std::size_t taps = 2 * r + 1;
    for (std::size_t p = 0; p < n; ++p) {
        std::ptrdiff_t first = std::ptrdiff_t(p) - std::ptrdiff_t(r);
        // True when the full window fits in the line, so the common case can skip clamping. With n
        // = 10 and r = 3, positions 3 to 6 qualify. The answer is the same for all K lines at p.
        bool inside = first >= 0 && p + r < n;
        for (std::size_t k = 0; k < K; ++k) {
            v4f acc;
            if (inside) {
                const Sample* s = in + std::size_t(first) * K + k;
                acc = w[0] * load(s[0]);
                for (std::size_t t = 1; t < taps; ++t) acc += w[t] * load(s[t * K]);
            } else {
                acc = w[0] * load(clamped(in, n, K, first, k));
                for (std::size_t t = 1; t < taps; ++t)
                    acc += w[t] * load(clamped(in, n, K, first + std::ptrdiff_t(t), k));
            }
            store(out[p * K + k], acc);
        }
    }
}

[[gnu::always_inline]] inline v4d ld(const Sample64& s) {
    v4d v;
    std::memcpy(&v, s.v, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void st(Sample64& s, v4d v) {
    std::memcpy(s.v, &v, sizeof v);
}

// The recursive filter over K interleaved lines. h[(q + 4) × K + k] holds y⁺(q) of line k
// during the causal pass, for q from −4 (the steady state before the start) to n − 1; the
// anticausal pass then replaces y⁺(p) by y⁻(p) once it has used it, and reads y⁻ of the
// positions n to n + 3 (the steady state after the end) from h[(n + 4 …) × K + k].
[[gnu::always_inline]] inline void recursive_lines_body(const Recursive& f, const Sample* in,
                                                        Sample* out, std::size_t n, std::size_t K,
                                                        Sample64* h) {
    // Local copies of the coefficients, so the stores through h and out can't force them to be
    // reloaded in the loops.
    const double N0 = f.N0, N1 = f.N1, N2 = f.N2, N3 = f.N3;
    const double M1 = f.M1, M2 = f.M2, M3 = f.M3, M4 = f.M4;
    const double D1 = f.D1, D2 = f.D2, D3 = f.D3, D4 = f.D4;
    // No lambdas here: a function built in several target versions must not capture.
#define x(q, k) widen(clamped(in, n, K, (q), (k)))
    for (std::size_t k = 0; k < K; ++k) {
        // A line that had been constant forever would have settled at gain × its value in the
        // causal half. The coefficients are normalised so that both halves sum to 1, which leaves
        // 1 − gain for the anticausal half. Starting from these values keeps a flat line flat up
        // to its ends.
        v4d before = f.gain * widen(in[k]);
        v4d after = (1.0 - f.gain) * widen(in[(n - 1) * K + k]);
        for (std::size_t q = 0; q < 4; ++q) {
            st(h[q * K + k], before);
            st(h[(n + 4 + q) * K + k], after);
        }
    }
    const std::ptrdiff_t S = std::ptrdiff_t(K);
    // Causal pass.
    for (std::size_t p = 0; p < n; ++p) {
        Sample64* hp = h + (p + 4) * K;
        // N3 reaches back three input samples, so from p = 3 on no clamping is needed. The
        // feedback terms need no such split, because four rows of history precede position 0.
        if (p >= 3) {
            for (std::size_t k = 0; k < K; ++k) {
                const Sample* a = in + p * K + k;
                const Sample64* b = hp + k;
                v4d y = N0 * widen(a[0]) + N1 * widen(a[-S]) + N2 * widen(a[-2 * S]) +
                        N3 * widen(a[-3 * S]) - D1 * ld(b[-S]) - D2 * ld(b[-2 * S]) -
                        D3 * ld(b[-3 * S]) - D4 * ld(b[-4 * S]);
                st(hp[k], y);
            }
        } else {
            std::ptrdiff_t q = std::ptrdiff_t(p);
            for (std::size_t k = 0; k < K; ++k) {
                const Sample64* b = hp + k;
                v4d y = N0 * x(q, k) + N1 * x(q - 1, k) + N2 * x(q - 2, k) + N3 * x(q - 3, k) -
                        D1 * ld(b[-S]) - D2 * ld(b[-2 * S]) - D3 * ld(b[-3 * S]) -
                        D4 * ld(b[-4 * S]);
                st(hp[k], y);
            }
        }
    }
    // Anticausal pass, from the end; the output is out of place, so x stays the input.
    for (std::size_t p = n; p-- > 0;) {
        Sample64* hp = h + (p + 4) * K;
        Sample* op = out + p * K;
        // M4 reads input p + 4, which must be at most n − 1. With n = 10, positions 5 down to 0
        // read directly and 9 to 6 go through the clamp.
        if (p + 4 < n) {
            const Sample* xp = in + p * K;
            for (std::size_t k = 0; k < K; ++k) {
                v4d y = M1 * widen(xp[k + K]) + M2 * widen(xp[k + 2 * K]) +
                        M3 * widen(xp[k + 3 * K]) + M4 * widen(xp[k + 4 * K]) - D1 * ld(hp[k + K]) -
                        D2 * ld(hp[k + 2 * K]) - D3 * ld(hp[k + 3 * K]) - D4 * ld(hp[k + 4 * K]);
                // The sum must be taken before the next statement overwrites y⁺(p). Only the
                // result is narrowed to float; the history stays in double, as rounding errors
                // there would be fed back into later positions.
                store(op[k], __builtin_convertvector(ld(hp[k]) + y, v4f));
                st(hp[k], y);
            }
        } else {
            std::ptrdiff_t q = std::ptrdiff_t(p);
            for (std::size_t k = 0; k < K; ++k) {
                v4d y = M1 * x(q + 1, k) + M2 * x(q + 2, k) + M3 * x(q + 3, k) + M4 * x(q + 4, k) -
                        D1 * ld(hp[k + K]) - D2 * ld(hp[k + 2 * K]) - D3 * ld(hp[k + 3 * K]) -
                        D4 * ld(hp[k + 4 * K]);
                store(op[k], __builtin_convertvector(ld(hp[k]) + y, v4f));
                st(hp[k], y);
            }
        }
    }
#undef x
}

// The parameters are pointers, sizes and a reference, so no vector is passed through these calls.
KESTROVA_PIXELS_DISPATCH(kernel_lines, kernel_lines_body,
                         (const float* w, std::size_t r, const Sample* in, Sample* out,
                          std::size_t n, std::size_t K),
                         (w, r, in, out, n, K))
KESTROVA_PIXELS_DISPATCH(recursive_lines, recursive_lines_body,
                         (const Recursive& f, const Sample* in, Sample* out, std::size_t n,
                          std::size_t K, Sample64* h),
                         (f, in, out, n, K, h))

}  // namespace

// Samples the Gaussian at whole offsets out to 3.5 sigma, then divides by the sum so the weights
// add up to 1 but for rounding. Sigma 2 gives radius 7 and 15 taps.
Kernel Kernel::for_sigma(double sigma) {
    Kernel k;
    k.radius = std::max<std::size_t>(saturate_size(std::ceil(3.5 * sigma)), 1);
    double d = 2.0 * sigma * sigma;
    // Keeps the centre tap from becoming 0 / 0 when sigma is 0, and catches NaN too. The
    // neighbours' exponentials then underflow to 0, leaving the weights 0, 1, 0, which pass the
    // line through unchanged.
    if (!(d >= DBL_MIN)) d = DBL_MIN;
    std::size_t taps = 2 * k.radius + 1;
    std::vector<double> raw(taps);
    double sum = 0.0;
    for (std::size_t j = 0; j < taps; ++j) {
        double i = double(std::ptrdiff_t(j) - std::ptrdiff_t(k.radius));
        raw[j] = std::exp(-(i * i) / d);
        sum += raw[j];
    }
    k.weights.resize(taps);
    for (std::size_t j = 0; j < taps; ++j) k.weights[j] = float(raw[j] / sum);
    return k;
}

void Kernel::run(std::span<const Sample> in, std::span<Sample> out) const {
    run_lines(Lines{in.data(), out.data(), in.size(), 1});
}

void Kernel::run_lines(const Lines& lines) const {
    if (lines.n == 0 || lines.k == 0) return;
    kernel_lines(weights.data(), radius, lines.in, lines.out, lines.n, lines.k);
}

// Approximates half of the Gaussian by h, a sum of two damped cosine and sine pairs, which a
// fourth-order recursion can reproduce exactly. The cost per sample then does not depend on sigma.
Recursive Recursive::for_sigma(double sigma) {
    const double a0 = 1.68, a1 = 3.735, b0 = 1.783, w0 = 0.6318;
    const double c0 = -0.6803, c1 = -0.2598, b1 = 1.723, w1 = 1.997;
    double s = std::max(sigma, 0.001);
    auto h = [&](double i) {
        return std::exp(-b0 * i / s) * (a0 * std::cos(w0 * i / s) + a1 * std::sin(w0 * i / s)) +
               std::exp(-b1 * i / s) * (c0 * std::cos(w1 * i / s) + c1 * std::sin(w1 * i / s));
    };
    double h0 = h(0), h1 = h(1), h2 = h(2), h3 = h(3);
    double e0 = std::exp(-b0 / s), e1 = std::exp(-b1 / s);
    double k0 = std::cos(w0 / s), k1 = std::cos(w1 / s);
    Recursive f;
    // D1 to D4 are the product of the two quadratics 1 − 2·e·k·z⁻¹ + e²·z⁻², one for each damped
    // pair. Both passes share them.
    f.D1 = -2 * e0 * k0 - 2 * e1 * k1;
    f.D2 = e0 * e0 + e1 * e1 + 4 * e0 * e1 * k0 * k1;
    f.D3 = -2 * e0 * e0 * e1 * k1 - 2 * e1 * e1 * e0 * k0;
    f.D4 = e0 * e0 * e1 * e1;
    // Chosen so that the causal response to a single impulse begins h0, h1, h2, h3. For instance,
    // its second output is N1 − D1 × h0 = h1.
    f.N0 = h0;
    f.N1 = h1 + f.D1 * h0;
    f.N2 = h2 + f.D1 * h1 + f.D2 * h0;
    f.N3 = h3 + f.D1 * h2 + f.D2 * h1 + f.D3 * h0;
    // Gives the anticausal pass the mirrored response starting at offset 1: M1 works out to h1.
    // Offset 0 belongs to the causal pass alone, so the centre is not counted twice.
    f.M1 = f.N1 - f.D1 * f.N0;
    f.M2 = f.N2 - f.D2 * f.N0;
    f.M3 = f.N3 - f.D3 * f.N0;
    f.M4 = -f.D4 * f.N0;
    double den = 1 + f.D1 + f.D2 + f.D3 + f.D4;
    double z = (f.N0 + f.N1 + f.N2 + f.N3 + f.M1 + f.M2 + f.M3 + f.M4) / den;
    // Only the feedforward terms are scaled, which scales the response without changing its shape.
    // The gain below must be computed after this, from the scaled values.
    for (double* v : {&f.N0, &f.N1, &f.N2, &f.N3, &f.M1, &f.M2, &f.M3, &f.M4}) *v /= z;
    f.gain = (f.N0 + f.N1 + f.N2 + f.N3) / den;
    f.reach = saturate_size(std::ceil(3 * s));
    return f;
}

void Recursive::run(std::span<Sample> line, std::vector<Sample64>& causal) const {
    if (line.empty()) return;
    std::vector<Sample> out(line.size());
    run_lines(Lines{line.data(), out.data(), line.size(), 1}, causal);
    std::copy(out.begin(), out.end(), line.begin());
}

void Recursive::run_lines(const Lines& lines, std::vector<Sample64>& history) const {
    if (lines.n == 0 || lines.k == 0) return;
    // Four rows before the line, n for its positions and four after it. The buffer only grows, and
    // stale contents do no harm because each row is written before it is read.
    std::size_t need = (lines.n + 8) * lines.k;
    if (history.size() < need) history.resize(need);
    recursive_lines(*this, lines.in, lines.out, lines.n, lines.k, history.data());
}

Gaussian Gaussian::for_sigma(double sigma) {
    Gaussian g;
    if (sigma <= 3.0) {
        g.op_ = Kernel::for_sigma(sigma);
    } else {
        g.op_ = Recursive::for_sigma(sigma);
    }
    return g;
}

// For the kernel this is the exact number of samples used on either side. For the recursive filter
// it is a nominal 3 sigma, rounded up: its response decays without ending, and the filtering
// itself does not consult this value.
std::size_t Gaussian::reach() const {
    if (const Kernel* k = kernel()) return k->radius;
    return std::get<Recursive>(op_).reach;
}

void Gaussian::apply(std::span<Sample> line, Scratch& scratch) const {
    // The scratch line may be longer than this one after earlier calls, so the copy back is
    // limited to line.size().
    if (scratch.line.size() < line.size()) scratch.line.resize(line.size());
    apply_lines(Lines{line.data(), scratch.line.data(), line.size(), 1}, scratch);
    std::copy(scratch.line.begin(), scratch.line.begin() + std::ptrdiff_t(line.size()),
              line.begin());
}

void Gaussian::apply_lines(const Lines& lines, Scratch& scratch) const {
    if (const Kernel* k = kernel()) {
        k->run_lines(lines);
    } else {
        std::get<Recursive>(op_).run_lines(lines, scratch.causal);
    }
}

}  // namespace kestrova::pixels
