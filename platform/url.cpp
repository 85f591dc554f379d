/*
 * Escapes text for use in URLs, decodes it, and splits an absolute URL into its parts. The
 * encoders work byte by byte and share append_escaped(), but differ in which bytes they keep and
 * how they write a space. parse() checks the scheme and refuses blanks and control characters,
 * then peels off fragment, query, path, userinfo and port in that order, so that each search sees
 * only text its delimiter can apply to. It does not percent-decode the parts; that is left to the
 * caller.
 */
#include "platform/url.h"

#include <algorithm>

namespace kestrova::platform::url {
namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an unsigned char so that both halves index the table within 0 to 15; a negative char would
// not. The byte 0x2F is written as "%2F".
void append_escaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
}

std::string encode_unreserved(std::string_view s, bool encode_dots) {
    std::string out;
    // A lower bound only: each escaped byte takes three characters, so the string may still grow.
    out.reserve(s.size());
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) && !(encode_dots && c == '.')) {
            out.push_back(ch);
        } else {
            append_escaped(out, c);
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

}  // namespace

std::string encode_path_segment(std::string_view segment) {
    // Other segments keep their dots: "..a" stays as it is, while ".." becomes "%2E%2E".
    bool only_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
    return encode_unreserved(segment, only_dots);
}

std::string encode_query_value(std::string_view value) {
    return encode_unreserved(value, false);
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    auto component = [&out](std::string_view s) {
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            // Not is_unreserved(): this form keeps "*" and escapes "~". A literal "+" is escaped
            // too, so it cannot be confused with an encoded space.
            const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' ||
                              c == '_';
            if (kept) {
                out.push_back(ch);
            } else if (c == ' ') {
                out.push_back('+');
            } else {
                append_escaped(out, c);
            }
        }
    };
    for (const auto& [name, value] : pairs) {
        // Works as a test for the first pair because every pair writes at least "=", even with an
        // empty name and value.
        if (!out.empty()) out.push_back('&');
        component(name);
        out.push_back('=');
        component(value);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" at the end is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Together with the loop's own step this passes all three characters. Decoded output
            // is not scanned again: "%2541" gives "%41".
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::uint16_t Url::port_or_default() const {
    if (port) return *port;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

std::expected<Url, std::string> parse(std::string_view text) {
    Url u;
    std::size_t colon = text.find("://");
    // Refusing an empty scheme here is what makes reading scheme[0] below valid.
    if (colon == std::string_view::npos || colon == 0) {
        return std::unexpected(std::string("relative URL without a base"));
    }
    std::string_view scheme = text.substr(0, colon);
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(scheme[0])) return std::unexpected(std::string("invalid scheme"));
    for (char c : scheme) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return std::unexpected(std::string("invalid scheme"));
        }
    }
    for (char c : text) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed and would be
        // refused as control characters.
        auto uc = static_cast<unsigned char>(c);
        if (uc <= 0x20 || uc == 0x7F) {
            return std::unexpected(std::string("invalid character in URL"));
        }
    }
    u.scheme = lower(scheme);
    std::string_view rest = text.substr(colon + 3);

    // The fragment goes first because it may itself contain "?" or "/": in "h/p#a?b" the "?" does
    // not start a query.
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        u.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    std::size_t qmark = rest.find('?');
    if (qmark != std::string_view::npos) {
        u.query = std::string(rest.substr(qmark + 1));
        rest = rest.substr(0, qmark);
    }
    std::size_t slash = rest.find('/');
    // Without a slash the count is npos, so the authority is everything that remains and path
    // stays empty.
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));

    // The last "@" ends the userinfo, so "a@b@h" has userinfo "a@b" and host "h".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    // Brackets are handled before looking for a port, since the colons inside an IPv6 address
    // would otherwise be taken for the port separator.
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(std::string("invalid IPv6 address"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::unexpected(std::string("invalid port number"));
            port = after.substr(1);
        }
        if (host.empty()) return std::unexpected(std::string("invalid IPv6 address"));
    } else {
        std::size_t pc = authority.rfind(':');
        if (pc != std::string_view::npos) {
            host = authority.substr(0, pc);
            port = authority.substr(pc + 1);
        }
    }
    if (host.empty()) return std::unexpected(std::string("empty host"));
    for (char c : host) {
        if (c == '/' || c == '\\' || c == '[' || c == ']' || c == '@' || c == '<' || c == '>' ||
            c == '^' || c == '|' || c == '%') {
            return std::unexpected(std::string("invalid domain character"));
        }
    }
    u.host = lower(host);
    // A colon with nothing after it leaves the port unset, so port_or_default() falls back to the
    // scheme.
    if (!port.empty()) {
        unsigned long v = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::unexpected(std::string("invalid port number"));
            v = v * 10 + static_cast<unsigned long>(c - '0');
            // Checked after each digit, so a long run of digits is refused before `v` can
            // overflow.
            if (v > 65535) return std::unexpected(std::string("invalid port number"));
        }
        u.port = static_cast<std::uint16_t>(v);
    }
    return u;
}

}  // namespace kestrova::platform::url
