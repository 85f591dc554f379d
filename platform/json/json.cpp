/*
 * Wraps nlohmann's parser and serializer so that parse errors come back as values and invalid
 * UTF-8 does not stop a dump. The four plain readers go through one template, which picks the
 * value type and whether repeated keys are refused, and which turns exceptions into error texts.
 * The redacted reader has its own path, because it must not reuse the parser's message. The float
 * and string renderers are independent of parsing and build their text from digits and bytes.
 */
#include "platform/json/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace kestrova_platform::json {
namespace {

// Thrown from inside the parser callback and caught by the caller right away; it never
// leaves this file.
struct DuplicateKey {
    // Holds its own copy of the key, since the parser's value is gone once the exception unwinds
    // the parse.
    std::string key;
};

// The handler order matters: nlohmann's exceptions derive from std::exception, so the general
// handler has to come last or the prefix would stay in the text. DuplicateKey derives from neither
// and needs its own handler.
template <class J>
std::expected<J, std::string> parse_impl(std::string_view text, bool unique_keys) {
    try {
        if (!unique_keys) return J::parse(text.begin(), text.end());
        // One key set per open object; a key seen twice in the same object is refused.
        std::vector<std::set<std::string>> open;
        // The parser calls this while it builds the value. Both value types share one event enum,
        // so the lambda serves Json and OrderedJson alike.
        typename J::parser_callback_t cb = [&open](int /*depth*/, nlohmann::json::parse_event_t ev,
                                                   J& parsed) -> bool {
            using E = nlohmann::json::parse_event_t;
            switch (ev) {
                case E::object_start:
                    open.emplace_back();
                    break;
                case E::object_end:
                    // Closing an object drops its keys, so in {"b":{"a":2},"a":4} the inner "a" is
                    // forgotten before the outer one arrives.
                    if (!open.empty()) open.pop_back();
                    break;
                case E::key: {
                    auto key = parsed.template get<std::string>();
                    // The insert reports false when the innermost object already holds the key.
                    // Throwing is what stops the parse; returning false from the callback would
                    // just discard the value and carry on.
                    if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey{key};
                    break;
                }
                default:
                    break;
            }
            return true;
        };
        return J::parse(text.begin(), text.end(), cb);
    } catch (const DuplicateKey& d) {
        return std::unexpected(fmt::format("duplicate field `{}`", d.key));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(strip_exception_prefix(e.what()));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::string strip_exception_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string dump(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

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
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // Position from the byte offset, counted here so the parser's own text (which quotes
        // the last token read) is never used.
        std::size_t end = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte - 1, text.size());
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return std::unexpected(fmt::format("syntax error at line {}, column {}", line, column));
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(std::string("invalid JSON"));
    }
}

// NaN and infinities leave first, as the digit rewriting below needs a mantissa and an exponent.
// Negative zero keeps its sign and gives "-0.0".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    int precision = 1;
    // Tries one significant digit, then two, and so on until the text reads back equal. Seventeen
    // digits are enough for any finite double, so the loop ends with a usable buf.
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
    // Three cases by where the point falls. 1e-7 has point -6, so six zeros go before the digit;
    // 1e21 has point 22, so 21 zeros follow it; 123.456 has point 3 and is split after "123".
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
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
        // Unsigned, because on a platform with signed char the bytes from 0x80 up would be
        // negative and pass the < 0x20 test below.
        const auto c = static_cast<unsigned char>(text[i]);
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
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kestrova_platform::json
