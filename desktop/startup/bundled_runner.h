#pragma once

#include <filesystem>
#include <optional>

// Where the SDK runner script that ships with the program lies, seen from the executable's path.
namespace kestrova::desktop {

// In a checkout build: sdk-runner/runner.mjs in the parent of the nearest folder named exactly
// "target" among the executable's path and its ancestors (only the nearest is tried).
std::optional<std::filesystem::path> repo_runner_near(const std::filesystem::path& exe);

// The checkout runner when there is one, else sdk-runner/ beside the executable, else the installed
// layout's ../lib/Kestrova Rozoda/sdk-runner/ (its ".." kept as written).
std::optional<std::filesystem::path> runner_near(const std::filesystem::path& exe);

}  // namespace kestrova::desktop
