/*
 * Turns parsed Json into typed values, or into a failure text that says what was found and what
 * was expected. A Dialect carries the points on which readers differ: the word for null, whether
 * null skips an optional field, and whether a record may be written as an array. Its record method
 * walks the fields, hands each matching value to that field's read callback and stops at the first
 * failure. The scalar readers share whole_number and to_f32 for range handling. The count and
 * real_text functions stand outside the Dialect and use fixed failure texts.
 */
#include "platform/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/text.h"

namespace kestrova::platform::json {

namespace {

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";
constexpr std::string_view kNumberOrString = "expected number or string";
constexpr std::string_view kInvalidU32 = "invalid u32";

}  // namespace

Failure missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

Failure duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

// Two words read "`a` or `b`"; any other number reads "one of `a`, `b`, `c`", and a single word
// gives "one of `a`".
Failure unknown_variant(std::string_view word, std::span<const std::string_view> words) {
    std::string list;
    if (words.size() == 2) {
        list = fmt::format("`{}` or `{}`", words[0], words[1]);
    } else {
        list = "one of ";
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) list += ", ";
            list += fmt::format("`{}`", words[i]);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", word, list);
}

// The span looks into the initializer list, which lives until this call returns; the result is a
// new text that keeps no view of it.
Failure unknown_variant(std::string_view word, std::initializer_list<std::string_view> words) {
    return unknown_variant(word, std::span<const std::string_view>(words.begin(), words.size()));
}

// The pointer refers into the object, so it is valid only while that object lives and the member
// is not removed. A member holding null gives a pointer to a null value, not nullptr; nullptr
// means an absent key or a value that is not an object.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Unsigned has to be tested first: is_number_integer is true for unsigned values too, and reading
// one above the int64 maximum as signed would change it. The signed branch serves non-negative
// values stored as signed. Negative numbers and floats, even 3.0, give nullopt.
std::optional<std::uint64_t> whole_number(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

float to_f32(double value) {
    // Round to nearest; magnitudes past the largest float (by at least half a unit in the last
    // place) become infinite, without relying on an out-of-range conversion.
    constexpr double kLimit =
        static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;  // max + half an ulp
    // Neighbouring floats at the top of the range are 2^104 apart, so half a step is 2^103. A
    // value exactly at the limit is a tie and goes to infinity, as round-to-even does. 1e39
    // becomes infinite here, while NaN and infinities pass on to the cast.
    if (std::isfinite(value) && std::fabs(value) >= kLimit) {
        return value < 0 ? -std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

std::string Dialect::describe(const Json& found) const {
    return describe_found(found, null_name);
}

// For values of the wrong kind; invalid_value is for the right kind with an unacceptable value,
// such as -1 where a u32 is wanted.
Failure Dialect::invalid_type(const Json& found, std::string_view expected) const {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

Failure Dialect::invalid_value(const Json& found, std::string_view expected) const {
    return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

// Returns nullopt on success. Read callbacks run as the walk proceeds, so after a failure the
// earlier fields may already have been stored and the target should be treated as partly filled.
Outcome Dialect::record(const Json& value, std::string_view name,
                        std::span<const Field> fields) const {
    // A skipped null never reaches the read callback, so whatever the field held before stays.
    auto skips = [&](const Field& f, const Json& v) {
        return null_skips_optional && !f.required && v.is_null();
    };
    if (value.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        // Json iterates in sorted key order, so with several bad fields the first by key is
        // reported, not the first in the text. Keys that match no field are ignored.
        for (const auto& [key, v] : value.items()) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const Field& f = fields[i];
                // The empty test keeps a field without an alias from matching the key "".
                if (key != f.key && (f.alias.empty() || key != f.alias)) continue;
                // A Json object holds a key once, so this fires when both the key and its alias
                // are present. The message names the key whichever came second.
                if (seen[i]) return duplicate_field(f.key);
                // Marked before the null check, so a null under the key and a value under the
                // alias still count as a duplicate.
                seen[i] = true;
                if (skips(f, v)) break;
                if (auto failure = f.read(v)) return failure;
                break;
            }
        }
        // Runs after the values are read, so a bad value is reported ahead of a missing field.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
        }
        return std::nullopt;
    }
    // Array form: values match fields by position, and keys and aliases play no part.
    if (value.is_array() && array_records) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Optional fields need an element too. Here i equals the array's size: two elements
            // for three fields fail at i = 2 with "invalid length 2".
            if (i >= value.size()) {
                return fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                   name, fields.size());
            }
            if (skips(fields[i], value[i])) continue;
            if (auto failure = fields[i].read(value[i])) return failure;
        }
        // Surplus elements are noticed only after the known fields were read, so a bad field is
        // reported first.
        if (value.size() > fields.size()) {
            return fmt::format("invalid length {}, expected fewer elements in array", value.size());
        }
        return std::nullopt;
    }
    return invalid_type(value, fmt::format("struct {}", name));
}

Read<std::string> Dialect::string(const Json& value) const {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get_ref<const std::string&>();
}

