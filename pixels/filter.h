#pragma once

// The filter interface, the static description of each filter with its controls, the
// resolution of the UI's control values into parameters, the lookup by id and the runner.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pixels/image.h"

namespace kestrova::pixels {

class Params;

struct ControlSpec {
    std::string_view key;
    std::string_view label;
    std::string_view unit;
    std::string_view description;
    double min;
    double max;
    double step;
    double default_value;
    bool scales_with_picture;
    bool log_curve;
};

struct FilterSpec {
    std::string_view id;
    std::string_view label;
    std::string_view group;
    std::string_view description;
    std::span<const ControlSpec> controls;
    std::size_t margin;

    // The UI's values clamped into range (defaults where missing or not finite) and the
    // lengths multiplied by the preview scale.
    [[nodiscard]] std::expected<Params, PixelsError> resolve_at(
        const std::map<std::string, double>& values, double scale) const;
};

// The resolved parameters: one value for every control of the filter, in table order.
class Params {
  public:
    // Aborts for a key the filter did not declare: that is a programming error.
    double get(std::string_view key) const;

    const std::vector<std::pair<std::string_view, double>>& values() const { return values_; }
    void push(std::string_view key, double value) { values_.emplace_back(key, value); }

  private:
    std::vector<std::pair<std::string_view, double>> values_;
};

class Filter {
  public:
    virtual ~Filter() = default;
    virtual const FilterSpec& spec() const = 0;
    // Rewrites pixels of `target` inside `area` only, reading `source` anywhere. The target
    // arrives as a copy of the source; the area is non-empty and inside the picture.
    virtual void run(const Image& source, Image& target, const Rect& area,
                     const Params& params) const = 0;
};

// The eight filters in catalogue order.
std::span<const Filter* const> catalogue();

// The filter whose id equals `id` byte for byte.
const Filter* find(std::string_view id);

// Finds the filter, resolves the values, checks the area, copies the source and runs it.
[[nodiscard]] std::expected<Image, PixelsError> run_at(std::string_view id, const Image& source,
                                                       const Rect& area,
                                                       const std::map<std::string, double>& values,
                                                       double scale);

}  // namespace kestrova::pixels
