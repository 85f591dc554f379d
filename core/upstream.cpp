/*
 * Picks the cloud API base from two environment values or a built-in default, and builds URLs and
 * JSON POST requests on it. compute_api_base makes the choice from its arguments alone; api_base
 * feeds it the real environment once and keeps the result, which api_url and api_json_post then
 * use.
 */
#include "core/upstream.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/text.h"

#ifndef KESTROVA_BUILTIN_API_BASE
#define KESTROVA_BUILTIN_API_BASE ""
#endif

namespace kestrova::core {

namespace {

// A variable's value when it is set, valid UTF-8 and not blank.
std::optional<std::string_view> usable(const char* value) {
    // The null check has to come first: building a string_view from a null pointer is undefined.
    if (value == nullptr) return std::nullopt;
    std::string_view v(value);
    if (!platform::text::is_valid_utf8(v)) return std::nullopt;
    v = platform::text::trim_unicode(v);
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::string_view built_in_api_base() {
    return KESTROVA_BUILTIN_API_BASE;
}

std::string compute_api_base(const char* run_api_url, const char* api_url,
                             std::string_view built_in) {
    std::string base;
    // A blank or invalid value does not end the search; it falls through to the next source.
    if (auto v = usable(run_api_url)) {
        base = *v;
    } else if (auto w = usable(api_url)) {
        base = *w;
    } else {
        base = platform::text::trim_unicode(built_in);
        if (base.empty()) base = "http://127.0.0.1:8002";
    }
    while (base.ends_with('/')) base.pop_back();
    return base;
}

const std::string& api_base() {
    // Function-local static: exactly one thread computes it, the others wait.
    static const std::string base = compute_api_base(
        std::getenv("KESTROVA_RUN_API_URL"), std::getenv("KESTROVA_API_URL"), built_in_api_base());
    return base;
}

std::string api_url(std::string_view path) {
    // Works on a copy, so appending the path leaves the shared base untouched.
    std::string url = api_base();
    url += path;
    return url;
}

platform::http::Request api_json_post(std::string_view path, const std::string& token,
                                      std::string body) {
    platform::http::Request r;
    r.method = "POST";
    r.url = api_url(path);
    r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

}  // namespace kestrova::core