Read<bool> Dialect::boolean(const Json& value) const {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

// -1 and 4294967296 are integers outside the range and give "invalid value"; 1.5 and "7" are not
// integers and give "invalid type".
Read<std::uint32_t> Dialect::u32(const Json& value) const {
    if (auto n = whole_number(value); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(*n);
    }
    if (value.is_number_integer()) return std::unexpected(invalid_value(value, "u32"));
    return std::unexpected(invalid_type(value, "u32"));
}

Read<std::uint64_t> Dialect::u64(const Json& value) const {
    if (auto n = whole_number(value)) return *n;
    // Reached by negative integers only, since whole_number accepts the others.
    if (value.is_number_integer()) return std::unexpected(invalid_value(value, "u64"));
    return std::unexpected(invalid_type(value, "u64"));
}

// Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
Read<double> Dialect::f64(const Json& value) const {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

// A number too large for a float becomes infinite through to_f32 and is not a failure.
Read<float> Dialect::f32(const Json& value) const {
    if (!value.is_number()) return std::unexpected(invalid_type(value, "f32"));
    return to_f32(value.get<double>());
}

Read<std::vector<std::string>> Dialect::string_list(const Json& value) const {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const Json& element : value) {
        // The message describes the offending element, not the list, and the strings gathered so
        // far are dropped.
        if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
        out.push_back(element.get_ref<const std::string&>());
    }
    return out;
}

// The result is the index into words, so a caller's use of it depends on the order of that list.
// Matching is exact, including case. The not_a_string text is the "expected" part when the value
// is no string at all.
Read<std::size_t> Dialect::word(const Json& value, std::span<const std::string_view> words,
                                std::string_view not_a_string) const {
    if (!value.is_string()) return std::unexpected(invalid_type(value, not_a_string));
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) return i;
    }
    return std::unexpected(unknown_variant(text, words));
}

Read<std::size_t> Dialect::word(const Json& value, std::initializer_list<std::string_view> words,
                                std::string_view not_a_string) const {
    return word(value, std::span<const std::string_view>(words.begin(), words.size()),
                not_a_string);
}

// Accepts one leading "+" and any number of leading zeros. A "-" counts as an invalid digit, as
// does "+" with nothing after it.
Read<std::uint32_t> count_text(std::string_view text) {
    if (text.empty()) return std::unexpected(Failure(kEmptyInteger));
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(Failure(kInvalidDigit));
    // Every character is checked before the value: a stray character anywhere is reported as
    // such even when the digits before it would already overflow.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(Failure(kInvalidDigit));
    }
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so value is at most 4294967295 before the next multiplication
        // and cannot wrap 64 bits. "4294967296" fails on its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(Failure(kTooLarge));
        }
    }
    return static_cast<std::uint32_t>(value);
}

// Takes 12 or "12". Numbers that are negative, fractional or too large share one text, while
// strings get the more exact texts of count_text.
Read<std::uint32_t> count(const Json& value) {
    if (value.is_string()) return count_text(value.get_ref<const std::string&>());
    if (!value.is_number()) return std::unexpected(Failure(kNumberOrString));
    if (auto n = whole_number(value); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(*n);
    }
    return std::unexpected(Failure(kInvalidU32));
}

Read<float> real_text(std::string_view text) {
    if (text.empty()) return std::unexpected(Failure(kEmptyFloat));
    std::string_view rest = text;
    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        // The sign is taken off here and applied at the end, because from_chars refuses a leading
        // "+". A second sign, as in "+-1", then fails the shape check.
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // The words are matched before the shape check, which would refuse their letters. Case does
    // not matter.
    if (text::ascii_iequals(rest, "inf") || text::ascii_iequals(rest, "infinity")) {
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    }
    if (text::ascii_iequals(rest, "nan")) {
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
    // "1." and ".5" pass, since one digit on either side is enough; "." alone does not.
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
        // Refuses "1e" and "1e+", where from_chars would stop before the "e" and leave it unread.
        if (exponent_digits == 0) return std::unexpected(Failure(kInvalidFloat));
    }
    if (i != rest.size()) return std::unexpected(Failure(kInvalidFloat));

    float result = 0.0f;
    // Parsing straight to float rounds once; going through double first could round twice and land
    // on a neighbouring float.
    auto [ptr, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), result, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Out of range: too large a magnitude becomes infinite, too small becomes zero.
        double wide = 0.0;
        // The error code is the same for too large and too small, and result is left unset, so the
        // wider type tells them apart: "1e39" reads as at least 1.0 and becomes infinite, "1e-60"
        // reads below it and becomes zero.
        auto [p2, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), wide,
                                         std::chars_format::general);
        (void)p2;
        const bool too_large = ec2 == std::errc() ? std::fabs(wide) >= 1.0 : exponent_positive;
        result = too_large ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
        return std::unexpected(Failure(kInvalidFloat));
    }
    // Negating also keeps the sign of zero, so "-0" and "-1e-60" give negative zero.
    return negative ? -result : result;
}

}  // namespace kestrova::platform::json
