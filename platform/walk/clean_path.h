#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::platform::walk {

// Strips the extended-length prefix of Windows paths: "\\?\UNC\srv" becomes
// "\\srv" (UNC in any case), "\\?\C:\x" becomes "C:\x". Anything else is
// returned unchanged.
std::string plain_str(std::string_view text);

// The path without that prefix. When nothing was removed, the argument is
// returned byte for byte (invalid UTF-8 included).
std::filesystem::path clean_path(std::filesystem::path path);

}  // namespace kestrova::platform::walk
