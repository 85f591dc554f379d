#pragma once

#include <string>
#include <string_view>

#include "platform/shell/asset_table.h"

namespace kestrova::platform::shell {

// The origin under which the embedded UI is served to the web view.
inline constexpr std::string_view kScheme = "kestrova";
inline constexpr std::string_view kOrigin = "kestrova://localhost";

// The page loads nothing but its own sources. Its scripts come only from the origin (no inline
// script, no eval) and it may make no frame at all, so no frame (a same-origin srcdoc one
// included) can reach the page's transport. Styles may also be set inline (React and the canvas
// do); pictures and media may also be made on the page itself (blob:, data:); it talks to itself
// and to the program's own services on the loopback.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: data:; media-src 'self' blob:; font-src 'self' data:; "
    "connect-src 'self' http://localhost:* ws://localhost:* http://127.0.0.1:* "
    "ws://127.0.0.1:*; "
    "frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
    "base-uri 'self'; form-action 'none'; frame-ancestors 'none'";

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
};

// The asset path that a request URL names: cut at the first '?' or '#', the origin removed (another
// origin leaves nothing), one trailing '/' removed, percent-decoded (invalid UTF-8 replaced), and
// "index.html" when nothing is left; otherwise without its leading '/'.
std::string asset_request_path(std::string_view url);

// Tries "/p", "/p.html", "/p/index.html", then "/index.html"; 500 "asset not found: {}" when none
// answers.
AssetResponse serve_asset(const AssetTable& table, std::string_view url);

// ".svg" is SVG; otherwise the file's leading bytes decide, then its extension.
std::string content_type_for(std::string_view path, std::string_view bytes);

// Percent-decoding in which bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace kestrova::platform::shell
