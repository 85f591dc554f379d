#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"

namespace kestrova::core {

// The cloud API base, decided on first use and fixed for the life of the
// process: the first non-empty trimmed value of KESTROVA_RUN_API_URL and
// KESTROVA_API_URL, else the built-in base, without trailing '/'.
const std::string& api_base();

// The API base immediately followed by `path` (which brings its own '/').
std::string api_url(std::string_view path);

// A POST of the JSON text `body` to api_url(path) on behalf of the holder of `token`.
platform::http::Request api_json_post(std::string_view path, const std::string& token,
                                      std::string body);

// The computation behind api_base, for given variable values (nullptr = unset).
std::string compute_api_base(const char* run_api_url, const char* api_url,
                             std::string_view built_in);

// The base compiled into the program (may be empty).
std::string_view built_in_api_base();

}  // namespace kestrova::core
