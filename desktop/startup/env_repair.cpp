/*
 * Edits the process environment through a guard; the overloads without arguments take one
 * themselves. The snap repair works from saved copies: it collects them all first, restores them,
 * and only then drops leftovers that had no copy. The AppImage repair has no saved values to go
 * by, so it judges each variable by whether its value points into the bundle's folder.
 */
#include "desktop/startup/env_repair.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::desktop {
namespace {

constexpr std::string_view kSnapSuffix = "_VSCODE_SNAP_ORIG";
// These are removed only when they have no saved copy and their value contains "/snap/".
constexpr std::array<std::string_view, 8> kSnapPolluted = {"GSETTINGS_SCHEMA_DIR",
                                                           "GIO_MODULE_DIR",
                                                           "GTK_PATH",
                                                           "GTK_EXE_PREFIX",
                                                           "GTK_IM_MODULE_FILE",
                                                           "GDK_PIXBUF_MODULE_FILE",
                                                           "GDK_PIXBUF_MODULEDIR",
                                                           "LOCPATH"};
constexpr std::array<std::string_view, 5> kBundleInjected = {
    "PYTHONHOME", "PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "PERLLIB", "QT_PLUGIN_PATH"};

// A name the environment can hold: not empty and without "=" or NUL.
bool usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The UTF-8 value of a variable, or nothing when it is unset or not UTF-8.
std::optional<std::string> utf8_value(const platform::os::Guard& env, std::string_view name) {
    auto v = env.get(name);
    if (!v || !platform::text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace

// The leading slash is compared on its own, so a relative "tmp/x" does not count as lying under
// "/tmp". After that the components of `root` must be the first components of `entry`, one for
// one.
bool path_lies_under(std::string_view entry, std::string_view root) {
    if (root.empty()) return false;
    if (entry.starts_with('/') != root.starts_with('/')) return false;
    const auto r = platform::os::path_components(root);
    const auto e = platform::os::path_components(entry);
    if (e.size() < r.size()) return false;
    return std::equal(r.begin(), r.end(), e.begin());
}

void undo_vscode_snap_env(platform::os::Guard& env) {
    // Copied out before anything is set or unset; the list is also needed afterwards to tell which
    // variables had a saved copy.
    std::vector<std::pair<std::string, std::string>> saved;
    for (auto& [name, value] : env.entries()) {
        if (!platform::text::is_valid_utf8(name) || !platform::text::is_valid_utf8(value)) continue;
        // A name that is just the suffix passes this test and leaves an empty base, which the
        // restoring loop skips.
        if (name.size() < kSnapSuffix.size() || !name.ends_with(kSnapSuffix)) continue;
        saved.emplace_back(name.substr(0, name.size() - kSnapSuffix.size()), value);
    }
    if (saved.empty()) return;
    auto restored = [&](std::string_view base) {
        return std::any_of(saved.begin(), saved.end(),
                           [&](const auto& pair) { return pair.first == base; });
    };
    for (const auto& [base, value] : saved) {
        // A marker named exactly by the suffix names no variable; it is passed over.
        if (!usable_name(base)) continue;
        // An empty saved value stands for a variable that was not set, so it is removed rather
        // than set to empty.
        if (value.empty()) {
            env.unset(base);
        } else {
            env.set(base, value);
        }
    }
    for (std::string_view name : kSnapPolluted) {
        // A restored value is final, even when it contains "/snap/" itself.
        if (restored(name)) continue;
        auto v = utf8_value(env, name);
        if (v && v->find("/snap/") != std::string::npos) env.unset(name);
    }
    // Unlike the names above, the backend goes whatever its value is, unless a saved copy was
    // found.
    if (!restored("GDK_BACKEND")) env.unset("GDK_BACKEND");
}

void undo_vscode_snap_env() {
    platform::os::Guard env;
    undo_vscode_snap_env(env);
}

void undo_appimage_env(platform::os::Guard& env) {
    // The presence of KESTROVA_FORCE_X11 is enough, even when empty. The backend must be exactly
    // "x11": a list such as "x11,wayland" stays.
    if (env.has("APPIMAGE") && env.has("WAYLAND_DISPLAY") && !env.has("KESTROVA_FORCE_X11") &&
        env.get("GDK_BACKEND") == std::optional<std::string>("x11")) {
        env.unset("GDK_BACKEND");
    }
    const auto appdir = env.get("APPDIR");
    if (!appdir) return;
    for (std::string_view name : kBundleInjected) {
        auto value = utf8_value(env, name);
        if (!value) continue;
        // This one is a switch and not a path list, so there is no folder to test: with APPDIR
        // set, any value that is not empty is removed.
        if (name == "PYTHONDONTWRITEBYTECODE") {
            if (!value->empty()) env.unset(name);
            continue;
        }
        bool inside = false;
        size_t pos = 0;
        // Walks the entries between colons and stops at the first one inside the bundle. For
        // "/usr/lib/py:/tmp/.mount_ab/usr/lib/py" with APPDIR "/tmp/.mount_ab" the second entry
        // matches, and the whole variable goes, the first entry included.
        while (pos <= value->size() && !inside) {
            size_t end = value->find(':', pos);
            if (end == std::string::npos) end = value->size();
            std::string_view entry = std::string_view(*value).substr(pos, end - pos);
            if (!entry.empty() && path_lies_under(entry, *appdir)) inside = true;
            pos = end + 1;
        }
        if (inside) env.unset(name);
    }
}

void undo_appimage_env() {
    platform::os::Guard env;
    undo_appimage_env(env);
}

}  // namespace kestrova::desktop
