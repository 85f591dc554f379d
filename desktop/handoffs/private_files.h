#pragma once

// File creation for copies the program leaves on disk for the user: never through a link
// someone planted, never over an existing file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/proc.h"

namespace kestrova::desktop {

// Opens `path` as a folder only this user can enter: created 0700 when missing; an existing one
// must be a real folder (not a link) owned by this user, and its mode is set to 0700. The reason
// in words on failure.
[[nodiscard]] std::expected<platform::proc::UniqueFd, std::string> private_folder(
    const std::filesystem::path& path);

// Creates `name` in the folder `dir` exclusively and without following a link, writes all of
// `bytes` and closes it. On failure nothing is left behind and the errno is returned (EEXIST when
// the name is taken, a link included).
[[nodiscard]] std::expected<void, int> create_exclusive(int dir, const std::string& name,
                                                        std::string_view bytes, mode_t mode);

}  // namespace kestrova::desktop
