/*
 * Checks version parsing, the assembled application context and the embedded UI table. The context
 * test runs inner and then shell_context on the embedded table, so it follows the start-up path
 * from built-in values to shell input.
 */
#include "desktop/config.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrova::desktop {
namespace {

TEST(Config, SemanticVersions) {
    auto v = parse_semver("0.43.0");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 0u);
    EXPECT_EQ(v->minor, 43u);
    EXPECT_EQ(v->patch, 0u);
    EXPECT_TRUE(v->pre.empty());
    v = parse_semver("1.2.3-rc.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->pre, "rc.1");
    EXPECT_EQ(v->build, "build.5");
    // Between them these break the rules on too few parts, non-digits, leading zeros, an empty
    // suffix after a dash or plus, and an empty middle part.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

TEST(Config, ContextCarriesTheScriptsAuthorityAndIcon) {
    auto ctx = inner(embedded_ui());
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->global_scripts.size(), 2u);
    EXPECT_EQ(ctx->default_window_icon.size(), 4096u);
    EXPECT_EQ(ctx->package.version.minor, 43u);
    EXPECT_EQ(ctx->config.plugins["updater"]["endpoints"].size(),
              std::string_view(KESTROVA_TEST_UPDATE_ENDPOINT).empty() ? 0u : 1u);
    const auto shell = ctx->shell_context();
    EXPECT_EQ(shell.assets, &embedded_ui());
    EXPECT_EQ(shell.identifier, "com.kestrova.rozoda");
    // This is an exact count, so adding or removing an allowed entry means changing the number
    // too.
    EXPECT_EQ(shell.authority.allowed.size(), 99u);
    // The updater's script extends the global object that the first one defines.
    EXPECT_NE(shell.global_scripts[0].find("__KESTROVA_SHELL__"), std::string::npos);
    EXPECT_NE(shell.global_scripts[1].find("updater"), std::string::npos);
}

TEST(Config, EmbeddedUiHasTheEntryPagesAndItsScriptHashes) {
    const auto& ui = embedded_ui();
    ASSERT_TRUE(ui.get("/index.html"));
    EXPECT_TRUE(ui.get("/testing-lab.html"));
    size_t scripts = 0;
    for (const auto& row : ui.rows) {
        EXPECT_TRUE(ui.get(row.path).has_value()) << row.path;
        if (row.path.ends_with(".js")) ++scripts;
    }
    EXPECT_GT(scripts, 0u);
    // One hash is expected for each .js row; the check above rules out a match of zero with zero.
    EXPECT_EQ(ui.script_hashes.size(), scripts);
}

}  // namespace
}  // namespace kestrova::desktop
