#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::platform::url {

// Percent-encodes one path segment: everything but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) is encoded, and a segment made only of dots ("." or "..") has its
// dots encoded as well, so an identifier can never climb or stay in the path.
std::string encode_path_segment(std::string_view segment);

// Percent-encodes a query value (or key): everything but the unreserved characters; a space
// becomes "%20".
std::string encode_query_value(std::string_view value);

// A query in the application/x-www-form-urlencoded form: each name and value keeps ASCII
// letters, digits and "*-._", a space becomes "+", every other byte "%XX" (upper-case hex);
// the pairs are written "name=value" in the given order, joined by "&".
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& pairs);

// Decodes "%XX" sequences; a "%" not followed by two hex digits is kept as it is. "+" is left
// alone. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

struct Url {
    std::string scheme;    // lower case
    std::string userinfo;  // before "@", as written
    std::string host;      // lower case; an IPv6 address without its brackets
    std::optional<std::uint16_t> port;
    std::string path;      // as written ("" when absent)
    std::string query;     // after "?", without it
    std::string fragment;  // after "#", without it

    // The explicit port, else 80 for http and 443 for https (0 when unknown).
    std::uint16_t port_or_default() const;
};

// Reads an absolute URL "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view text);

}  // namespace kestrova::platform::url
