#include "agent_tools/libraries/diagnostics/linker.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/confine.h"

namespace kestrova::tools::diagnostics {
namespace {

bool holds(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The crate cargo names after `lead` up to its closing backtick, without the folder it gives in
// brackets ("lb v0.1.0 (/projects/lb)"); empty when the text has no such words.
std::string crate_after(std::string_view text, std::string_view lead) {
    const auto at = text.find(lead);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + lead.size());
    rest = rest.substr(0, rest.find('`'));
    rest = rest.substr(0, rest.find(" ("));
    return std::string(rest);
}

}  // namespace

bool mode_change_refused(const std::vector<Diagnostic>& found, std::string_view cargo_stderr) {
    if (platform::confine::namespace_launcher() != nullptr) return false;
    // cargo: "could not execute process `.../build-script-build` (never executed)", caused by
    // "Permission denied (os error 13)".
    if (holds(cargo_stderr, "(never executed)") && holds(cargo_stderr, "(os error 13)"))
        return true;
    // mold: "fatal: fchmod failed: Operation not permitted"; GNU ld would say "chmod".
    for (const Diagnostic& d : found)
        if (d.path.empty() && holds(d.message, "chmod failed")) return true;
    return holds(cargo_stderr, "chmod failed");
}

void explain_refused_mode_change(std::vector<Diagnostic>& found, std::string_view cargo_stderr,
                                 const std::string& manifest) {
    if (!mode_change_refused(found, cargo_stderr)) return;
    // GNU ld: cargo tried to run the script and could not; mold: the link itself failed.
    std::string which;
    if (std::string crate = crate_after(cargo_stderr, "failed to run custom build command for `");
        !crate.empty()) {
        which = fmt::format("the build script of `{}` could not run", crate);
    } else if (const auto at = cargo_stderr.find("could not compile `");
               at != std::string_view::npos) {
        std::string_view what = cargo_stderr.substr(at);
        what = what.substr(0, std::min(what.find(" due to"), what.find('\n')));
        which = fmt::format("cargo {}", what);
    } else {
        which = "a build script could not run";
    }
    found.push_back(
        {manifest, 0, 0, "error", std::nullopt,
         fmt::format(
             "check_errors: {}: this toolchain's linker (GNU ld or mold) must "
             "change the mode of the program it links to make it executable, and the check "
             "refuses every change of a file's mode on this machine, where it can make no user "
             "namespace to keep such a change inside the project. Check with Rust 1.90 or later "
             "and its default linker (without `-fuse-ld=bfd`, `-fuse-ld=mold` or `-C "
             "linker-features=-lld` in the project's settings, and without a "
             "rust-toolchain.toml that pins an older Rust), or on a machine that allows user "
             "namespaces.",
             which)});
}

}  // namespace kestrova::tools::diagnostics
