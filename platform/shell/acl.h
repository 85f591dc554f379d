#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform::shell {

// One permission of a plugin manifest: the commands it allows and those it denies.
struct Permission {
    std::string identifier;  // "allow-close"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PluginManifest {
    std::vector<std::string>
        default_permissions;  // the set "default": permission or set identifiers
    std::map<std::string, Permission> permissions;
};

// Plugin key ("core:window", "updater") to its manifest.
using PermissionCatalogue = std::map<std::string, PluginManifest>;

// The stock catalogue of the shell's built-in plugins and of the updater plugin: for every command
// c of a plugin there are "allow-c" and "deny-c" (underscores written as hyphens).
const PermissionCatalogue& stock_catalogue();

struct GrantEntry {
    bool local = true;  // origin: the shell's own protocol
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<uint64_t> scope;
    bool operator==(const GrantEntry&) const = default;
};

struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<std::string> permissions;  // "core:default", "core:window:allow-close", ...
};

struct Authority {
    PermissionCatalogue catalogue;
    std::map<std::string, std::vector<GrantEntry>> allowed;
    std::map<std::string, std::vector<GrantEntry>> denied;
    bool app_manifest = false;

    // The decision for one call: nothing when it may run, else the rejection text. Every call from
    // a page that is not on the shell's own origin is refused, whatever its name.
    std::optional<std::string> check(std::string_view command, std::string_view window_label,
                                     std::string_view webview_label, bool origin_is_local) const;
};

// Expands the capability's permissions against the catalogue. An identifier that names nothing is
// an error.
std::optional<std::string> resolve_capability(const Capability& capability, Authority& authority);

// The full command name of a plugin's command: "plugin:" + key without "core:" + "|" + command.
std::string plugin_command_name(std::string_view plugin_key, std::string_view command);

// Glob with '*' and '?', as window label patterns use them.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kestrova::platform::shell
