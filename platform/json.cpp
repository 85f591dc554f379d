/*
 * Parses, prints and describes JSON on top of the nlohmann library, with parse failures returned
 * as text and not thrown. The public parse functions all lead to parse_guarded, which feeds the
 * library's event parser into GuardedBuilder. That handler checks nesting depth and, if asked,
 * repeated keys before it passes an event on to the library's tree builder, and a false return
 * stops the parse. parse_redacted then rewrites the failure so that it quotes none of the input.
 * The remaining functions measure depth or turn values into text, with describe_found relying on
 * float_text and quote_text.
 */
#include "platform/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace kestrova::platform::json {
namespace {

// Builds the value through nlohmann's own DOM builder, and stops the parse at the first array or
// object that would go deeper than kMaxDepth, or at a repeated key when asked to, so that no
// refused value is ever built.
template <class J>
class GuardedBuilder {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    // The tree builder writes into root by reference, so root must outlive this object. The false
    // turns off the builder's own throwing on parse errors.
    GuardedBuilder(J& root, bool unique_keys) : dom_(root, false), unique_keys_(unique_keys) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }

    bool start_object(std::size_t len) {
        if (!enter()) return false;
        // Only objects push a key set, arrays do not. The last set therefore belongs to the
        // innermost open object, even with arrays in between.
        if (unique_keys_) keys_.emplace_back();
        return dom_.start_object(len);
    }
    bool key(string_t& k) {
        // insert() reports whether the key was new to this object. {"a":1,"a":2} fails at the
        // second "a", while {"a":{"a":1}} passes because the inner object has a set of its own.
        if (unique_keys_ && !keys_.empty() && !keys_.back().insert(k).second) {
            error_ = fmt::format("duplicate field `{}`", k);
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        if (unique_keys_ && !keys_.empty()) keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t len) { return enter() && dom_.start_array(len); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& e) {
        error_ = strip_exception_prefix(e.what());
        // A number out of range, such as 1e999, also arrives here but with another exception type.
        // It leaves the position empty, so callers can tell it from a syntax error.
        if constexpr (std::is_same_v<Exception, nlohmann::detail::parse_error>) {
            syntax_position_ = position;
        }
        return false;
    }

    // Empty after a parse that succeeded.
    const std::string& error() const { return error_; }
    // The parser's byte count at a syntax error, absent for the other failures.
    const std::optional<std::size_t>& syntax_position() const { return syntax_position_; }

  private:
    // The outermost container has depth 1, and one at exactly kMaxDepth is still accepted. Each
    // success must be matched by the decrement in end_object() or end_array().
    bool enter() {
        if (++depth_ > kMaxDepth) {
            error_ = depth_failure();
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<J> dom_;
    bool unique_keys_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;  // one key set per open object
    std::string error_;
    std::optional<std::size_t> syntax_position_;
};

// The text may quote parts of the input, for example a key or the last token, so parse_redacted
// does not pass it on unchecked.
struct Failure {
    std::string text;
    std::optional<std::size_t> syntax_position;
};

template <class J>
[[nodiscard]] std::expected<J, Failure> parse_guarded(std::string_view text, bool unique_keys) {
    try {
        J root;
        GuardedBuilder<J> builder(root, unique_keys);
        // Strict mode makes anything but white space after the value a failure, so "1 2" is
        // refused and not read as 1.
        const bool ok = J::sax_parse(text.begin(), text.end(), &builder,
                                     nlohmann::json::input_format_t::json, /*strict=*/true);
        if (!ok || !builder.error().empty()) {
            return std::unexpected(
                Failure{builder.error().empty() ? std::string("invalid JSON") : builder.error(),
                        builder.syntax_position()});
        }
        return root;
    } catch (const std::bad_alloc&) {
        // parse_redacted compares against this exact text, so the two have to change together.
        return std::unexpected(Failure{"out of memory", std::nullopt});
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Failure{strip_exception_prefix(e.what()), std::nullopt});
    } catch (const std::exception& e) {
        return std::unexpected(Failure{std::string(e.what()), std::nullopt});
    }
}

template <class J>
[[nodiscard]] std::expected<J, std::string> parse_impl(std::string_view text, bool unique_keys) {
    auto parsed = parse_guarded<J>(text, unique_keys);
    if (!parsed) return std::unexpected(std::move(parsed.error().text));
    return std::move(*parsed);
}

// Uses its own stack in place of recursion, so deep nesting cannot exhaust the call stack. For
// [[1]] and a limit of 1, the outer array sits at depth 1 and passes, then the inner one at 2
// gives true. A scalar has no depth and gives false for any limit.
template <class J>
bool deeper_than_impl(const J& value, std::size_t limit) {
    // One entry per open container: the container and the depth it sits at.
    std::vector<std::pair<const J*, std::size_t>> open;
    if (value.is_structured()) open.emplace_back(&value, 1);
    while (!open.empty()) {
        auto [v, depth] = open.back();
        open.pop_back();
        if (depth > limit) return true;
        for (const auto& child : *v) {
            if (child.is_structured()) open.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

}  // namespace

std::string depth_failure() {
    return fmt::format("JSON nested more than {} levels deep", kMaxDepth);
}

bool deeper_than(const Json& value, std::size_t limit) {
    return deeper_than_impl(value, limit);
}
bool deeper_than(const OrderedJson& value, std::size_t limit) {
    return deeper_than_impl(value, limit);
}

// Turns "[json.exception.parse_error.101] parse error ..." into "parse error ...". Text without
// that prefix, or without its closing bracket and space, comes back unchanged.
std::string strip_exception_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// Bytes that are not valid UTF-8 are written as U+FFFD, where the library's default would throw.
// Other non-ASCII text stays as it is, and a negative indent gives a single line.
std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

// A repeated key is accepted here, and the last value wins.
std::expected<Json, std::string> parse(std::string_view text) {
    return parse_impl<Json>(text, false);
}

std::expected<OrderedJson, std::string> parse_ordered(std::string_view text) {
    return parse_impl<OrderedJson>(text, false);
}

std::expected<Json, std::string> parse_unique_keys(std::string_view text) {
    return parse_impl<Json>(text, true);
}

std::expected<OrderedJson, std::string> parse_ordered_unique_keys(std::string_view text) {
    return parse_impl<OrderedJson>(text, true);
}

std::expected<Json, std::string> parse_redacted(std::string_view text) {
    auto parsed = parse_guarded<Json>(text, false);
    if (parsed) return std::move(*parsed);
    const Failure& failure = parsed.error();
    if (!failure.syntax_position) {
        // Depth and memory failures name no bytes; anything else is named by its kind only.
        if (failure.text == depth_failure() || failure.text == "out of memory") {
            return std::unexpected(failure.text);
        }
        return std::unexpected(std::string("invalid JSON"));
    }
    // Position from the byte offset, counted here so the parser's own text (which quotes the
    // last token read) is never used.
    const std::size_t byte = *failure.syntax_position;
    std::size_t end = byte == 0 ? 0 : std::min<std::size_t>(byte - 1, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            // Columns count bytes, so a two-byte UTF-8 character moves the column by two.
            ++column;
        }
    }
    return std::unexpected(fmt::format("syntax error at line {}, column {}", line, column));
}

// The caller chooses the wording for null through null_text, which also covers the library's
// discarded state.
std::string describe_found(const Json& value, std::string_view null_text) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            return "string " + quote_text(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::null:
        case Json::value_t::discarded:
            break;
    }
    return std::string(null_text);
}

// Finds the fewest significant digits that read back as the same double, then writes them without
// an exponent and with at least one decimal, so 0 gives "0.0".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    int precision = 1;
    // 17 significant digits are enough to identify any double, so the loop finds a match by then
    // at the latest.
    for (; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    // buf is "[-]d.ddde[+-]xx": rewrite it positionally.
    std::string s(buf);
    const bool negative = s.front() == '-';
    if (negative) s.erase(0, 1);
    const size_t e = s.find('e');
    const int exponent = std::atoi(s.c_str() + e + 1);
    std::string digits;
    for (size_t i = 0; i < e; ++i) {
        if (s[i] != '.') digits.push_back(s[i]);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    const int point = exponent + 1;  // digits before the decimal point
    // 0.0025 gives digits "25" and exponent -3, so point is -2 and two zeros go in front.
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
        // 1500 gives digits "15" and point 4, so two zeros are added for "1500.0". In the last
        // branch 12.5 gives "125" and point 2, which splits the digits.
        out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<size_t>(point)) + "." +
              digits.substr(static_cast<size_t>(point));
    }
    return negative ? "-" + out : out;
}

std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The continue statements belong to the outer loop, so an escaped character skips the
        // checks below the switch.
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // C1 control characters (U+0080..U+009F) are control characters too.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            // Other bytes, including those of longer UTF-8 sequences, are copied without being
            // validated.
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kestrova::platform::json
