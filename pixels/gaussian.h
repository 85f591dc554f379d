#pragma once

// The one-dimensional Gaussian blur of a line of four-channel f32 samples, in place: a sampled
// kernel up to σ = 3, a fourth-order recursive filter above (its cost does not grow with σ).

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

namespace kestrova::pixels {

struct alignas(16) Sample {
    float v[4];
};

struct alignas(32) Sample64 {
    double v[4];
};

// Buffers a worker reuses from line to line; they grow and never shrink.
struct Scratch {
    std::vector<Sample> line;
    std::vector<Sample64> causal;
};

// K lines of n samples stored interleaved: sample p of line k is at index p × K + k. Workers
// blur several neighbouring rows or columns at once this way, so that the long chains of
// dependent operations of one line overlap with those of the others; each line's arithmetic
// is exactly that of blurring it alone.
struct Lines {
    const Sample* in;
    Sample* out;
    std::size_t n;
    std::size_t k;
};

struct Kernel {
    std::vector<float> weights;  // offsets −radius to +radius
    std::size_t radius = 0;

    static Kernel for_sigma(double sigma);
    // out(p) = Σ weight(k − r) × in(clamp(p − r + k)), per channel in f32, in tap order.
    void run(std::span<const Sample> in, std::span<Sample> out) const;
    void run_lines(const Lines& lines) const;
};

struct Recursive {
    double N0, N1, N2, N3;
    double M1, M2, M3, M4;
    double D1, D2, D3, D4;
    double gain;
    std::size_t reach;

    static Recursive for_sigma(double sigma);
    // Causal then anticausal pass in f64; the line receives f32(y⁺ + y⁻).
    void run(std::span<Sample> line, std::vector<Sample64>& causal) const;
    // Out of place over interleaved lines; `history` holds y⁺ and then y⁻ with four steady-state
    // values before the start and after the end of each line.
    void run_lines(const Lines& lines, std::vector<Sample64>& history) const;
};

class Gaussian {
  public:
    static Gaussian for_sigma(double sigma);

    void apply(std::span<Sample> line, Scratch& scratch) const;
    // The blur of every line of `lines.in` into `lines.out` (the two do not overlap).
    void apply_lines(const Lines& lines, Scratch& scratch) const;
    // How many samples beyond a position the result draws on.
    std::size_t reach() const;

    const Kernel* kernel() const { return std::get_if<Kernel>(&op_); }
    const Recursive* recursive() const { return std::get_if<Recursive>(&op_); }

  private:
    std::variant<Kernel, Recursive> op_;
};

}  // namespace kestrova::pixels
