#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/asset_table.h"

namespace kestrova::desktop {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::string pre;
    std::string build;
};
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

// The built-in application configuration; fixed when the program is built.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string dev_url;
    std::string frontend_dist;
    bool global_api = true;
    std::string ipc_pattern;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_binaries;
    nlohmann::json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

// Everything the window shell is built from.
struct ApplicationContext {
    AppConfig config;
    PackageInfo package;
    std::vector<uint8_t> default_window_icon;  // 32 x 32 RGBA
    const platform::shell::Authority* authority = nullptr;
    const platform::shell::AssetTable* assets = nullptr;
    std::vector<std::string> global_scripts;  // the shell's script API, then the updater's

    platform::shell::Context shell_context() const;
};

AppConfig builtin_config();

// The 32 x 32 default window icon as raw RGBA: 4,096 bytes.
const std::array<uint8_t, 32 * 32 * 4>& default_window_icon();

// The application's embedded UI, generated from the UI build.
const platform::shell::AssetTable& embedded_ui();

// Builds the application context around the asset table.
[[nodiscard]] std::expected<ApplicationContext, std::string> inner(
    const platform::shell::AssetTable& assets);

}  // namespace kestrova::desktop
