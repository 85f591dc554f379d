/*
 * Decides whether a command called from a given window and webview may run. A built-in table of
 * plugin commands is turned once into a catalogue of allow and deny permissions plus a default set
 * for each plugin. resolve_capability expands a capability's permission references through the
 * authority's catalogue, which must be filled beforehand, and records grant entries in the
 * authority's allowed and denied maps. Authority::check then looks the command up in those maps,
 * denials first, so both sides must spell command names the same way.
 */
#include "platform/shell/acl.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

namespace kestrova::platform::shell {
namespace {

// One row of the built-in table, from which build_catalogue makes an allow and a deny permission
// per command. Both the key and the commands point at string literals.
struct PluginSpec {
    const char* key;
    // The commands allowed by the default set come first.
    std::vector<const char*> commands;
    std::size_t defaults = std::numeric_limits<std::size_t>::max();  // all of them unless given
};

// Permission identifiers use hyphens while the commands themselves keep their underscores:
// "emit_to" gives "allow-emit-to" and "deny-emit-to".
std::string hyphenate(std::string_view command) {
    std::string s(command);
    for (char& c : s) {
        if (c == '_') c = '-';
    }
    return s;
}

const std::vector<PluginSpec>& plugin_specs() {
    // The number ending a row says how many leading commands form the default set. Adding a
    // command to the front block without raising that number pushes the block's last command out
    // of the defaults; adding one to a row without a number makes it a default.
    static const std::vector<PluginSpec> specs = {
        {"core:app",
         {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
          "remove_listener", "supports_multiple_windows",
          // commands outside the default set
          "app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility",
          "fetch_data_store_identifiers", "remove_data_store"},
         8},
        {"core:event", {"emit", "emit_to", "listen", "unlisten"}},
        {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"core:menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"core:path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"}},
        {"core:resources", {"close"}},
        {"core:tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"core:webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
          // commands outside the default set
          "create_webview", "create_webview_window", "webview_close", "set_webview_size",
          "set_webview_position", "set_webview_focus", "set_webview_zoom", "webview_hide",
          "webview_show", "print", "reparent", "clear_all_browsing_data",
          "set_webview_background_color", "set_webview_auto_resize"},
         4},
        {"core:window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "theme", "title",
          // commands outside the default set
          "close", "maximize", "minimize", "set_fullscreen", "start_dragging",
          "start_resize_dragging", "toggle_maximize", "create", "destroy", "center",
          "request_user_attention", "set_resizable", "set_enabled", "set_maximizable",
          "set_minimizable", "set_closable", "set_title", "unmaximize", "unminimize", "show",
          "hide", "set_decorations", "set_shadow", "set_effects", "set_always_on_top",
          "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
          "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position",
          "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible",
          "set_cursor_icon", "set_background_color", "set_cursor_position",
          "set_ignore_cursor_events", "set_badge_count", "set_badge_label", "set_overlay_icon",
          "set_progress_bar", "set_icon", "set_title_bar_style", "set_theme",
          "set_simple_fullscreen"},
         28},
        {"updater", {"check", "download", "install", "download_and_install"}},
    };
    return specs;
}

PermissionCatalogue build_catalogue() {
    PermissionCatalogue cat;
    PluginManifest core;
    for (const auto& spec : plugin_specs()) {
        PluginManifest m;
        for (const char* c : spec.commands) {
            const std::string h = hyphenate(c);
            // The identifier is hyphenated, but the command list keeps the original spelling,
            // because that is what resolve_capability uses to build the name that check looks up.
            m.permissions["allow-" + h] = Permission{"allow-" + h, {c}, {}};
            m.permissions["deny-" + h] = Permission{"deny-" + h, {}, {c}};
        }
        // Clamps the "all of them" marker to the real size: updater has no number and gets all 4
        // commands, while core:app has 15 commands and keeps 8.
        const std::size_t defaults = std::min(spec.defaults, spec.commands.size());
        for (std::size_t i = 0; i < defaults; ++i)
            m.default_permissions.push_back("allow-" + hyphenate(spec.commands[i]));
        cat[spec.key] = std::move(m);
    }
    // The core key carries no commands; its default set stands for the default sets of the core
    // plugins.
    core.default_permissions = {
        "core:path:default",      "core:event:default", "core:window:default",
        "core:webview:default",   "core:app:default",   "core:image:default",
        "core:resources:default", "core:menu:default",  "core:tray:default"};
    // updater is not among the members of this set, so a capability has to name its permissions
    // separately.
    cat["core"] = std::move(core);
    return cat;
}

// Matches with two cursors and one point to return to, the latest star, so it needs no recursion.
// With "a*c" against "abcc", the star first takes nothing, then "b", then "bc", after which the
// last "c" matches and both strings are used up.
bool glob_impl(std::string_view p, std::string_view t) {
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            // Notes where the star is and where its run begins, then goes on as if the run were
            // empty.
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching resumes just
            // after it. mark moves forward each time, so the loop ends.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up here, so the pattern may have only stars left: "main*" matches "main",
    // but "main?" does not.
    return pi == p.size();
}

// One matching pattern is enough, from either list, so a window pattern covers the webviews inside
// that window too. An entry with both lists empty matches nothing.
bool entry_matches(const GrantEntry& e, std::string_view window, std::string_view webview,
                   bool local) {
    // check refuses non-local origins before it gets here, so an entry with local set to false
    // never matches.
    if (e.local != local) return false;  // no remote URL patterns exist here
    for (const auto& w : e.webviews) {
        if (glob_match(w, webview)) return true;
    }
    for (const auto& w : e.windows) {
        if (glob_match(w, window)) return true;
    }
    return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
    return glob_impl(pattern, text);
}

const PermissionCatalogue& stock_catalogue() {
    // Built on the first call and shared afterwards; C++ guarantees that concurrent first calls
    // initialise it once.
    static const PermissionCatalogue cat = build_catalogue();
    return cat;
}

// Builds the name under which grants are stored. The "core:" prefix is dropped, so "core:window"
// with "set_title" gives "plugin:window|set_title", while "updater" with "check" gives
// "plugin:updater|check".
std::string plugin_command_name(std::string_view plugin_key, std::string_view command) {
    if (plugin_key.starts_with("core:")) plugin_key.remove_prefix(5);
    return "plugin:" + std::string(plugin_key) + "|" + std::string(command);
}

// Returns nullopt on success and an error text at the first bad reference. Entries recorded before
// the error stay in the authority, so a failure does not mean that nothing changed.
std::optional<std::string> resolve_capability(const Capability& capability, Authority& authority) {
    // The same entry is copied to every command this capability allows or denies, so its window
    // and webview patterns apply to all of them alike.
    const GrantEntry entry{capability.local, capability.windows, capability.webviews, std::nullopt};
    // A permission reference is "<key>:<identifier>" where the key itself may contain a colon
    // ("core:window").
    std::function<std::optional<std::string>(const std::string&, int)> expand =
        [&](const std::string& ref, int depth) -> std::optional<std::string> {
        // Stops a default set that leads back to itself from recursing without end. The stock sets
        // stay shallow: "core:default" is at depth 0, "core:window:default" at 1 and
        // "core:window:allow-title" at 2.
        if (depth > 8) return "permission sets nest too deeply at " + ref;
        // Splits at the last colon, so "core:window:allow-title" gives the key "core:window" and
        // the identifier "allow-title". Splitting at the first would look for a key "core"
        // instead.
        const size_t colon = ref.rfind(':');
        if (colon == std::string::npos) return "unknown permission " + ref;
        const std::string key = ref.substr(0, colon);
        const std::string id = ref.substr(colon + 1);
        // "core:default" is the default set of the key "core".
        const auto m = authority.catalogue.find(key);
        if (m == authority.catalogue.end()) return "unknown permission " + ref;
        if (id == "default") {
            for (const auto& member : m->second.default_permissions) {
                // A member without a colon belongs to the same key, so "allow-emit" under
                // "core:event" becomes "core:event:allow-emit". A member with a colon is already a
                // full reference, as in the set of "core".
                const std::string sub =
                    member.find(':') == std::string::npos ? key + ":" + member : member;
                if (auto err = expand(sub, depth + 1)) return err;
            }
            return std::nullopt;
        }
        const auto p = m->second.permissions.find(id);
        if (p == m->second.permissions.end()) return "unknown permission " + ref;
        // A permission reached twice adds its entry twice, which changes no answer because check
        // stops at the first match.
        for (const auto& c : p->second.allow)
            authority.allowed[plugin_command_name(key, c)].push_back(entry);
        for (const auto& c : p->second.deny)
            authority.denied[plugin_command_name(key, c)].push_back(entry);
        return std::nullopt;
    };
    for (const auto& ref : capability.permissions) {
        if (auto err = expand(ref, 0)) return err;
    }
    return std::nullopt;
}

// The result reads the other way round from a bool: nullopt means the command may run, and a
// string is the refusal to report.
std::optional<std::string> Authority::check(std::string_view command, std::string_view window_label,
                                            std::string_view webview_label,
                                            bool origin_is_local) const {
    const std::string refused = "Command " + std::string(command) + " not allowed by ACL";
    // Only the embedded UI may reach the desktop process.
    if (!origin_is_local) return refused;
    const std::string name(command);
    // Denials are checked before any grant, so one matching deny entry wins over every allow
    // entry, even one from another capability. This also covers commands without the "plugin:"
    // prefix.
    if (const auto d = denied.find(name); d != denied.end()) {
        for (const auto& e : d->second) {
            if (entry_matches(e, window_label, webview_label, origin_is_local)) return refused;
        }
    }
    // Without an app manifest, a command lacking the "plugin:" prefix is let through here unless
    // it was denied above. With one, it needs an allow entry under its own name, just as plugin
    // commands do.
    if (!command.starts_with("plugin:")) {
        if (!app_manifest) return std::nullopt;
    }
    if (const auto a = allowed.find(name); a != allowed.end()) {
        for (const auto& e : a->second) {
            if (entry_matches(e, window_label, webview_label, origin_is_local)) return std::nullopt;
        }
    }
    // Reached when no allow entry matched, so an unknown plugin command is refused by default.
    return refused;
}

}  // namespace kestrova::platform::shell
