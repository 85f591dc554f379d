#include "tasks/json_read.h"

#include <fmt/format.h>

#include "platform/json/json.h"

namespace kestrova_tasks::json_read {

std::string describe_found(const Json& value) {
    return kestrova_platform::json::describe_found(value);
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_found(found), expected);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string unknown_variant(std::string_view word, std::initializer_list<std::string_view> words) {
    std::string list;
    if (words.size() == 2) {
        list = fmt::format("`{}` or `{}`", *words.begin(), *(words.begin() + 1));
    } else {
        list = "one of ";
        bool first = true;
        for (auto w : words) {
            if (!first) list += ", ";
            first = false;
            list += fmt::format("`{}`", w);
        }
    }
    return fmt::format("unknown variant `{}`, expected {}", word, list);
}

Outcome walk(const Json& value, std::string_view not_object,
             const std::function<Outcome(const std::string&, const Json&)>& visit) {
    if (!value.is_object()) return invalid_type(value, not_object);
    for (const auto& [key, member] : value.items()) {
        if (auto failure = visit(key, member)) return failure;
    }
    return std::nullopt;
}

Outcome read_text(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return std::nullopt;
}

Outcome read_opt_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::string text;
    if (auto e = read_text(v, text)) return e;
    out = std::move(text);
    return std::nullopt;
}

Outcome read_bool(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

Outcome read_u32(const Json& v, std::uint32_t& out) {
    // A value built in code holds a non-negative number as a signed integer.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const auto n = v.get<std::uint64_t>();
        if (n > UINT32_MAX) return fmt::format("invalid value: integer `{}`, expected u32", n);
        out = static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        return fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>());
    }
    return invalid_type(v, "u32");
}

Outcome read_u64(const Json& v, std::uint64_t& out) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        out = v.get<std::uint64_t>();
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        return fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>());
    }
    return invalid_type(v, "u64");
}

Outcome read_opt_u64(const Json& v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    std::uint64_t n = 0;
    if (auto e = read_u64(v, n)) return e;
    out = n;
    return std::nullopt;
}

Outcome read_date(const Json& v, DateTime& out) {
    if (!v.is_string()) return invalid_type(v, "an RFC 3339 formatted date and time string");
    auto parsed = DateTime::parse(v.get_ref<const std::string&>());
    if (!parsed) return parsed.error();
    out = *parsed;
    return std::nullopt;
}

Outcome read_opt_date(const Json& v, std::optional<DateTime>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    DateTime d;
    if (auto e = read_date(v, d)) return e;
    out = d;
    return std::nullopt;
}

Outcome read_word(const Json& v, std::initializer_list<std::string_view> words, std::size_t& out) {
    if (!v.is_string()) return invalid_type(v, "string or map");
    const auto& text = v.get_ref<const std::string&>();
    std::size_t i = 0;
    for (auto w : words) {
        if (w == text) {
            out = i;
            return std::nullopt;
        }
        ++i;
    }
    return unknown_variant(text, words);
}

}  // namespace kestrova_tasks::json_read
