/*
 * Turns already parsed JSON values and short number texts into plain C++ values, giving a fixed
 * message for the first problem met. read_record drives the object side: it walks the members,
 * passes each known one to the read callback of its Field, and stops at the first failure. The
 * single-value readers have the shape such a callback needs: an empty Outcome means success, a
 * filled one carries the message. The number parsers return std::expected instead and check text
 * character by character before converting it. No state is kept between calls.
 */
#include "agents/flows/types/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/json/json.h"

namespace kestrova_agents::flows::types::json_read {

namespace {

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";
constexpr std::string_view kNumberOrString = "expected number or string";
constexpr std::string_view kInvalidU32 = "invalid u32";

// Only `a` is folded to lower case, so `b` must already be lower case: ("INF", "inf") matches,
// ("inf", "INF") does not.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

std::string describe_found(const Json& value) {
    return kestrova_platform::json::describe_found(value, "unit value");
}

Failure invalid_type(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

Failure invalid_single_key_map() {
    return "invalid value: map, expected map with a single key";
}

// Members that match no field are skipped without an error. Callbacks write straight into the
// caller's target, so after a failure the target may be half filled and should be dropped.
Outcome read_record(const Json& value, std::string_view record, std::span<const Field> fields) {
    if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", record));
    // Small records: a linear match per key is cheaper than any index.
    bool seen[32] = {};
    // `seen` has 32 slots, and this cap keeps the index inside it. Keep tables to 32 entries,
    // because later ones would be neither matched nor checked as required.
    const std::size_t count = fields.size() < 32 ? fields.size() : 32;
    for (const auto& [key, member] : value.items()) {
        for (std::size_t i = 0; i < count; ++i) {
            const Field& f = fields[i];
            // The empty test matters: without it, a member whose key is the empty string would
            // match a field that has no alias.
            if (key != f.key && (f.alias.empty() || key != f.alias)) continue;
            // Key and alias share one slot, so an object holding both spellings is a duplicate.
            // The message names the main key whichever spelling came second.
            if (seen[i]) return fmt::format("duplicate field `{}`", f.key);
            seen[i] = true;
            if (auto failure = f.read(member)) return failure;
            break;
        }
    }
    // Runs only after every member was read, so a member of the wrong type is reported ahead of a
    // missing one. Among several missing fields, table order decides.
    for (std::size_t i = 0; i < count; ++i) {
        if (fields[i].required && !seen[i]) return fmt::format("missing field `{}`", fields[i].key);
    }
    return std::nullopt;
}

Outcome read_text(const Json& value, std::string& out) {
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get_ref<const std::string&>();
    return std::nullopt;
}

Outcome read_opt_text(const Json& value, std::optional<std::string>& out) {
    // Null is a successful read that clears the target, so a value set earlier does not survive
    // it.
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!value.is_string()) return invalid_type(value, "a string");
    out = value.get_ref<const std::string&>();
    return std::nullopt;
}

Outcome read_bool(const Json& value, bool& out) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    out = value.get<bool>();
    return std::nullopt;
}

// Integers count as numbers here: 3 reads as 3.0, and very large ones may lose precision. The
// string "3" is refused.
Outcome read_f64(const Json& value, double& out) {
    if (!value.is_number()) return invalid_type(value, "f64");
    out = value.get<double>();
    return std::nullopt;
}

Outcome read_opt_f64(const Json& value, std::optional<double>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    if (!value.is_number()) return invalid_type(value, "f64");
    out = value.get<double>();
    return std::nullopt;
}

// On failure `out` holds the elements before the bad one: ["a", 1] leaves "a" behind, and the
// message describes the 1, not the list.
Outcome read_text_list(const Json& value, std::vector<std::string>& out) {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return invalid_type(element, "a string");
        out.push_back(element.get_ref<const std::string&>());
    }
    return std::nullopt;
}

