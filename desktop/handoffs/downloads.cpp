/*
 * Turns a file name and base64 text from the page into a new file on disk. The two save functions
 * differ only in how they pick the folder: one searches for the user's downloads folder, the other
 * creates a fixed folder under home. Both then hand over to the same writer, which cleans the
 * name, decodes the bytes and tries numbered names until one can be created. The environment is
 * read in one place and passed along as a value, so the search can run on made-up places.
 */
#include "desktop/handoffs/downloads.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "desktop/handoffs/private_files.h"
#include "platform/base64.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/proc.h"
#include "platform/result.h"
#include "platform/text.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a path that cannot be examined count as no directory instead of
// throwing. Links are followed, so a link to a directory passes.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

// A variable that is set but empty counts as unset, so callers need to test only for nullopt.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

}  // namespace

Places Places::from_process() {
    Places p;
    p.home = non_empty(platform::os::get("HOME"));
    if (!p.home) {
        // Without a usable HOME, the user database supplies the home directory. The text is copied
        // at once because getpwuid's result may be overwritten by a later call.
        if (const passwd* pw = ::getpwuid(::getuid());
            pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != '\0') {
            p.home = pw->pw_dir;
        }
    }
    p.xdg_download_dir = non_empty(platform::os::get("XDG_DOWNLOAD_DIR"));
    p.xdg_config_home = non_empty(platform::os::get("XDG_CONFIG_HOME"));
    return p;
}

std::optional<std::string> user_dirs_download(std::string_view config, std::string_view home) {
    std::optional<std::string> found;
    std::istringstream in{std::string(config)};
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = platform::text::trim_unicode(line);
        if (l.empty() || l.front() == '#') continue;
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
        // This is only a prefix test; a longer key such as XDG_DOWNLOAD_DIR_OLD passes here and is
        // dropped below, where '=' must come next.
        if (l.substr(0, key.size()) != key) continue;
        l.remove_prefix(key.size());
        l = platform::text::trim_unicode(l);
        if (l.empty() || l.front() != '=') continue;
        l.remove_prefix(1);
        l = platform::text::trim_unicode(l);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
        l = l.substr(1, l.size() - 2);
        std::string value;
        // With home "/h", "$HOME/Downloads" becomes "/h" + "/Downloads". A relative value is
        // skipped and leaves an earlier valid assignment in force.
        if (l.substr(0, 5) == "$HOME") {
            value = std::string(home) + std::string(l.substr(5));
        } else if (!l.empty() && l.front() == '/') {
            value = std::string(l);
        } else {
            continue;
        }
        // Backslash escapes (\" and \\) as the file's writer produces them.
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
            // The backslash is dropped and the next character taken literally, whatever it is; a
            // backslash at the very end has nothing to escape and stays.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped.push_back(value[i]);
        }
        found = std::move(unescaped);  // the last assignment wins
    }
    return found;
}

std::expected<fs::path, std::string> downloads_folder(const Places& places) {
    if (places.xdg_download_dir && is_dir(*places.xdg_download_dir)) {
        return fs::path(*places.xdg_download_dir);
    }
    // Home is required only from here on, so a variable that names an existing directory works
    // without one.
    if (!places.home) return std::unexpected("no home directory");
    const fs::path home(*places.home);
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, instead of being
    // resolved against the working directory.
    const fs::path config =
        places.xdg_config_home && fs::path(*places.xdg_config_home).is_absolute()
            ? fs::path(*places.xdg_config_home)
            : home / ".config";
    // An unreadable file, no usable entry or a named folder that does not exist all fall through
    // to the next place; none is an error.
    if (auto text = platform::os::read_all(config / "user-dirs.dirs")) {
        if (auto dir = user_dirs_download(*text, home.string()); dir && is_dir(*dir)) {
            return fs::path(*dir);
        }
    }
    if (is_dir(home / "Downloads")) return home / "Downloads";
    return home;
}

std::expected<std::string, std::string> sanitize(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // Separators are replaced before the dots are stripped, so "../secret" becomes ".._secret" and
    // then "_secret", a single name inside the folder.
    for (char c : name) {
        if (c == '\0') continue;
        out.push_back(c == '/' || c == '\\' ? '_' : c);
    }
    std::string_view t = platform::text::trim_unicode(out);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    if (t.empty()) return std::unexpected("empty filename");
    return std::string(t);
}

std::string candidate(std::string_view clean_name, uint64_t n) {
    if (n <= 1) return std::string(clean_name);
    // For "archive.tar.gz" and n = 2 the last dot is at 11, which gives "archive.tar-2.gz". A name
    // without a dot, or with its only dot in front, gets the number at its end.
    const size_t dot = clean_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return fmt::format("{}-{}", clean_name, n);
    }
    return fmt::format("{}-{}{}", clean_name.substr(0, dot), n, clean_name.substr(dot));
}

std::expected<std::string, std::string> write_unique(const fs::path& folder, std::string_view name,
                                                     std::string_view base64) {
    // Name and bytes are both checked before the folder is touched, so bad input leaves nothing
    // behind.
    auto clean = sanitize(name);
    KESTROVA_FORWARD_ERROR(clean);
    auto bytes = platform::base64::decode(base64);
    if (!bytes) return std::unexpected(fmt::format("bad base64: {}", bytes.error()));
    // The folder itself may be a link (a Downloads folder kept on another disk); the names in
    // it are never followed.
    platform::proc::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(platform::os::error_text(errno));
    // The loop ends on success or on any error other than EEXIST; a full disk or a refused
    // permission is reported, not retried under another number.
    for (uint64_t n = 1;; ++n) {
        const std::string name_n = candidate(*clean, n);
        // The exclusive creation is the test for a taken name: it refuses any entry there, a
        // dangling link included, with EEXIST.
        auto written = create_exclusive(dir.get(), name_n, *bytes, 0666);
        if (written) return platform::text::lossy((folder / name_n).string());
        if (written.error() != EEXIST)
            return std::unexpected(platform::os::error_text(written.error()));
    }
}

std::expected<std::string, std::string> save_download(std::string_view filename,
                                                      std::string_view bytes_b64,
                                                      const Places& places) {
    auto folder = downloads_folder(places);
    KESTROVA_FORWARD_ERROR(folder);
    return write_unique(*folder, filename, bytes_b64);
}

std::expected<std::string, std::string> save_media_image(std::string_view filename,
                                                         std::string_view bytes_b64,
                                                         const Places& places) {
    if (!places.home) return std::unexpected("no home directory");
    const fs::path folder = fs::path(*places.home) / ".kestrova" / "media" / "images";
    std::error_code ec;
    // Folders that already exist are no error here, so this runs before each save.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(platform::os::error_text(ec.value()));
    return write_unique(folder, filename, bytes_b64);
}

}  // namespace kestrova::desktop
