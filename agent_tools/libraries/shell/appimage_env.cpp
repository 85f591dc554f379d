/*
 * Edits a prepared command so that its child loses the variables, or the parts of them, that lead
 * into the AppImage's folder. scrub takes that folder from APPDIR, then walks kRows: child_value
 * works out what the child would get, entries splits it, lies_inside tests the pieces, and the
 * row's Kind decides between keeping, filtering and removing. Decisions collect in a list and
 * reach the command only after the loop. APPDIR is read first, because an unusable folder ends the
 * call with the command unchanged.
 */
#include "agent_tools/libraries/shell/appimage_env.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::tools::shell {
namespace {

// Marker goes whenever the child would have it; PathList loses its bundle entries; Pointer goes
// whole if any piece lies in the bundle; Theme goes only when the GTK hook file exists.
enum class Kind { Marker, PathList, Pointer, Theme };

struct Row {
    const char* name;
    Kind kind;
};

// Variables absent here pass through unchanged. The count has to match the rows: a larger one
// would still compile and leave rows with a null name, which scrub would hand to the lookup.
constexpr std::array<Row, 17> kRows = {{
    {"APPDIR", Kind::Marker},
    {"APPIMAGE", Kind::Marker},
    {"ARGV0", Kind::Marker},
    {"OWD", Kind::Marker},
    {"PATH", Kind::PathList},
    {"LD_LIBRARY_PATH", Kind::PathList},
    {"XDG_DATA_DIRS", Kind::PathList},
    {"GSETTINGS_SCHEMA_DIR", Kind::PathList},
    {"GST_PLUGIN_SYSTEM_PATH", Kind::PathList},
    {"GST_PLUGIN_SYSTEM_PATH_1_0", Kind::PathList},
    {"GTK_PATH", Kind::Pointer},
    {"GTK_DATA_PREFIX", Kind::Pointer},
    {"GTK_EXE_PREFIX", Kind::Pointer},
    {"GTK_IM_MODULE_FILE", Kind::Pointer},
    {"GDK_PIXBUF_MODULE_FILE", Kind::Pointer},
    {"GIO_EXTRA_MODULES", Kind::Pointer},
    {"GTK_THEME", Kind::Theme},
}};

constexpr const char* kGtkHook = "apprun-hooks/linuxdeploy-plugin-gtk.sh";

// Splits at colons and drops empty pieces: "/a::/b:" gives "/a" and "/b", and an empty value gives
// nothing. The pieces are views, so the string behind them must outlive the result.
std::vector<std::string_view> entries(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t end = value.find(':', pos);
        if (end == std::string_view::npos) end = value.size();
        if (end > pos) out.push_back(value.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// The value the child would get, or nothing when the row is to be skipped.
std::optional<std::string> child_value(const platform::proc::Command& command, const char* name,
                                       const EnvLookup& program_env) {
    // The command's own setting outranks the program's environment, which is consulted only for an
    // inherited variable.
    platform::proc::EnvSetting own = command.env_setting(name);
    std::string value;
    switch (own.state) {
        case platform::proc::EnvSetting::State::Removed:
            return std::nullopt;
        case platform::proc::EnvSetting::State::Set:
            value = own.value;
            break;
        case platform::proc::EnvSetting::State::Inherited: {
            if (command.env_cleared()) return std::nullopt;
            const char* v = program_env(name);
            if (v == nullptr) return std::nullopt;
            value = v;
            break;
        }
    }
    // A value that is not UTF-8 skips its row whatever the kind, so even a marker then stays.
    if (!platform::text::is_valid_utf8(value)) return std::nullopt;
    return value;
}

std::string join(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ':';
        out += parts[i];
    }
    return out;
}

}  // namespace

bool lies_inside(std::string_view entry, std::string_view dir) {
    if (!entry.starts_with('/') || !dir.starts_with('/')) return false;
    // Whole components are compared because a plain prefix test would put "/m/ab3/lib" inside
    // "/m/ab". The folder itself counts as inside.
    auto e = platform::os::path_components(entry), d = platform::os::path_components(dir);
    if (e.size() < d.size()) return false;
    for (std::size_t i = 0; i < d.size(); ++i)
        if (e[i] != d[i]) return false;
    return true;
}

void scrub(platform::proc::Command& command) {
    scrub(command, [](const char* name) -> const char* { return std::getenv(name); });
}

void scrub(platform::proc::Command& command, const EnvLookup& program_env) {
    const char* appdir_c = program_env("APPDIR");
    if (appdir_c == nullptr) return;
    std::string appdir = appdir_c;
    // A relative folder, or the root itself, cannot be a bundle's mount point.
    if (!appdir.starts_with('/') || platform::os::path_components(appdir).empty()) return;

    struct stat st;
    std::string hook_path = appdir + "/" + kGtkHook;
    bool hook = ::stat(hook_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);

    // Decide every row first, then apply in table order.
    std::vector<std::pair<const char*, std::optional<std::string>>> changes;
    auto remove = [&](const char* name) { changes.emplace_back(name, std::nullopt); };
    for (const Row& row : kRows) {
        auto value = child_value(command, row.name, program_env);
        if (!value) continue;
        auto pieces = entries(*value);
        bool any_inside = false;
        for (auto p : pieces) any_inside = any_inside || lies_inside(p, appdir);
        switch (row.kind) {
            case Kind::Marker:
                remove(row.name);
                break;
            case Kind::Pointer:
                if (any_inside) remove(row.name);
                break;
            case Kind::Theme:
                if (hook) remove(row.name);
                break;
            case Kind::PathList: {
                // Without a bundle entry the value keeps its exact text, empty pieces included;
                // rebuilding it would turn "/a::/b" into "/a:/b".
                if (!any_inside) break;
                std::vector<std::string_view> kept;
                for (auto p : pieces)
                    if (!lies_inside(p, appdir)) kept.push_back(p);
                if (std::string_view(row.name) == "XDG_DATA_DIRS" && hook) {
                    // Taken from the raw value, not from pieces, so that a leading colon gives an
                    // empty first entry and the /usr/share rule below does not apply.
                    std::string_view first = std::string_view(*value).substr(0, value->find(':'));
                    // The GTK hook puts the bundle's share folder first and the system's right
                    // after it; without the bundle that system entry is a duplicate.
                    if (!first.empty() && lies_inside(first, appdir) && !kept.empty() &&
                        kept.front() == "/usr/share")
                        kept.erase(kept.begin());
                }
                // Joining nothing would leave the variable set but empty, so it is removed
                // instead.
                if (kept.empty()) {
                    remove(row.name);
                } else {
                    changes.emplace_back(row.name, join(kept));
                }
                break;
            }
        }
    }
    for (auto& [name, value] : changes) {
        if (value) {
            command.env(name, std::move(*value));
        } else {
            command.env_remove(name);
        }
    }
}

}  // namespace kestrova::tools::shell
