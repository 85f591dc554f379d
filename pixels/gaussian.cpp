#include "pixels/gaussian.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kestrova_pixels::gaussian {

namespace {

// Element-wise vectors: each lane is one channel, computed with exactly the scalar operations
// in the same order, so the bytes do not depend on the vector width the compiler picks.
typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));

std::size_t saturate_size(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return SIZE_MAX;
    return static_cast<std::size_t>(v);
}

inline v4f load(const Sample& s) {
    v4f v;
    std::memcpy(&v, s.v, sizeof v);
    return v;
}
inline void store(Sample& s, v4f v) {
    std::memcpy(s.v, &v, sizeof v);
}
inline v4d widen(const Sample& s) {
    return __builtin_convertvector(load(s), v4d);
}

__attribute__((target_clones("avx2", "default"))) void kernel_run(const float* w, std::size_t r,
                                                                  const Sample* in, Sample* out,
                                                                  std::size_t n) {
    std::size_t taps = 2 * r + 1;
    auto at = [&](std::ptrdiff_t q) -> const Sample& {
        if (q < 0) q = 0;
        if (q >= std::ptrdiff_t(n)) q = std::ptrdiff_t(n) - 1;
        return in[q];
    };
    for (std::size_t p = 0; p < n; ++p) {
        std::ptrdiff_t first = std::ptrdiff_t(p) - std::ptrdiff_t(r);
        v4f acc;
        if (first >= 0 && p + r < n) {
            const Sample* s = in + first;
            acc = w[0] * load(s[0]);
            for (std::size_t k = 1; k < taps; ++k) acc += w[k] * load(s[k]);
        } else {
            acc = w[0] * load(at(first));
            for (std::size_t k = 1; k < taps; ++k)
                acc += w[k] * load(at(first + std::ptrdiff_t(k)));
        }
        store(out[p], acc);
    }
}

__attribute__((target_clones("avx2", "default"))) void recursive_run(const Recursive& f,
                                                                     Sample* line, Sample64* causal,
                                                                     std::size_t n) {
    const double N0 = f.N0, N1 = f.N1, N2 = f.N2, N3 = f.N3;
    const double M1 = f.M1, M2 = f.M2, M3 = f.M3, M4 = f.M4;
    const double D1 = f.D1, D2 = f.D2, D3 = f.D3, D4 = f.D4;
    // Causal pass: before the start the line continues x(0) and its steady state gain·x(0).
    v4d x1 = widen(line[0]);
    v4d x2 = x1, x3 = x1;
    v4d y1 = f.gain * x1;
    v4d y2 = y1, y3 = y1, y4 = y1;
    for (std::size_t p = 0; p < n; ++p) {
        v4d x0 = widen(line[p]);
        v4d y = N0 * x0 + N1 * x1 + N2 * x2 + N3 * x3 - D1 * y1 - D2 * y2 - D3 * y3 - D4 * y4;
        std::memcpy(causal[p].v, &y, sizeof y);
        x3 = x2;
        x2 = x1;
        x1 = x0;
        y4 = y3;
        y3 = y2;
        y2 = y1;
        y1 = y;
    }
    // Anticausal pass: beyond the end x(L − 1) and (1 − gain)·x(L − 1). Position p is read
    // before it is overwritten, so the pass runs in place.
    v4d xa1 = widen(line[n - 1]);
    v4d xa2 = xa1, xa3 = xa1, xa4 = xa1;
    v4d ya1 = (1.0 - f.gain) * xa1;
    v4d ya2 = ya1, ya3 = ya1, ya4 = ya1;
    for (std::size_t p = n; p-- > 0;) {
        v4d x0 = widen(line[p]);
        v4d y =
            M1 * xa1 + M2 * xa2 + M3 * xa3 + M4 * xa4 - D1 * ya1 - D2 * ya2 - D3 * ya3 - D4 * ya4;
        v4d c;
        std::memcpy(&c, causal[p].v, sizeof c);
        store(line[p], __builtin_convertvector(c + y, v4f));
        xa4 = xa3;
        xa3 = xa2;
        xa2 = xa1;
        xa1 = x0;
        ya4 = ya3;
        ya3 = ya2;
        ya2 = ya1;
        ya1 = y;
    }
}

}  // namespace

Kernel Kernel::for_sigma(double sigma) {
    Kernel k;
    k.radius = std::max<std::size_t>(saturate_size(std::ceil(3.5 * sigma)), 1);
    double d = 2.0 * sigma * sigma;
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
    if (in.empty()) return;
    kernel_run(weights.data(), radius, in.data(), out.data(), in.size());
}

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
    f.D1 = -2 * e0 * k0 - 2 * e1 * k1;
    f.D2 = e0 * e0 + e1 * e1 + 4 * e0 * e1 * k0 * k1;
    f.D3 = -2 * e0 * e0 * e1 * k1 - 2 * e1 * e1 * e0 * k0;
    f.D4 = e0 * e0 * e1 * e1;
    f.N0 = h0;
    f.N1 = h1 + f.D1 * h0;
    f.N2 = h2 + f.D1 * h1 + f.D2 * h0;
    f.N3 = h3 + f.D1 * h2 + f.D2 * h1 + f.D3 * h0;
    f.M1 = f.N1 - f.D1 * f.N0;
    f.M2 = f.N2 - f.D2 * f.N0;
    f.M3 = f.N3 - f.D3 * f.N0;
    f.M4 = -f.D4 * f.N0;
    double den = 1 + f.D1 + f.D2 + f.D3 + f.D4;
    double z = (f.N0 + f.N1 + f.N2 + f.N3 + f.M1 + f.M2 + f.M3 + f.M4) / den;
    for (double* v : {&f.N0, &f.N1, &f.N2, &f.N3, &f.M1, &f.M2, &f.M3, &f.M4}) *v /= z;
    f.gain = (f.N0 + f.N1 + f.N2 + f.N3) / den;
    f.reach = saturate_size(std::ceil(3 * s));
    return f;
}

void Recursive::run(std::span<Sample> line, std::vector<Sample64>& causal) const {
    if (line.empty()) return;
    if (causal.size() < line.size()) causal.resize(line.size());
    recursive_run(*this, line.data(), causal.data(), line.size());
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

std::size_t Gaussian::reach() const {
    if (const Kernel* k = kernel()) return k->radius;
    return std::get<Recursive>(op_).reach;
}

void Gaussian::apply(std::span<Sample> line, Scratch& scratch) const {
    if (const Kernel* k = kernel()) {
        if (scratch.line.size() < line.size()) scratch.line.resize(line.size());
        std::span<Sample> out(scratch.line.data(), line.size());
        k->run(line, out);
        std::copy(out.begin(), out.end(), line.begin());
    } else {
        std::get<Recursive>(op_).run(line, scratch.causal);
    }
}

}  // namespace kestrova_pixels::gaussian
