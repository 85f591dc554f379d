/*
 * Supplies the desktop shell's start-up data: a fixed configuration, a version parser, a drawn
 * window icon and the context that gathers them. Control starts in inner, which fills the
 * configuration, has its updater section checked, parses the version, then copies the icon and
 * links the authority and assets. A failed check returns an error text instead of a partly built
 * context. shell_context then maps the finished context to the form the platform shell takes.
 */
#include "desktop/config.h"

#include <charconv>
#include <cmath>

#include "desktop/commands.h"
#include "desktop/permissions.h"
#include "desktop/updater/updater.h"
#include "platform/result.h"
#include "platform/shell/page_scripts.h"

#ifndef KESTROVA_UPDATE_ENDPOINT
#define KESTROVA_UPDATE_ENDPOINT ""
#endif
#ifndef KESTROVA_UPDATE_PUBKEY
#define KESTROVA_UPDATE_PUBKEY ""
#endif

namespace kestrova::desktop {
namespace {

// Accepts the text only when digits fill it completely. So "0" passes, while "043", "1x", an empty
// part and a value beyond 64 bits fail.
bool parse_number(std::string_view t, uint64_t& out) {
    if (t.empty() || (t.size() > 1 && t.front() == '0')) return false;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc{} && ptr == t.data() + t.size();
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    // Build metadata is cut off before the pre-release, because it may itself hold a dash:
    // "1.2.3+a-b" gives build "a-b" and no pre-release.
    if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (v.build.empty()) return std::unexpected("empty build metadata in " + std::string(text));
    }
    if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (v.pre.empty()) return std::unexpected("empty pre-release in " + std::string(text));
    }
    uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const size_t dot = core.find('.');
        const std::string_view part = i < 2 ? core.substr(0, dot) : core;
        if ((i < 2 && dot == std::string_view::npos) || !parse_number(part, *parts[i])) {
            return std::unexpected("not a semantic version: " + std::string(text));
        }
        if (i < 2) core = core.substr(dot + 1);
    }
    return v;
}

AppConfig builtin_config() {
    AppConfig c;
    c.product_name = "Kestrova Rozoda";
    // inner parses this text, so a value that parse_semver refuses makes inner fail.
    c.version = "0.43.0";
    c.identifier = "com.kestrova.rozoda";
    c.dev_url = "http://localhost:5173/";
    c.frontend_dist = "../rozoda/dist";
    c.global_api = true;
    c.ipc_pattern = "brownfield";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
    c.external_binaries = {"binaries/kestrova-server", "binaries/kestrova-trig",
                           "binaries/kestrova-tasksd"};
    nlohmann::json endpoints = nlohmann::json::array();
    if (std::string_view(KESTROVA_UPDATE_ENDPOINT).size() > 0)
        endpoints.push_back(KESTROVA_UPDATE_ENDPOINT);
    c.plugins = {{"updater", {{"endpoints", endpoints}, {"pubkey", KESTROVA_UPDATE_PUBKEY}}}};
    return c;
}

const std::array<uint8_t, 32 * 32 * 4>& default_window_icon() {
    // A kestrel-orange disc with a lighter ring on a transparent ground, drawn once.
    static const std::array<uint8_t, 32 * 32 * 4> icon = [] {
        std::array<uint8_t, 32 * 32 * 4> px{};
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                // Distances run from pixel centres to the middle of the square at 16, which keeps
                // the disc symmetric. Pixel (1, 16) gives dx -14.5 and dy 0.5, so r is about 14.5:
                // inside the disc, outside the ring, and half transparent as part of the soft
                // edge.
                const double dx = x + 0.5 - 16.0;
                const double dy = y + 0.5 - 16.0;
                const double r = std::sqrt(dx * dx + dy * dy);
                uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
                // Skipped pixels keep the zeros from px{}, so they stay fully transparent.
                if (r > 15.0) continue;
                const bool ring = r > 11.5 && r < 13.5;
                p[0] = ring ? 0xFF : 0xE8;
                p[1] = ring ? 0xD2 : 0x6A;
                p[2] = ring ? 0x8A : 0x1F;
                p[3] = r > 14.0 ? 0x80 : 0xFF;
            }
        }
        return px;
    }();
    return icon;
}

// Needs authority to be set, as inner does, because it is dereferenced here.
platform::shell::Context ApplicationContext::shell_context() const {
    platform::shell::Context ctx;
    ctx.assets = assets;
    ctx.authority = *authority;
    ctx.global_scripts = global_scripts;
    ctx.product_name = package.name;
    ctx.version = config.version;
    ctx.identifier = config.identifier;
    // Inside this member function the name means the context's own vector, not the free function.
    ctx.default_icon_rgba = default_window_icon;
    ctx.default_icon_side = 32;
    ctx.body_cap = body_cap;
    return ctx;
}

// The returned context keeps a pointer to assets, so the table must outlive it.
std::expected<ApplicationContext, std::string> inner(const platform::shell::AssetTable& assets) {
    ApplicationContext ctx;
    ctx.config = builtin_config();
    // Only HTTPS endpoints are accepted; any other is refused here, at start.
    KESTROVA_TRY(updater::read_config(ctx.config.plugins["updater"]));
    auto version = parse_semver(ctx.config.version);
    KESTROVA_FORWARD_ERROR(version);
    ctx.package = PackageInfo{ctx.config.product_name, *version, "Kestrova",
                              "Kestrova Rozoda desktop shell", "kestrova-desktop"};
    const auto& icon = default_window_icon();
    ctx.default_window_icon.assign(icon.begin(), icon.end());
    ctx.authority = &authority();
    ctx.assets = &assets;
    ctx.global_scripts = {platform::shell::shell_api_script(),
                          platform::shell::updater_api_script()};
    return ctx;
}

}  // namespace kestrova::desktop
