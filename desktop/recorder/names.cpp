#include "desktop/recorder/names.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::desktop::recorder {
namespace {

constexpr std::size_t kStemChars = 120;

// Decodes valid UTF-8 (the text went through the lossy decoder first).
std::u32string decode(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < len && i + k < s.size(); ++k) {
            c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

// Letters and digits of any script: the Alphabetic property, or a number of any kind.
bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Any entry, a link included whether or not it leads anywhere: an exclusive create fails on all of
// them, so none of them is a free name.
bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string safe_stem(std::string_view name) {
    const std::u32string chars = decode(platform::text::lossy(name));
    std::string kept;
    std::size_t count = 0;
    for (char32_t c : chars) {
        if (count == kStemChars) break;
        const bool plain = c == U' ' || c == U'-' || c == U'.' || c == U'_';
        platform::text::append_utf8(kept, plain || is_alphanumeric(c) ? c : U'_');
        ++count;
    }
    // No white space at the ends and no leading dot (a hidden file), however they alternate: a
    // name of dots and spaces only leaves nothing.
    std::string_view stem = platform::text::trim_unicode(kept);
    while (!stem.empty() && stem.front() == '.') {
        while (!stem.empty() && stem.front() == '.') stem.remove_prefix(1);
        stem = platform::text::trim_unicode(stem);
    }
    return stem.empty() ? std::string("Recording") : std::string(stem);
}

std::string temporary_name(std::string_view file_name) {
    return fmt::format(".{}.recording", file_name);
}

std::string numbered_name(std::string_view stem, std::string_view extension, unsigned n) {
    return n <= 1 ? fmt::format("{}.{}", stem, extension)
                  : fmt::format("{}-{}.{}", stem, n, extension);
}

std::optional<unsigned> free_number(const fs::path& folder, std::string_view stem,
                                    std::string_view extension, unsigned from) {
    for (unsigned n = from < 1 ? 1 : from; n <= kNameLimit; ++n) {
        const std::string candidate = numbered_name(stem, extension, n);
        if (!entry_exists(folder / candidate) &&
            !entry_exists(folder / temporary_name(candidate))) {
            return n;
        }
    }
    return std::nullopt;
}

std::optional<std::string> free_name(const fs::path& folder, std::string_view stem,
                                     std::string_view extension) {
    const auto n = free_number(folder, stem, extension);
    if (!n) return std::nullopt;
    return numbered_name(stem, extension, *n);
}

std::expected<fs::path, std::string> target_folder(std::string_view project_root) {
    const fs::path root(project_root);
    struct stat st {};
    if (!root.is_absolute() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(fmt::format("{} is not an open project's folder", project_root));
    }
    fs::path folder = root / "video" / "media";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(fmt::format("video/media could not be made in the project: {}",
                                           platform::os::error_text(ec.value())));
    }
    return folder;
}

std::expected<Reserved, int> reserve(const fs::path& folder, std::string_view stem,
                                     std::string_view extension) {
    unsigned from = 1;
    for (;;) {
        const auto n = free_number(folder, stem, extension, from);
        if (!n) return std::unexpected(EEXIST);
        const std::string name = numbered_name(stem, extension, *n);
        const fs::path temporary = folder / temporary_name(name);
        const int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return Reserved{temporary, folder / name, fd};
        // The name was taken after it was chosen: go on from the next number, never back.
        if (errno != EEXIST) return std::unexpected(errno);
        from = *n + 1;
    }
}

std::expected<fs::path, int> place(const fs::path& temporary, const fs::path& final_path,
                                   std::string_view stem, std::string_view extension) {
    fs::path target = final_path;
    const fs::path folder = final_path.parent_path();
    unsigned from = 1;
    for (;;) {
        int moved =
            ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // A file system without the no-replace move: a hard link never replaces either.
            moved = ::link(temporary.c_str(), target.c_str());
            if (moved == 0) ::unlink(temporary.c_str());
        }
        if (moved == 0) return target;
        if (errno != EEXIST) return std::unexpected(errno);
        // Something appeared under the chosen name since: never replace it, and go on from the
        // next number so that no name is tried twice.
        std::optional<unsigned> n;
        do {
            n = free_number(folder, stem, extension, from);
            if (!n) return std::unexpected(EEXIST);
            from = *n + 1;
        } while (folder / numbered_name(stem, extension, *n) == final_path);
        target = folder / numbered_name(stem, extension, *n);
    }
}

}  // namespace kestrova::desktop::recorder
