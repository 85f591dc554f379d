#include "agent_tools/libraries/shell/policy.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/path.h"
#include "platform/os/os.h"
#include "platform/text/text.h"

namespace kestrova_agent_tools::libraries::shell::policy {
namespace {

namespace fs = std::filesystem;
namespace kpath = kestrova_core::path;

std::string shown(const fs::path& p) {
    return kestrova_platform::text::lossy(p.string());
}

}  // namespace

std::expected<void, std::string> validate_command_name(std::string_view name) {
    if (name.empty()) return std::unexpected("command must not be empty");
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return std::unexpected(
            fmt::format("command must be a bare executable name resolved through PATH (no path "
                        "separators): {}",
                        name));
    return {};
}

std::expected<fs::path, std::string> resolve_cwd_under(const fs::path& root,
                                                       const std::optional<std::string>& dir) {
    fs::path target = root;
    if (dir) target = fs::path(*dir).is_absolute() ? fs::path(*dir) : root / *dir;
    // A path with NUL in it names nothing the system could open.
    if (dir && kpath::contains_nul(*dir))
        return std::unexpected(fmt::format("cwd does not exist: {}", shown(target)));

    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    if (ec)
        return std::unexpected(fmt::format("canonicalize workspace root failed: {}",
                                           kestrova_platform::os::error_text(ec.value())));
    auto real_target = kpath::real_location(target);
    if (!real_target)
        return std::unexpected(
            fmt::format("canonicalize cwd failed: {}", kestrova_platform::os::error_text(ELOOP)));
    auto escapes = [&](const fs::path& p) {
        return std::unexpected(
            fmt::format("cwd escapes workspace root: {} not under {}", shown(p), shown(real_root)));
    };
    if (!kpath::is_within(real_root, *real_target)) return escapes(*real_target);

    struct stat st;
    if (::stat(target.c_str(), &st) != 0)
        return std::unexpected(fmt::format("cwd does not exist: {}", shown(target)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("cwd is not a directory: {}", shown(target)));
    fs::path canonical = fs::canonical(target, ec);
    if (ec)
        return std::unexpected(fmt::format("canonicalize cwd failed: {}",
                                           kestrova_platform::os::error_text(ec.value())));
    // Checked again on the final answer: a link may have changed since.
    if (!kpath::is_within(real_root, canonical)) return escapes(canonical);
    return canonical;
}

}  // namespace kestrova_agent_tools::libraries::shell::policy
