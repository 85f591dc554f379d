#pragma once

// Files the page hands to the user: downloads into the user's downloads folder and pictures into
// ~/.kestrova/media/images. A file is never overwritten: a taken name moves on to "stem-2.ext",
// "stem-3.ext", …, and each candidate is created exclusively without following links, so a file
// or link that appears between the search and the write is skipped, not replaced.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::desktop {

// What the folder search reads from the environment; `from_process` takes the program's own.
struct Places {
    std::optional<std::string> home;
    std::optional<std::string> xdg_download_dir;  // the XDG_DOWNLOAD_DIR variable
    std::optional<std::string> xdg_config_home;   // where user-dirs.dirs lives (else ~/.config)

    static Places from_process();
};

// The downloads folder: XDG_DOWNLOAD_DIR, the user-directories configuration, ~/Downloads, then
// home; the first that is a directory. "no home directory" without a home. Never created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> downloads_folder(
    const Places& places);

// The download folder named by user-dirs.dirs text (XDG_DOWNLOAD_DIR="$HOME/…" or an absolute
// path), with $HOME replaced.
std::optional<std::string> user_dirs_download(std::string_view config, std::string_view home);

// The cleaned name: '/' and '\' become '_', NUL is removed, white space trimmed, leading dots
// removed. "empty filename" when nothing is left.
[[nodiscard]] std::expected<std::string, std::string> sanitize(std::string_view name);

// The candidate for try n (1 is the name itself): "{stem}-{n}{ext}", split at the last '.' that
// is not the first character.
std::string candidate(std::string_view clean_name, uint64_t n);

// Writes the decoded bytes under the first free candidate in `folder`; the path written. Creates
// no folders.
[[nodiscard]] std::expected<std::string, std::string> write_unique(
    const std::filesystem::path& folder, std::string_view name, std::string_view base64);

[[nodiscard]] std::expected<std::string, std::string> save_download(std::string_view filename,
                                                                    std::string_view bytes_b64,
                                                                    const Places& places);
[[nodiscard]] std::expected<std::string, std::string> save_media_image(std::string_view filename,
                                                                       std::string_view bytes_b64,
                                                                       const Places& places);

}  // namespace kestrova::desktop
