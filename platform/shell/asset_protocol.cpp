/*
 * Turns a request URL into an embedded file and its content type. serve_asset first gets a clean
 * path from asset_request_path, which strips the origin and percent-decodes, then tries that path
 * under several keys in the asset table and labels the bytes it finds through content_type_for.
 * Decoding works on raw bytes first and repairs the UTF-8 afterwards, so the path used as a key is
 * valid UTF-8. The functions share no mutable state, so calls do not depend on each other.
 */
#include "platform/shell/asset_protocol.h"

#include <array>
#include <cstring>

namespace kestrova::platform::shell {
namespace {

// Gives -1 for a character that is not a hex digit, which lets percent_decode_lossy keep a
// malformed escape as it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative numbers.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    size_t len = 0;
    // Range allowed for the second byte. Some lead bytes narrow it below; later bytes use the full
    // 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only encode ASCII in an overlong form.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        // The narrower ranges exclude overlong forms (after 0xE0) and the UTF-16 surrogates (after
        // 0xED).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        // Likewise 0xF0 excludes overlong forms, and 0xF4 stops at U+10FFFF, the last code point.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the loop within
    // bounds.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
    }
    return len;
}

// Replaces each maximal invalid piece with U+FFFD, as a lossy decoder does.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t n = utf8_sequence(s, i);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        // Skip the longest prefix of a sequence that could have been valid, at least one byte.
        const auto b0 = static_cast<unsigned char>(s[i]);
        // For E2 82 41 the byte 82 could continue E2 and 41 could not, so skip becomes 2 and one
        // U+FFFD stands for both bytes. For E0 80 the second byte is already out of range, so skip
        // stays 1 and 80 gets a replacement of its own.
        size_t skip = 1;
        if (b0 >= 0xC2 && b0 <= 0xF4) {
            while (i + skip < s.size() && skip < 4) {
                const auto b = static_cast<unsigned char>(s[i + skip]);
                if (b < 0x80 || b > 0xBF) break;
                if (skip == 1 && ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) ||
                                  (b0 == 0xF0 && b < 0x90) || (b0 == 0xF4 && b > 0x8F)))
                    break;
                ++skip;
            }
        }
        i += skip;
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// substr shortens to what is there, so a file smaller than the signature compares unequal.
bool starts_with_bytes(std::string_view b, std::string_view sig) {
    return b.substr(0, sig.size()) == sig;
}

// The file signatures worth knowing for a web UI; nothing for an unknown signature.
std::string_view sniff(std::string_view b) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (starts_with_bytes(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
    if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
    // RIFF is a container for several formats; the four bytes at offset 8 tell which. The size
    // test must come first, because substr throws when its start lies past the end.
    if (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && b.substr(8, 4) == "WEBP")
        return "image/webp";
    if (b.size() >= 12 && starts_with_bytes(b, "RIFF"sv) && b.substr(8, 4) == "WAVE")
        return "audio/x-wav";
    // The sv suffix keeps the leading NUL. As a plain C string the signature would be empty and
    // match any file.
    if (starts_with_bytes(b, "\0asm"sv)) return "application/wasm";
    if (starts_with_bytes(b, "wOFF"sv) || starts_with_bytes(b, "wOF2"sv))
        return "application/font-woff";
    if (starts_with_bytes(b, "\x00\x01\x00\x00\x00"sv) || starts_with_bytes(b, "OTTO"sv))
        return "application/font-sfnt";
    if (b.size() >= 36 && b.substr(34, 2) == "LP") {
        const std::string_view v = b.substr(8, 3);
        if (v == "\x00\x00\x01"sv || v == "\x01\x00\x02"sv || v == "\x02\x00\x02"sv)
            return "application/octet-stream";
    }
    if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
    if (starts_with_bytes(b, "BM"sv) && b.size() >= 14) return "image/bmp";
    if (starts_with_bytes(b, "%PDF"sv)) return "application/pdf";
    if (starts_with_bytes(b, "PK\x03\x04"sv)) return "application/zip";
    if (starts_with_bytes(b, "\x1F\x8B"sv)) return "application/gzip";
    if (starts_with_bytes(b, "OggS"sv)) return "audio/ogg";
    if (starts_with_bytes(b, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
    if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
    if (starts_with_bytes(b, "ID3"sv)) return "audio/mpeg";
    return {};
}

// Looks for the dot in the last path segment alone: "/v1.2/readme" has no extension and falls
// through to text/html. The comparison is case-sensitive.
std::string_view by_extension(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
    if (ext == "csv") return "text/csv";
    if (ext == "html") return "text/html";
    if (ext == "ico") return "image/vnd.microsoft.icon";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "json") return "application/json";
    if (ext == "jsonld") return "application/ld+json";
    if (ext == "mp4") return "video/mp4";
    if (ext == "bin") return "application/octet-stream";
    if (ext == "rtf") return "application/rtf";
    if (ext == "txt") return "text/plain";
    return "text/html";
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after it; "%4" at the end or "%zz" is copied literally.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(text[i]);
    }
    // Repair waits until all escapes are decoded, since one character may be spread over several:
    // "%C3%A9" gives the two bytes of a single letter.
    return lossy_utf8(raw);
}

std::string asset_request_path(std::string_view url) {
    // The cut comes before decoding, so an encoded "%3F" stays part of the name and does not start
    // a query.
    const size_t cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    std::string_view path;
    if (url.substr(0, kOrigin.size()) == kOrigin) {
        path = url.substr(kOrigin.size());
        // "kestrova://localhost.evil" is not our origin: what follows the host must start a path.
        if (!path.empty() && path.front() != '/') path = {};
    }
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

// Because "/index.html" is the last key, an unknown path is answered with the start page and
// status 200; the 500 is left for a table that cannot deliver that page either.
AssetResponse serve_asset(const AssetTable& table, std::string_view url) {
    const std::string path = asset_request_path(url);
    const std::array<std::string, 4> keys{"/" + path, "/" + path + ".html",
                                          "/" + path + "/index.html", std::string("/index.html")};
    for (const auto& key : keys) {
        if (auto bytes = table.get(key)) {
            AssetResponse r;
            r.status = 200;
            // The type follows the key that matched, not the requested path, and must be worked
            // out before the bytes are moved into the body.
            r.content_type = content_type_for(key, *bytes);
            r.body = std::move(*bytes);
            return r;
        }
    }
    return AssetResponse{500, "text/plain", "asset not found: " + path};
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
    // SVG is decided by name because sniff has no signature for it and by_extension would call it
    // text/html.
    if (ends_with(path, ".svg")) return "image/svg+xml";
    const std::string_view sniffed = sniff(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
    return std::string(by_extension(path));
}

}  // namespace kestrova::platform::shell
