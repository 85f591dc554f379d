/*
 * Removes the extended-length prefix from path text; the path version converts, strips, and uses
 * the lengths to learn whether anything changed.
 */
#include "platform/walk/clean_path.h"

#include <string>
#include <utility>

#include "platform/text.h"

namespace kestrova::platform::walk {

namespace {

// Wants the backslash after the three letters, so a name such as "UNCLE" is not taken for a share.
bool starts_with_unc(std::string_view rest) {
    if (rest.size() < 4) return false;
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    return up(rest[0]) == 'U' && up(rest[1]) == 'N' && up(rest[2]) == 'C' && rest[3] == '\\';
}

constexpr std::string_view kVerbatim = "\\\\?\\";

}  // namespace

std::string plain_str(std::string_view text) {
    if (!text.starts_with(kVerbatim)) return std::string(text);
    const std::string_view rest = text.substr(kVerbatim.size());
    // "\\?\UNC\srv\share" stands for "\\srv\share".
    if (starts_with_unc(rest)) return "\\\\" + std::string(rest.substr(4));
    return std::string(rest);
}

std::filesystem::path clean_path(std::filesystem::path path) {
    const std::string text = text::lossy(path.native());
    std::string plain = plain_str(text);
    // Stripping always shortens the text, by 4 characters or, for UNC, by 6, so equal lengths mean
    // no prefix and the original path goes back without the conversion.
    if (plain.size() == text.size()) return path;
    return std::filesystem::path(std::move(plain));
}

}  // namespace kestrova::platform::walk