// Accepts one leading plus and any number of leading zeros, so "+007" gives 7. A minus is an
// invalid digit, even in "-0".
std::expected<std::uint32_t, Failure> parse_count_text(std::string_view text) {
    if (text.empty()) return std::unexpected(Failure(kEmptyInteger));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // A lone "+" lands here and is reported as an invalid digit, not as an empty string.
    if (digits.empty()) return std::unexpected(Failure(kInvalidDigit));
    // Every character is checked before the value: a stray character anywhere is reported as
    // such even when the digits before it would already overflow.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(Failure(kInvalidDigit));
    }
    // The 64-bit accumulator cannot wrap: before each step it is at most 4294967295, so times ten
    // plus nine still fits, and the check below stops the loop as soon as it goes past.
    // "4294967295" passes, "4294967296" does not.
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(Failure(kTooLarge));
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::expected<std::uint32_t, Failure> parse_count(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_unsigned: {
            auto v = value.get<std::uint64_t>();
            if (v > std::numeric_limits<std::uint32_t>::max()) {
                return std::unexpected(Failure(kInvalidU32));
            }
            return static_cast<std::uint32_t>(v);
        }
        // A Json built in code from a signed integer can hold a non-negative value in this kind,
        // so the range is checked here rather than refusing the kind outright.
        case Json::value_t::number_integer: {
            auto v = value.get<std::int64_t>();
            if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
                return std::unexpected(Failure(kInvalidU32));
            }
            return static_cast<std::uint32_t>(v);
        }
        // Refused by kind, not by value: 3.0 fails although it is whole.
        case Json::value_t::number_float:
            return std::unexpected(Failure(kInvalidU32));
        // Text gets more detailed messages than numbers: the string "4294967296" is "too large",
        // while the number 4294967296 is just an invalid u32.
        case Json::value_t::string:
            return parse_count_text(value.get_ref<const std::string&>());
        default:
            return std::unexpected(Failure(kNumberOrString));
    }
}

std::expected<float, Failure> parse_real_text(std::string_view text) {
    if (text.empty()) return std::unexpected(Failure(kEmptyFloat));
    std::string_view rest = text;
    bool negative = false;
    // The sign is taken off here and put back at the end, because std::from_chars does not accept
    // a leading plus.
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity")) {
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    }
    if (ascii_iequals(rest, "nan")) {
        return negative ? -std::numeric_limits<float>::quiet_NaN()
                        : std::numeric_limits<float>::quiet_NaN();
    }
    // Check the literal's shape by hand: digits, an optional point with digits (at least one digit
    // in all), an optional exponent with at least one digit. No blanks, no hex, no "nan(...)".
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++mantissa_digits;
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++mantissa_digits;
    }
    // Rejects "." and "e5", while "5." and ".5" pass with one digit each.
    if (mantissa_digits == 0) return std::unexpected(Failure(kInvalidFloat));
    bool exponent_positive = true;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
            exponent_positive = rest[i] == '+';
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::unexpected(Failure(kInvalidFloat));
    }
    // Anything left over, as in "1.5f" or "1.5 ", is an error.
    if (i != rest.size()) return std::unexpected(Failure(kInvalidFloat));

    float result = 0.0f;
    auto [ptr, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), result, std::chars_format::general);
    // std::from_chars leaves `result` untouched in this case and does not say in which direction
    // the value fell out, so the text is parsed again as a double.
    if (ec == std::errc::result_out_of_range) {
        // Out of range: too large a magnitude becomes infinite, too small becomes zero.
        double wide = 0.0;
        auto [p2, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), wide,
                                         std::chars_format::general);
        (void)p2;
        // A double that does not fit a float is either huge or tiny, so 1.0 separates the two:
        // "1e40" becomes infinity, "1e-50" zero. If the double overflows or underflows too, the
        // exponent's sign decides: "1e400" is infinite, "1e-400" zero.
        const bool too_large = ec2 == std::errc() ? std::fabs(wide) >= 1.0 : exponent_positive;
        result = too_large ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
        return std::unexpected(Failure(kInvalidFloat));
    }
    return negative ? -result : result;
}

float to_f32(double value) {
    // Round to nearest; magnitudes past the largest float (by at least half a unit in the last
    // place) become infinite, without relying on an out-of-range conversion.
    constexpr double kLimit =
        static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;  // max + half an ulp
    // NaN and infinities skip this branch and keep their kind in the cast below. The limit itself
    // counts as too large, since a tie rounds to even and the largest float has an odd
    // significand.
    if (std::isfinite(value) && std::fabs(value) >= kLimit) {
        return value < 0 ? -std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

}  // namespace kestrova_agents::flows::types::json_read
