// Which folders a checker child is granted besides the workspace: where its programs live,
// widened to their install prefix, never to a folder that holds the home, the temporary folder
// or the workspace.

#include "agent_tools/libraries/diagnostics/confine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::diagnostics {
namespace {

namespace fs = std::filesystem;

using Paths = std::vector<fs::path>;

TEST(Toolchain, ProgramFolders) {
    testing::TempDir tmp;
    const fs::path t = tmp.path(), home = t / "home", ws = t / "ws";
    fs::create_directories(home);
    fs::create_directories(ws);
    testing::EnvOverride env;
    env.set("HOME", home.string());
    const Bounds bounds(ws, ws);

    struct Case {
        Placed program;
        bool widen;
        Paths granted;
    };
    const std::vector<Case> cases = {
        // An install prefix: node with its global packages, a version manager's folder.
        {{"/opt/node/bin/node", "/opt/node/bin/node"}, true, {"/opt/node", "/opt/node"}},
        {{home / ".nvm/versions/node/v20/bin/node", home / ".nvm/versions/node/v20/bin/node"},
         true,
         {home / ".nvm/versions/node/v20", home / ".nvm/versions/node/v20"}},
        {{home / ".volta/bin/node", home / ".volta/bin/volta-shim"},
         true,
         {home / ".volta", home / ".volta"}},
        // A package: the compiler's own folder.
        {{"/usr/bin/tsc", "/usr/share/nodejs/typescript/bin/tsc"},
         true,
         {"/usr", "/usr/share/nodejs/typescript"}},
        {{"/opt/node/bin/node", "/opt/node/bin/node"}, false, {"/opt/node/bin", "/opt/node/bin"}},
        // Never a prefix that holds the home, the workspace or the temporary folder: the
        // program's own folder then, or the file alone.
        {{home / "bin/node", home / "bin/node"}, true, {home / "bin", home / "bin"}},
        {{"/bin/node", "/bin/node"}, true, {"/bin", "/bin"}},
        {{"/tmp/node", "/tmp/node"}, true, {"/tmp/node", "/tmp/node"}},
        {{home / "node", home / "node"}, true, {home / "node", home / "node"}},
        {{t / "bin/node", t / "bin/node"}, true, {t / "bin", t / "bin"}},
        // Found in the workspace, or living there: the project decides where that leads, so
        // nothing.
        {{ws / "bin/node", "/opt/node/bin/node"}, true, {}},
        {{"/opt/node/bin/node", ws / "tools/node"}, true, {}},
    };
    for (const auto& c : cases) {
        Toolchain run, read;
        run.add_program(c.program, c.widen, bounds, true);
        read.add_program(c.program, c.widen, bounds, false);
        EXPECT_EQ(run.run, c.granted) << c.program.given << " -> " << c.program.real;
        EXPECT_EQ(read.read, c.granted) << c.program.given;
        EXPECT_TRUE(run.read.empty() && read.run.empty());
    }
}

TEST(Toolchain, CargoHomesCachesAndBuildFolder) {
    testing::TempDir tmp;
    const fs::path t = tmp.path(), ws = t / "ws";
    const fs::path cargo_home = t / "tools/cargo", rustup_home = t / "tools/rustup";
    fs::create_directories(ws);
    fs::create_directories(cargo_home / "bin");
    fs::create_directories(rustup_home);
    testing::EnvOverride env;
    env.set("HOME", (t / "home").string());
    env.set("CARGO_HOME", cargo_home.string());
    env.set("RUSTUP_HOME", rustup_home.string());
    env.set("CARGO_TARGET_DIR", (t / "target").string());
    const Bounds bounds(ws, ws);

    const Toolchain got =
        cargo_toolchain(Placed{cargo_home / "bin/cargo", cargo_home / "bin/rustup"}, bounds);
    // Never cargo's home whole: it holds the registry tokens.
    EXPECT_EQ(got.run, (Paths{cargo_home / "bin", cargo_home / "bin", rustup_home / "toolchains",
                              cargo_home / "bin"}));
    EXPECT_EQ(got.read, (Paths{rustup_home / "settings.toml", cargo_home / "config.toml",
                               cargo_home / "config"}));
    EXPECT_EQ(got.cache,
              (Paths{cargo_home / "registry", cargo_home / "git", cargo_home / ".package-cache",
                     cargo_home / ".package-cache-mutate"}));
    EXPECT_EQ(got.build, Paths{t / "target"});
    // The caches and the build folder are made, to be granted.
    EXPECT_TRUE(fs::is_directory(cargo_home / "registry"));
    EXPECT_TRUE(fs::is_directory(cargo_home / "git"));
    EXPECT_TRUE(fs::is_directory(t / "target"));

    // A build folder in the workspace is the workspace's (granted by its handle); one that
    // holds the home is none; homes that are not there are still named (the rules pass over
    // them), and by default they lie in the home.
    env.set("CARGO_TARGET_DIR", (ws / "target").string());
    env.unset("CARGO_HOME");
    env.unset("RUSTUP_HOME");
    const Toolchain in_ws = cargo_toolchain(std::nullopt, bounds);
    EXPECT_EQ(in_ws.run, (Paths{t / "home/.rustup/toolchains", t / "home/.cargo/bin"}));
    EXPECT_TRUE(in_ws.cache.empty());
    EXPECT_TRUE(in_ws.build.empty());
    EXPECT_FALSE(fs::exists(ws / "target"));
    env.set("CARGO_TARGET_DIR", t.string());
    EXPECT_TRUE(cargo_toolchain(std::nullopt, bounds).build.empty());
}

TEST(PrivateTemp, IsPrivateAndGoesWithEverythingInIt) {
    fs::path where;
    testing::TempDir outside;
    testing::write_file(outside.path() / "keep.txt", "kept\n");
    {
        auto temp = PrivateTemp::make();
        ASSERT_TRUE(temp) << temp.error();
        where = temp->path();
        struct stat st {};
        ASSERT_EQ(::stat(where.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        testing::write_file(where / "deep/er/file.txt", "x\n");
        // A link inside leads the removal nowhere.
        fs::create_directory_symlink(outside.path(), where / "deep/out");
        PrivateTemp moved = std::move(*temp);
        EXPECT_EQ(moved.path(), where);
    }
    EXPECT_FALSE(fs::exists(where));
    EXPECT_EQ(testing::read_all(outside.path() / "keep.txt"), "kept\n");
}

}  // namespace
}  // namespace kestrova::tools::diagnostics
