/*
 * Builds candidate paths for the runner script from the executable's path and accepts one only if
 * stat finds a regular file there. The checkout lookup goes first, so in a build tree its runner
 * wins over one beside the program.
 */
#include "desktop/startup/bundled_runner.h"

#include <sys/stat.h>

namespace kestrova::desktop {
namespace {

// A candidate counts only as a regular file, links followed.
std::optional<std::filesystem::path> regular(std::filesystem::path p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return p;
}

}  // namespace

std::optional<std::filesystem::path> repo_runner_near(const std::filesystem::path& exe) {
    for (std::filesystem::path p = exe; !p.empty();) {
        if (p.filename() == "target") {
            // Returns even when the file is missing, so an outer "target" is not tried.
            return regular(p.parent_path() / "sdk-runner" / "runner.mjs");
        }
        std::filesystem::path up = p.parent_path();
        // The root folder is its own parent; without this check the climb would not end.
        if (up == p) break;
        p = std::move(up);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> runner_near(const std::filesystem::path& exe) {
    if (auto repo = repo_runner_near(exe)) return repo;
    const std::filesystem::path dir = exe.parent_path();
    if (dir.empty()) return std::nullopt;
    if (auto beside = regular(dir / "sdk-runner" / "runner.mjs")) return beside;
    return regular(dir / ".." / "lib" / "Kestrova Rozoda" / "sdk-runner" / "runner.mjs");
}

}  // namespace kestrova::desktop
