#pragma once

#include <string>
#include <string_view>

namespace kestrova::platform::uuid {

// A random (version 4) UUID from the OS random source: lower-case, hyphenated, 36 characters.
std::string new_v4();

// True for the hyphenated form of a version-4, RFC 4122 variant UUID (either case).
bool is_v4(std::string_view s);

}  // namespace kestrova::platform::uuid
