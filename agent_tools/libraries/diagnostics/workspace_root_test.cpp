// Where a crate's cargo workspace has its root: the answer equals cargo's own by hand, cargo is
// asked only where something above the crate or in its manifest can name another root, and its
// answer is asked again once a manifest it read has changed.

#include "agent_tools/libraries/diagnostics/workspace_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(WorkspaceRoot, WhatMayNameARootInAManifest) {
    struct Case {
        const char* manifest;
        bool may;
    };
    const std::vector<Case> cases = {
        {"[package]\nname = \"a\"\nversion = \"0.1.0\"\n", false},
        {"[package]\nname = \"a\"\n\n[workspace]\nmembers = [\"b\"]\n", false},
        {"[workspace]\nresolver = \"2\"\n[workspace.dependencies]\nserde = \"1\"\n", false},
        {"  [ workspace ]\n[\"workspace\".package]\nversion = \"1.0.0\"\n", false},
        {"[package]\nname = \"a\"\nworkspace = \"../root\"\n", true},
        {"package.workspace = \"../root\"\n", true},
        {"package = { name = \"a\", workspace = \"..\" }\n", true},
        {"[package]\n\"workspace\" = \"..\"\n", true},
        {"[package]\n\"work\\u0073pace\" = \"..\"\n", true},
        {"[package]\nversion.workspace = true\n", true},
        {"[dependencies]\nserde.workspace = true\n", true},
        {"[package]\nname = \"a\" # not in any workspace\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifest);
        EXPECT_EQ(may_name_workspace_root(c.manifest), c.may);
    }
}

class WorkspaceRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (testing::sh("command -v cargo || true").empty())
            GTEST_SKIP() << "cargo is not installed";
    }

    // cargo's own answer in `dir`, by hand: the folder of the root's manifest.
    static fs::path by_hand(const fs::path& dir) {
        const std::string printed =
            testing::sh("cd " + testing::quote(dir) +
                        " && (cargo locate-project --workspace --message-format plain "
                        "2>/dev/null || true)");
        return fs::path(printed.substr(0, printed.find('\n'))).parent_path();
    }

    // The root as the check finds it, counting how often cargo is asked (by hand here, as the
    // check asks it in its box).
    fs::path root_of(const fs::path& dir) {
        platform::proc::UniqueFd handle(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(handle);
        const auto got = workspace_root_of(dir, handle.get(), "cargo", [&] {
            ++asked;
            const fs::path named = by_hand(dir);
            return named.empty() ? std::nullopt : std::optional<fs::path>(named);
        });
        return got.value_or(fs::path());
    }

    static void crate(const fs::path& dir, const std::string& name, const std::string& extra = "") {
        testing::write_file(dir / "Cargo.toml", "[package]\nname = \"" + name +
                                                    "\"\nversion = \"0.1.0\"\nedition = "
                                                    "\"2021\"\n" +
                                                    extra);
        testing::write_file(dir / "src/lib.rs", "pub fn f() {}\n");
    }

    // The files just written may not be remembered (a change while cargo read them could not be
    // told from them): old enough, they are.
    static void age() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

    testing::TempDir tmp_;
    int asked = 0;
};

TEST_F(WorkspaceRootTest, TheRootIsCargosAndCargoIsAskedOnlyWhereItCanDiffer) {
    const fs::path t = tmp_.path();
    crate(t / "alone", "alone");
    crate(t / "own", "own", "\n[workspace]\nmembers = [\"sub\"]\n");
    crate(t / "own/sub", "sub");
    testing::write_file(t / "ws/Cargo.toml", "[workspace]\nmembers = [\"m\"]\nexclude = [\"x\"]\n");
    crate(t / "ws/m", "m");
    crate(t / "ws/x", "x");
    crate(t / "pw/app", "app", "workspace = \"../platform\"\n");
    testing::write_file(t / "pw/platform/Cargo.toml", "[workspace]\nmembers = [\"../app\"]\n");
    crate(t / "outer", "outer");
    crate(t / "outer/inner", "inner");
    struct Case {
        std::string crate;
        int asks;  // cargo asked: something above or package.workspace may name another root
    };
    const std::vector<Case> cases = {
        {"alone", 0}, {"own", 0},    {"own/sub", 1},     {"ws/m", 1},
        {"ws/x", 1},  {"pw/app", 1}, {"pw/platform", 0}, {"outer/inner", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crate);
        asked = 0;
        const fs::path dir = t / c.crate;
        const fs::path expected = by_hand(dir);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(root_of(dir), expected);
        EXPECT_EQ(asked, c.asks);
    }
    // What cargo says here, for the record of the table above.
    EXPECT_EQ(by_hand(t / "ws/m"), t / "ws");
    EXPECT_EQ(by_hand(t / "ws/x"), t / "ws/x");
    EXPECT_EQ(by_hand(t / "pw/app"), t / "pw/platform");
    EXPECT_EQ(by_hand(t / "own/sub"), t / "own");
}

TEST_F(WorkspaceRootTest, AChangedManifestIsSeenAtTheNextCheck) {
    const fs::path t = tmp_.path();
    testing::write_file(t / "ws/Cargo.toml", "[workspace]\nmembers = [\"m\"]\n");
    crate(t / "ws/m", "m");
    crate(t / "lone/a/b", "b");
    age();

    // Asked once, then remembered while the manifests are as they were.
    EXPECT_EQ(root_of(t / "ws/m"), t / "ws");
    EXPECT_EQ(root_of(t / "ws/m"), t / "ws");
    EXPECT_EQ(asked, 1);

    // The root's manifest now excludes the member: cargo is asked again, and says so.
    testing::write_file(t / "ws/Cargo.toml", "[workspace]\nmembers = []\nexclude = [\"m\"]\n");
    EXPECT_EQ(root_of(t / "ws/m"), by_hand(t / "ws/m"));
    EXPECT_EQ(root_of(t / "ws/m"), t / "ws/m");
    EXPECT_EQ(asked, 3);

    // The crate's own manifest names a root beside it.
    testing::write_file(t / "ws/Cargo.toml", "[workspace]\nmembers = [\"m\"]\n");
    testing::write_file(t / "ws/p/Cargo.toml", "[workspace]\nmembers = [\"../m\"]\n");
    crate(t / "ws/m", "m", "workspace = \"../p\"\n");
    EXPECT_EQ(root_of(t / "ws/m"), t / "ws/p");
    EXPECT_EQ(by_hand(t / "ws/m"), t / "ws/p");

    // A crate alone is its own root, without cargo, until a workspace appears above it.
    asked = 0;
    EXPECT_EQ(root_of(t / "lone/a/b"), t / "lone/a/b");
    EXPECT_EQ(asked, 0);
    testing::write_file(t / "lone/Cargo.toml", "[workspace]\nmembers = [\"a/b\"]\n");
    EXPECT_EQ(root_of(t / "lone/a/b"), t / "lone");
    EXPECT_EQ(by_hand(t / "lone/a/b"), t / "lone");
    EXPECT_EQ(asked, 1);
    // And a workspace configuration of cargo's, unchanged manifests besides, is read again too.
    age();
    EXPECT_EQ(root_of(t / "lone/a/b"), t / "lone");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(root_of(t / "lone/a/b"), t / "lone");
    EXPECT_EQ(asked, 2);
    testing::write_file(t / "lone/a/.cargo/config.toml", "[build]\njobs = 1\n");
    EXPECT_EQ(root_of(t / "lone/a/b"), t / "lone");
    EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace kestrova::tools::diagnostics
