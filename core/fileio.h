#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestrova_core::fileio {

// The whole file, or the errno of the failing call. Reading a folder fails
// with EISDIR rather than giving empty text.
std::expected<std::string, int> read_all(const std::filesystem::path& path);

}  // namespace kestrova_core::fileio
