/*
 * Checks the permission catalogue, the command naming and glob helpers, and how granted
 * permissions turn into decisions. The catalogue tests read the shared table from
 * stock_catalogue(), while the tests that resolve permissions copy it into an Authority of their
 * own, so rules added by one test do not reach another. Those call resolve_capability first and
 * check after it; in both, a returned string means failure or refusal and an empty optional means
 * success.
 */
#include "platform/shell/acl.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova::platform::shell {
namespace {

TEST(Acl, StockCatalogueHasAnAllowAndADenyPerCommand) {
    const auto& cat = stock_catalogue();
    // Together with the contains() checks below, the size proves that the catalogue has these
    // eleven keys and no others.
    EXPECT_EQ(cat.size(), 11u);
    const std::map<std::string, size_t> commands = {
        {"core:app", 15},    {"core:event", 4},     {"core:image", 5}, {"core:menu", 22},
        {"core:path", 8},    {"core:resources", 1}, {"core:tray", 12}, {"core:webview", 18},
        {"core:window", 78}, {"updater", 4},        {"core", 0}};
    size_t permissions = 0;
    for (const auto& [key, n] : commands) {
        ASSERT_TRUE(cat.contains(key)) << key;
        EXPECT_EQ(cat.at(key).permissions.size(), 2 * n) << key;
        permissions += cat.at(key).permissions.size();
    }
    // The counts above add up to 167 commands, and an allow and a deny for each make 334.
    EXPECT_EQ(permissions, 334u);
    const auto& close = cat.at("core:window").permissions.at("allow-start-resize-dragging");
    EXPECT_EQ(close.allow, std::vector<std::string>{"start_resize_dragging"});
    EXPECT_TRUE(close.deny.empty());
    EXPECT_EQ(cat.at("core:window").permissions.at("deny-set-title").deny,
              std::vector<std::string>{"set_title"});
    // The key "core" has no commands of its own, only a default set.
    EXPECT_EQ(cat.at("core").default_permissions.size(), 9u);
}

// A plugin's default set allows its leading commands: all of them, or the first few where the
// rest must be granted one by one.
TEST(Acl, DefaultSetsAllowTheLeadingCommands) {
    const auto& cat = stock_catalogue();
    const std::map<std::string, std::vector<std::string>::size_type> defaults = {
        {"core:app", 8},     {"core:event", 4},     {"core:image", 5}, {"core:menu", 22},
        {"core:path", 8},    {"core:resources", 1}, {"core:tray", 12}, {"core:webview", 4},
        {"core:window", 28}, {"updater", 4}};
    for (const auto& [key, n] : defaults) {
        EXPECT_EQ(cat.at(key).default_permissions.size(), n) << key;
    }
    const auto& app = cat.at("core:app").default_permissions;
    EXPECT_EQ(app.front(), "allow-version");
    EXPECT_EQ(app.back(), "allow-supports-multiple-windows");
    const auto& window = cat.at("core:window").default_permissions;
    EXPECT_EQ(window.back(), "allow-title");
    // Closing a window is in the catalogue but not in the default set, so it has to be granted by
    // name.
    EXPECT_EQ(std::count(window.begin(), window.end(), "allow-close"), 0);
}

TEST(Acl, PluginCommandNames) {
    EXPECT_EQ(plugin_command_name("core:window", "close"), "plugin:window|close");
    EXPECT_EQ(plugin_command_name("updater", "check"), "plugin:updater|check");
}

TEST(Acl, GlobPatterns) {
    EXPECT_TRUE(glob_match("main", "main"));
    EXPECT_FALSE(glob_match("main", "main2"));
    EXPECT_FALSE(glob_match("main", ""));
    EXPECT_TRUE(glob_match("m*", "main"));
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("ma?n", "main"));
    // '?' takes exactly one character: here it uses up the "n" of "man", and the pattern's own "n"
    // has nothing left to match.
    EXPECT_FALSE(glob_match("ma?n", "man"));
}

TEST(Acl, UnknownPermissionIsAnError) {
    Authority a{stock_catalogue(), {}, {}, false};
    // Two ways to name nothing: a known plugin without such a permission, then an unknown plugin.
    EXPECT_TRUE(resolve_capability({{"main"}, {}, true, {"core:window:allow-fly"}}, a).has_value());
    EXPECT_TRUE(resolve_capability({{"main"}, {}, true, {"nothing:default"}}, a).has_value());
}

TEST(Acl, DenyRulesWinOverAllowRules) {
    Authority a{stock_catalogue(), {}, {}, false};
    ASSERT_FALSE(resolve_capability(
        {{"main"}, {}, true, {"core:window:allow-close", "core:window:deny-close"}}, a));
    // Window and origin both fit the allow rule, so only the deny rule can cause this refusal.
    EXPECT_EQ(a.check("plugin:window|close", "main", "main", true),
              "Command plugin:window|close not allowed by ACL");
}

}  // namespace
}  // namespace kestrova::platform::shell
