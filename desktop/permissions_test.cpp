/*
 * Pins the resolved permissions from two sides: first the shape of the whole table, counted by
 * command and by plugin, then the answer to single calls. Both tests read the same authority()
 * object and change nothing in it, so they can run in either order.
 */
#include "desktop/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrova::desktop {
namespace {

TEST(Permissions, AllowedTableHoldsTheCoreDefaultsAndTheWindowControls) {
    const auto& a = authority();
    size_t entries = 0;
    // One capability is the source of every grant, so all entries must be equal, even two under
    // the same command.
    const platform::shell::GrantEntry expected{true, {"main"}, {}, std::nullopt};
    for (const auto& [name, list] : a.allowed) {
        entries += list.size();
        for (const auto& e : list) EXPECT_EQ(e, expected) << name;
    }
    EXPECT_EQ(a.allowed.size(), 99u);
    // Two more entries than commands: is_fullscreen and is_maximized are each granted twice, by
    // the core defaults and by name in the capability, and the lists keep both.
    EXPECT_EQ(entries, 101u);
    EXPECT_EQ(a.allowed.at("plugin:window|is_fullscreen").size(), 2u);
    EXPECT_EQ(a.allowed.at("plugin:window|is_maximized").size(), 2u);
    EXPECT_TRUE(a.denied.empty());
    EXPECT_FALSE(a.app_manifest);
    std::map<std::string, size_t> per_plugin;
    // Cuts the plugin out of the command: "plugin:" is 7 characters, and in "plugin:window|close"
    // the bar is at 13, so 13 - 7 = 6 characters give "window". A name without a bar would yield
    // its whole tail as a key and fail the comparison below.
    for (const auto& [name, list] : a.allowed) per_plugin[name.substr(7, name.find('|') - 7)]++;
    const std::map<std::string, size_t> want = {{"app", 8},   {"event", 4},   {"image", 5},
                                                {"menu", 22}, {"path", 8},    {"resources", 1},
                                                {"tray", 12}, {"webview", 4}, {"window", 35}};
    // The nine counts add up to the 99 commands above, so a change in the catalogue shows here by
    // plugin.
    EXPECT_EQ(per_plugin, want);
}

struct Case {
    std::string command;
    std::string window;
    bool local;
    bool allowed;
};

TEST(Permissions, CheckOfOneCall) {
    const std::vector<Case> cases = {
        {"plugin:window|start_dragging", "main", true, true},
        {"plugin:window|toggle_maximize", "main", true, true},
        {"plugin:window|close", "main", true, true},
        {"plugin:window|start_resize_dragging", "main", true, true},
        {"plugin:window|set_fullscreen", "main", true, true},
        {"plugin:window|is_fullscreen", "main", true, true},
        {"plugin:window|is_maximized", "main", true, true},
        {"plugin:window|internal_toggle_maximize", "main", true, true},
        {"plugin:window|title", "main", true, true},
        {"plugin:resources|close", "main", true, true},
        {"plugin:app|shell_version", "main", true, true},
        {"plugin:event|listen", "main", true, true},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:window|create", "main", true, false},
        {"plugin:window|unmaximize", "main", true, false},
        {"plugin:webview|create_webview", "main", true, false},
        {"plugin:app|app_hide", "main", true, false},
        {"plugin:app|default_window_icon", "main", true, false},
        {"plugin:updater|check", "main", true, false},
        {"plugin:updater|download_and_install", "main", true, false},
        {"plugin:nothing|here", "main", true, false},
        // Another window gets no plugin command at all.
        {"plugin:window|is_maximized", "second", true, false},
        {"plugin:event|listen", "", true, false},
        // The program's own commands need no grant from the local origin...
        {"local_token", "main", true, true},
        {"local_token", "second", true, true},
        {"no_such_command", "main", true, true},  // "not found" comes later, from the handler
        // ...and nothing at all is allowed from another origin.
        {"local_token", "main", false, false},
        {"plugin:window|close", "main", false, false},
        {"plugin:resources|close", "main", false, false},
    };
    for (const auto& c : cases) {
        // The window's name fills both the second and the third argument, so the two are equal in
        // each row.
        const auto r = authority().check(c.command, c.window, c.window, c.local);
        if (c.allowed) {
            EXPECT_EQ(r, std::nullopt) << c.command << " from " << c.window;
        } else {
            // A refusal is a message and a permitted call is an empty optional, so a call let
            // through by mistake fails here too. The text is the same for a known command without
            // a grant and for an unknown plugin.
            EXPECT_EQ(r, "Command " + c.command + " not allowed by ACL")
                << c.command << " from " << c.window;
        }
    }
}

}  // namespace
}  // namespace kestrova::desktop
