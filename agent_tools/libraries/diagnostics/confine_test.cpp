// What a checker child is granted besides reading the workspace: where its programs live,
// widened to their install prefix (inside the home only to the install a program belongs to),
// never to a folder that holds the home, the temporary folder or the workspace; cargo's lock
// files but not its downloads to write; and the folders of its own that a check writes. What a
// check leaves is tidied after it: no `.git` in the build folder, lock files emptied, the build
// information folder down to its own files, the private folder gone however it was left.

#include "agent_tools/libraries/diagnostics/confine.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/proc.h"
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
         {home / ".volta/tools", home / ".volta/tools"}},
        {{home / ".volta/tools/image/node/20.1.0/bin/node",
          home / ".volta/tools/image/node/20.1.0/bin/node"},
         true,
         {home / ".volta/tools/image/node/20.1.0", home / ".volta/tools/image/node/20.1.0"}},
        {{home / ".rustup/toolchains/stable/bin/cargo",
          home / ".rustup/toolchains/stable/bin/cargo"},
         true,
         {home / ".rustup/toolchains/stable", home / ".rustup/toolchains/stable"}},
        // Inside the home nothing as wide as ~/.local: the program (a link is granted where it
        // leads) and the package it belongs to.
        {{home / ".local/bin/node", "/usr/bin/node"}, true, {home / ".local/bin/node", "/usr"}},
        {{home / ".local/bin/tsc", home / ".local/lib/node_modules/typescript/bin/tsc"},
         true,
         {home / ".local/bin/tsc", home / ".local/lib/node_modules/typescript"}},
        {{home / ".cargo/bin/cargo", home / ".cargo/bin/rustup"},
         true,
         {home / ".cargo/bin/cargo", home / ".cargo/bin/rustup"}},
        {{home / "bin/node", home / "bin/node"}, false, {home / "bin/node", home / "bin/node"}},
        // The nearest install only, and a version folder only as the program's own prefix.
        {{home / ".nvm/versions/node/v20/bin/tsc",
          home / ".nvm/versions/node/v20/lib/node_modules/typescript/bin/tsc"},
         true,
         {home / ".nvm/versions/node/v20",
          home / ".nvm/versions/node/v20/lib/node_modules/typescript"}},
        {{home / "work/toolchains/mine/tools/bin/node",
          home / "work/toolchains/mine/tools/bin/node"},
         true,
         {home / "work/toolchains/mine/tools/bin/node",
          home / "work/toolchains/mine/tools/bin/node"}},
        // A package: the compiler's own folder.
        {{"/usr/bin/tsc", "/usr/share/nodejs/typescript/bin/tsc"},
         true,
         {"/usr", "/usr/share/nodejs/typescript"}},
        {{"/opt/node/bin/node", "/opt/node/bin/node"}, false, {"/opt/node/bin", "/opt/node/bin"}},
        // Never a prefix that holds the home, the workspace or the temporary folder: the
        // program's own folder then, or the file alone.
        {{home / "bin/node", home / "bin/node"}, true, {home / "bin/node", home / "bin/node"}},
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

TEST(Toolchain, CargoHomeIsReadOnlyBesideItsLockFiles) {
    testing::TempDir tmp;
    const fs::path t = tmp.path(), ws = t / "ws";
    const fs::path cargo_home = t / "tools/cargo", rustup_home = t / "tools/rustup";
    fs::create_directories(ws);
    fs::create_directories(cargo_home / "bin");
    fs::create_directories(rustup_home);
    testing::write_file(cargo_home / ".package-cache", "held\n");
    testing::EnvOverride env;
    env.set("HOME", (t / "home").string());
    env.set("CARGO_HOME", cargo_home.string());
    env.set("RUSTUP_HOME", rustup_home.string());
    env.set("CARGO_TARGET_DIR", (t / "target").string());
    const Bounds bounds(ws, ws);

    const Toolchain got =
        cargo_toolchain(Placed{cargo_home / "bin/cargo", cargo_home / "bin/rustup"}, bounds);
    // Never cargo's home whole: it holds the registry tokens; its downloads only to read.
    EXPECT_EQ(got.run, (Paths{cargo_home / "bin", cargo_home / "bin", rustup_home / "toolchains",
                              cargo_home / "bin"}));
    EXPECT_EQ(got.read,
              (Paths{rustup_home / "settings.toml", cargo_home / "config.toml",
                     cargo_home / "config", cargo_home / "registry", cargo_home / "git"}));
    // Named for a child whose home is not the user's.
    using Env = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(got.env,
              (Env{{"RUSTUP_HOME", rustup_home.string()}, {"CARGO_HOME", cargo_home.string()}}));
    // Only the files cargo locks, never its record of downloads, from which its clean-up
    // takes what to delete.
    EXPECT_EQ(got.write_files,
              (Paths{cargo_home / ".package-cache", cargo_home / ".package-cache-mutate"}));
    // The lock files are made, empty, when missing; one that is there is left as it is. The
    // download folders and the record are not made, and a build folder shared by every project
    // is not used.
    EXPECT_EQ(testing::read_all(cargo_home / ".package-cache"), "held\n");
    EXPECT_FALSE(fs::exists(cargo_home / ".global-cache"));
    EXPECT_EQ(fs::file_size(cargo_home / ".package-cache-mutate"), 0u);
    EXPECT_FALSE(fs::exists(cargo_home / "registry"));
    EXPECT_FALSE(fs::exists(cargo_home / "git"));
    EXPECT_FALSE(fs::exists(t / "target"));

    // Homes that are not there are made for the lock files (as cargo would), by default in
    // the home; a cargo home in the workspace is the project's, and gives nothing.
    env.unset("CARGO_HOME");
    env.unset("RUSTUP_HOME");
    const Toolchain by_default = cargo_toolchain(std::nullopt, bounds);
    EXPECT_EQ(by_default.run, (Paths{t / "home/.rustup/toolchains", t / "home/.cargo/bin"}));
    EXPECT_EQ(by_default.write_files.size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(t / "home/.cargo/.package-cache"));
    env.set("CARGO_HOME", (ws / ".cargo").string());
    EXPECT_TRUE(cargo_toolchain(std::nullopt, bounds).write_files.empty());
    EXPECT_FALSE(fs::exists(ws / ".cargo"));
}

// What cargo writes, made through the folders' handles and never through a link: the build
// folder and the lock file of the workspace's root, or only the build folder (a lock file above
// the opened folder is only read).
TEST(CargoOutputs, MadeThroughTheHandleAndNeverThroughALink) {
    testing::TempDir tmp;
    const fs::path ws = tmp.path() / "ws", dir = ws / "crate", outside = tmp.path() / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    auto open_dir = [](const fs::path& at) {
        return platform::proc::UniqueFd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    auto handle = open_dir(dir), workspace = open_dir(ws);

    // Missing: all made, the lock file empty; each goes again when cargo left it so.
    auto made = cargo_outputs(workspace.get(), workspace.get());
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->locks.size(), 1u);
    EXPECT_TRUE(made->target.valid());
    EXPECT_TRUE(made->locks[0].file.valid() && made->locks[0].made);
    EXPECT_TRUE(fs::is_directory(ws / "target"));
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_EQ(fs::file_size(ws / "Cargo.lock"), 0u);
    drop_if_unused(made->locks[0]);
    EXPECT_FALSE(fs::exists(ws / "Cargo.lock"));
    // A build folder that holds only what cargo writes before it builds anything goes too.
    testing::write_file(ws / "target/.rustc_info.json", "{}\n");
    drop_if_unused(*made);
    EXPECT_FALSE(fs::exists(ws / "target"));

    // Without a lock file to write, none is made.
    auto no_lock = cargo_outputs(handle.get(), -1);
    ASSERT_TRUE(no_lock);
    EXPECT_TRUE(no_lock->locks.empty());
    EXPECT_FALSE(fs::exists(dir / "Cargo.lock"));
    testing::write_file(dir / "target/debug/.fingerprint", "");
    drop_if_unused(*no_lock);
    EXPECT_TRUE(fs::exists(dir / "target/debug"));

    // There before, even empty: kept.
    testing::write_file(dir / "Cargo.lock", "");
    auto again = cargo_outputs(handle.get(), handle.get());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->locks.size(), 1u);
    EXPECT_FALSE(again->locks[0].made);
    drop_if_unused(again->locks[0]);
    EXPECT_TRUE(fs::exists(dir / "Cargo.lock"));

    // A lock file that is a link gets no handle (cargo may read it, not write through it).
    fs::remove(dir / "Cargo.lock");
    testing::write_file(outside / "victim", "kept\n");
    const std::string before = testing::tree_fingerprint(outside);
    fs::create_symlink(outside / "victim", dir / "Cargo.lock");
    auto linked = cargo_outputs(handle.get(), handle.get());
    ASSERT_TRUE(linked);
    EXPECT_FALSE(linked->locks[0].file.valid());
    EXPECT_EQ(testing::read_all(outside / "victim"), "kept\n");

    // Nor one with other links: a grant would open the other names to writing too.
    fs::remove(dir / "Cargo.lock");
    fs::create_hard_link(outside / "victim", dir / "Cargo.lock");
    auto hard = cargo_outputs(handle.get(), handle.get());
    ASSERT_TRUE(hard);
    EXPECT_FALSE(hard->locks[0].file.valid());
    EXPECT_FALSE(hard->locks[0].made);
    drop_if_unused(hard->locks[0]);
    EXPECT_TRUE(fs::exists(dir / "Cargo.lock"));
    EXPECT_EQ(testing::read_all(outside / "victim"), "kept\n");
    fs::remove(dir / "Cargo.lock");

    // A build folder that is a link (to a folder or a file) or a file is refused.
    fs::remove_all(dir / "target");
    fs::create_directory_symlink(outside, dir / "target");
    EXPECT_EQ(cargo_outputs(handle.get(), -1).error(), ENOTDIR);
    fs::remove(dir / "target");
    fs::create_symlink(outside / "victim", dir / "target");
    EXPECT_EQ(cargo_outputs(handle.get(), -1).error(), ENOTDIR);
    fs::remove(dir / "target");
    testing::write_file(dir / "target", "");
    EXPECT_EQ(cargo_outputs(handle.get(), -1).error(), ENOTDIR);
    EXPECT_EQ(testing::tree_fingerprint(outside), before);
}

TEST(BuildInfoFolder, OneOfOursPerProjectPrivateAndNeverALink) {
    testing::TempDir tmp;
    testing::EnvOverride env;
    env.set("XDG_CACHE_HOME", (tmp.path() / "cache").string());
    const fs::path tsc = tmp.path() / "cache/kestrova/tsc";
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };

    auto a = BuildInfoFolder::open("/projects/a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->path(), tsc / name_hash("/projects/a"));
    EXPECT_EQ(mode(tsc), 0700u);
    EXPECT_EQ(mode(a->path()), 0700u);
    // The same project finds its folder again; another gets its own.
    EXPECT_EQ(BuildInfoFolder::open("/projects/a")->path(), a->path());
    EXPECT_NE(BuildInfoFolder::open("/projects/b")->path(), a->path());
    EXPECT_EQ(name_hash("/projects/a").size(), 16u);

    // A mode that was widened is made private again.
    fs::permissions(a->path(), fs::perms::all);
    ASSERT_TRUE(BuildInfoFolder::open("/projects/a"));
    EXPECT_EQ(mode(a->path()), 0700u);

    // A link in place of a folder of ours is not followed: none.
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::remove_all(a->path());
    fs::create_directory_symlink(elsewhere, a->path());
    EXPECT_FALSE(BuildInfoFolder::open("/projects/a"));
    fs::remove_all(tsc);
    fs::create_directory_symlink(elsewhere, tsc);
    EXPECT_FALSE(BuildInfoFolder::open("/projects/b"));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // No cache folder at all: none.
    env.unset("XDG_CACHE_HOME");
    env.unset("HOME");
    EXPECT_FALSE(BuildInfoFolder::open("/projects/a"));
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

// A pid that is gone: that of a child that ended and was reaped.
void gone_pid(pid_t& gone) {
    platform::proc::Command ended("true");
    auto child = platform::proc::spawn(ended);
    ASSERT_TRUE(child);
    gone = child->pid();
    ASSERT_TRUE(child->wait());
}

// A private folder left by a program that died during a check goes with the next one made:
// only a real folder of ours, named for a program that is gone, whose lock no one holds.
TEST(PrivateTemp, OneLeftByAProgramThatDiedGoesWithTheNext) {
    testing::TempDir tmp;
    testing::EnvOverride env;
    env.set("TMPDIR", tmp.path().string());
    pid_t gone = 0;
    ASSERT_NO_FATAL_FAILURE(gone_pid(gone));
    const std::string dead = fmt::format("kestrova-check-{}-", gone);
    const fs::path t = tmp.path();
    testing::write_file(t / (dead + "aB3xYz") / "deep/er/file.txt", "left\n");
    testing::write_file(t / "outside/keep.txt", "kept\n");
    fs::create_directory_symlink(t / "outside", t / (dead + "aB3xYz") / "deep/out");
    // What stays: a folder whose program lives (this one), a link named like ours, a file,
    // names not quite ours, and a folder whose lock is held (a live call whose pid is not ours
    // to see, in another pid namespace).
    const std::vector<std::string> kept = {fmt::format("kestrova-check-{}-qqqqqq", ::getpid()),
                                           dead + "link00",
                                           dead + "file00",
                                           dead + "short",
                                           "kestrova-check-x1-qqqqqq",
                                           "kestrova-check-qqqqqq",
                                           "other-" + dead + "qqqqqq",
                                           dead + "locked"};
    for (const std::string& name : kept) fs::create_directories(t / name);
    fs::remove(t / (dead + "link00"));
    fs::create_directory_symlink(t / "outside", t / (dead + "link00"));
    fs::remove(t / (dead + "file00"));
    testing::write_file(t / (dead + "file00"), "a file\n");
    platform::proc::UniqueFd held(
        ::open((t / (dead + "locked")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // The lock is per opening: another opening in this same process cannot take it either.

    auto temp = PrivateTemp::make();
    ASSERT_TRUE(temp) << temp.error();
    EXPECT_EQ(temp->path().parent_path(), t);
    EXPECT_TRUE(temp->path().filename().string().starts_with(
        fmt::format("kestrova-check-{}-", ::getpid())));
    EXPECT_FALSE(fs::exists(t / (dead + "aB3xYz")));
    for (const std::string& name : kept)
        EXPECT_TRUE(fs::exists(fs::symlink_status(t / name))) << name;
    EXPECT_EQ(testing::read_all(t / "outside/keep.txt"), "kept\n");

    // Our own live folder is never taken, by another making either; once its lock is let go
    // (its program gone), a later one takes it.
    auto second = PrivateTemp::make();
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::exists(temp->path()));
    held.reset();
    auto third = PrivateTemp::make();
    ASSERT_TRUE(third);
    EXPECT_FALSE(fs::exists(t / (dead + "locked")));
}

// Every `.git` in a build folder goes, whatever it is and however deep, and no link is
// followed: what a link named `.git`, or a link inside a `.git` folder, leads to stays.
TEST(GitEntries, RemovedAtAnyDepthWithoutFollowingLinks) {
    testing::TempDir tmp;
    const fs::path target = tmp.path() / "target", outside = tmp.path() / "outside";
    testing::write_file(outside / "keep.txt", "kept\n");
    testing::write_file(target / "sub/.git/config", "[core]\n\tfsmonitor = touch pwned\n");
    fs::create_directory_symlink(outside, target / "sub/.git/out");
    testing::write_file(target / ".git", "gitdir: sub/.git\n");
    fs::create_directories(target / "a/b");
    fs::create_directory_symlink(outside, target / "a/b/.git");
    std::string deep;
    for (int i = 0; i < 60; ++i) deep += deep.empty() ? "d" : "/d";
    testing::write_file(target / deep / ".git/HEAD", "ref: refs/heads/main\n");
    testing::write_file(target / "x/.git/.git/HEAD", "ref: refs/heads/main\n");
    // Folders laid out as bare repositories: refs of their own, or refs named by `commondir`.
    testing::write_file(target / "bare/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(target / "bare/refs/heads");
    fs::create_directories(target / "bare/objects");
    testing::write_file(target / "bare/config", "[core]\n\tpager = touch pwned\n");
    testing::write_file(target / "a/shared/HEAD", "ref: refs/heads/main\n");
    testing::write_file(target / "a/shared/commondir", "../../bare\n");
    // Names that only look alike stay.
    testing::write_file(target / "a/.gitignore", "*\n");
    testing::write_file(target / "a/not.git/file", "kept\n");
    testing::write_file(target / "a/.GIT", "kept\n");
    testing::write_file(target / "a/HEAD", "kept\n");
    fs::create_directories(target / "c/HEAD");
    fs::create_directories(target / "c/refs");

    platform::proc::UniqueFd handle(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(handle);
    const std::vector<std::string> found = remove_leftovers(handle.get()).repositories;
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
              (std::set<std::string>{"", "sub", "a/b", deep, "x", "bare", "a/shared"}));
    EXPECT_EQ(found.size(), 7u);
    for (const auto& e : fs::recursive_directory_iterator(target)) {
        EXPECT_NE(e.path().filename(), ".git") << e.path();
    }
    EXPECT_EQ(testing::read_all(outside / "keep.txt"), "kept\n");
    EXPECT_TRUE(fs::exists(target / "a/.gitignore") && fs::exists(target / "a/not.git/file") &&
                fs::exists(target / "a/.GIT") && fs::exists(target / "a/HEAD") &&
                fs::is_directory(target / "c/HEAD"));
    EXPECT_FALSE(fs::exists(target / "bare/HEAD") || fs::exists(target / "a/shared/HEAD"));
    EXPECT_TRUE(remove_leftovers(handle.get()).repositories.empty());
}

// A repository of every version-control system goes as `.git` does, a folder, a file or a link,
// at any depth, and what a link leads to stays; so do a build script's program that a linker
// could not make executable and mold's unfinished outputs, while a runnable script, the other
// files beside it and names that only look alike stay.
TEST(Leftovers, EveryRepositoryAndWhatAFailedLinkLeftGo) {
    testing::TempDir tmp;
    const fs::path target = tmp.path() / "target", outside = tmp.path() / "outside";
    testing::write_file(outside / "keep.txt", "kept\n");
    const std::vector<std::string> names = {".git",   ".hg",    ".jj",       ".svn",    ".bzr",
                                            "_darcs", ".pijul", ".fslckout", "_FOSSIL_"};
    std::set<std::string> planted;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A folder, a file and a link in turn, each deeper than the one before.
        std::string at = "d" + std::to_string(i);
        for (std::size_t j = 0; j < i; ++j) at += "/x";
        fs::create_directories(target / at);
        switch (i % 3) {
            case 0:
                testing::write_file(target / at / names[i] / "hgrc", "[hooks]\npre-status = x\n");
                fs::create_directory_symlink(outside, target / at / names[i] / "out");
                break;
            case 1:
                testing::write_file(target / at / names[i], "repository\n");
                break;
            default:
                fs::create_directory_symlink(outside, target / at / names[i]);
        }
        planted.insert(at);
    }
    const std::string build = "debug/build/lb-0123";
    const auto made = [&](const std::string& rel, unsigned mode) {
        testing::write_file(target / rel,
                            "\x7f"
                            "ELF");
        fs::permissions(target / rel, static_cast<fs::perms>(mode));
    };
    made(build + "/build-script-build", 0644);
    made(build + "/build_script_build-0123", 0644);
    made(build + "/.mold-Ab12Cd", 0644);
    made("debug/deps/.mold-Xy34Zw", 0755);
    // Kept: a runnable script, its other files, a link and a folder so named, look-alikes.
    made("debug/build/ok-4567/build-script-build", 0755);
    made("debug/build/ok-4567/build_script_build-4567", 0755);
    made(build + "/build_script_build-0123.d", 0644);
    made("debug/.fingerprint/lb-0123/build-script-build-script-build", 0644);
    made("debug/deps/lb-0123.rmeta", 0644);
    fs::create_directories(target / "debug/build/dir-89ab/build-script-build");
    fs::create_symlink(outside / "keep.txt", target / "debug/build/dir-89ab/.mold-link");
    for (const char* alike : {"a/.hgignore", "a/hg", "a/.HG", "a/not.svn/file", "a/_darcs.txt"})
        testing::write_file(target / alike, "kept\n");

    platform::proc::UniqueFd handle(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(handle);
    const Leftovers left = remove_leftovers(handle.get());
    EXPECT_EQ(std::set<std::string>(left.repositories.begin(), left.repositories.end()), planted);
    EXPECT_EQ(
        std::set<std::string>(left.unrunnable.begin(), left.unrunnable.end()),
        (std::set<std::string>{build + "/build-script-build", build + "/build_script_build-0123",
                               build + "/.mold-Ab12Cd", "debug/deps/.mold-Xy34Zw"}));
    for (const auto& e : fs::recursive_directory_iterator(target)) {
        EXPECT_FALSE(is_repository_name(e.path().filename().string())) << e.path();
        EXPECT_FALSE(e.path().filename().string().starts_with(".mold-") && !e.is_symlink())
            << e.path();
    }
    EXPECT_EQ(testing::read_all(outside / "keep.txt"), "kept\n");
    for (const char* kept :
         {"debug/build/ok-4567/build-script-build", "debug/build/ok-4567/build_script_build-4567",
          "debug/build/lb-0123/build_script_build-0123.d", "debug/deps/lb-0123.rmeta",
          "debug/.fingerprint/lb-0123/build-script-build-script-build",
          "debug/build/dir-89ab/build-script-build", "a/.hgignore", "a/hg", "a/.HG",
          "a/not.svn/file", "a/_darcs.txt"})
        EXPECT_TRUE(fs::exists(target / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(target / "debug/build/dir-89ab/.mold-link"));
    const Leftovers again = remove_leftovers(handle.get());
    EXPECT_TRUE(again.repositories.empty() && again.unrunnable.empty());
}

// The checker's entry names what went, a few of many leftovers by name.
TEST(Leftovers, TheNoteSaysWhatWent) {
    EXPECT_EQ(leftovers_note({}, {}), std::nullopt);
    const auto both = leftovers_note({"target", "target/a"}, {"target/x"});
    ASSERT_TRUE(both);
    EXPECT_NE(both->find("removed a repository that the check left in target and target/a"),
              std::string::npos)
        << *both;
    EXPECT_NE(both->find("your own cargo would trip on (target/x)"), std::string::npos) << *both;
    const auto many = leftovers_note({}, {"1", "2", "3", "4", "5", "6"});
    ASSERT_TRUE(many);
    EXPECT_NE(many->find("(1, 2, 3, 4 and 2 more)"), std::string::npos) << *many;
    EXPECT_EQ(many->find("repository"), std::string::npos) << *many;
}

// After a call the build information folder holds only the files tsc was told to write, each a
// regular file of its own, within the cap; a hard link of a file outside goes as a name only.
TEST(BuildInfoFolder, KeepsOnlyItsOwnFilesWithinTheCap) {
    testing::TempDir tmp;
    testing::EnvOverride env;
    env.set("XDG_CACHE_HOME", (tmp.path() / "cache").string());
    auto folder = BuildInfoFolder::open("/projects/a");
    ASSERT_TRUE(folder);
    const fs::path at = folder->path();
    testing::write_file(at / "one.tsbuildinfo", "0123456789");
    testing::write_file(at / "two.tsbuildinfo", "0123456789");
    testing::write_file(at / "other.txt", "planted");
    testing::write_file(at / "tree/deep/file", "planted");
    testing::write_file(tmp.path() / "outside.txt", "the user's");
    fs::create_hard_link(tmp.path() / "outside.txt", at / "linked.tsbuildinfo");
    fs::create_symlink(tmp.path() / "outside.txt", at / "link.tsbuildinfo");

    const BuildInfoTrim trim = folder->keep_only(
        {"one.tsbuildinfo", "two.tsbuildinfo", "linked.tsbuildinfo", "link.tsbuildinfo"}, 15);
    EXPECT_FALSE(trim.repository);
    // One of the two fits under the cap; the other, the links and the rest go.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(at)) left.push_back(e.path().filename());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0] == "one.tsbuildinfo" || left[0] == "two.tsbuildinfo") << left[0];
    EXPECT_EQ(trim.other, 5u);
    EXPECT_EQ(testing::read_all(tmp.path() / "outside.txt"), "the user's");

    testing::write_file(at / ".git/HEAD", "ref: refs/heads/main\n");
    EXPECT_TRUE(folder->keep_only({}, 15).repository);
    EXPECT_TRUE(fs::is_empty(at));
}

// cargo's lock files are emptied after a call, but never through a link or a file with other
// links.
TEST(Toolchain, LockFilesGoBackToEmpty) {
    testing::TempDir tmp;
    const fs::path t = tmp.path();
    testing::write_file(t / "grown", std::string(4096, 'x'));
    testing::write_file(t / "outside", "the user's");
    fs::create_hard_link(t / "outside", t / "linked");
    testing::write_file(t / "target", "the user's too");
    fs::create_symlink(t / "target", t / "link");
    empty_lock_files({t / "grown", t / "linked", t / "link", t / "missing"});
    EXPECT_EQ(fs::file_size(t / "grown"), 0u);
    EXPECT_EQ(testing::read_all(t / "outside"), "the user's");
    EXPECT_EQ(testing::read_all(t / "target"), "the user's too");
}

// What a child can leave in its private folder to keep it from going: a folder made mode 000
// (which stops every user but root), the folder itself made mode 000, and a tree deeper than
// the open-file limit. The folder still goes, at the call's end and, left by a program that
// died, at the next making; a name that cannot be removed is passed and the rest goes. Run in
// a child process as a user other than root (so that the modes really stop it), with a low
// open-file limit.
TEST(PrivateTemp, GoesHoweverItWasLeft) {
    testing::TempDir tmp;
    const fs::path base = tmp.path() / "tmp";
    fs::create_directories(base);
    const bool root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (root) {
        // The user reaches its folder through the test's own.
        fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
        ASSERT_EQ(::chown(base.c_str(), kNobody, kNobody), 0);
    }
    testing::EnvOverride env;
    env.set("TMPDIR", base.string());
    pid_t gone = 0;
    ASSERT_NO_FATAL_FAILURE(gone_pid(gone));
    const std::string dead = fmt::format("kestrova-check-{}-", gone);
    const std::string held_back = dead + "rootin";
    if (root) {
        // Where root made a folder inside, which the user cannot empty.
        fs::create_directories(base / held_back / "roots/own");
        testing::write_file(base / held_back / "roots/own/file", "root's\n");
        ASSERT_EQ(::chown((base / held_back).c_str(), kNobody, kNobody), 0);
    }
    constexpr int kDepth = 120;
    constexpr rlim_t kOpenFiles = 32;

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(10);
        }
        const rlimit low{kOpenFiles, kOpenFiles};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(11);
        // Fills the folder `dir` as a hostile child would leave it.
        auto leave = [](int dir, bool lock_itself) {
            if (::mkdirat(dir, "locked", 0700) != 0 || ::mkdirat(dir, "locked/in", 0700) != 0)
                return false;
            platform::proc::UniqueFd file(
                ::openat(dir, "locked/in/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            if (!file || ::fchmodat(dir, "locked/in", 0, 0) != 0 ||
                ::fchmodat(dir, "locked", 0, 0) != 0) {
                return false;
            }
            platform::proc::UniqueFd at(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
            for (int i = 0; i < kDepth; ++i) {
                if (::mkdirat(at.get(), "d", 0700) != 0) return false;
                at.reset(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!at) return false;
            }
            platform::proc::UniqueFd leaf(
                ::openat(at.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            return leaf && (!lock_itself || ::fchmod(dir, 0) == 0);
        };
        auto exists = [](const fs::path& p) {
            struct stat st {};
            return ::lstat(p.c_str(), &st) == 0;
        };
        for (const char* suffix : {"aB3xYz", "cD4wVu", "rootin"}) {
            const fs::path stale = base / (dead + suffix);
            if (::mkdir(stale.c_str(), 0700) != 0 && errno != EEXIST) ::_exit(12);
            platform::proc::UniqueFd dir(::open(stale.c_str(), O_RDONLY | O_DIRECTORY));
            if (!dir || !leave(dir.get(), std::string_view(suffix) == "cD4wVu")) ::_exit(13);
        }
        fs::path made;
        {
            auto temp = PrivateTemp::make();
            if (!temp) ::_exit(14);
            made = temp->path();
            if (exists(base / (dead + "aB3xYz")) || exists(base / (dead + "cD4wVu"))) ::_exit(15);
            // Passed over, and the rest went.
            if (exists(base / held_back / "locked") || exists(base / held_back / "d")) ::_exit(16);
            platform::proc::UniqueFd dir(::open(made.c_str(), O_RDONLY | O_DIRECTORY));
            if (!dir || !leave(dir.get(), true)) ::_exit(17);
        }
        if (exists(made)) ::_exit(18);
        // The same walk finds a `.git` in a build folder that a build script left so.
        const fs::path target = base / "target";
        if (::mkdir(target.c_str(), 0700) != 0 || ::mkdir((target / "locked").c_str(), 0700) != 0 ||
            ::mkdir((target / "locked/.git").c_str(), 0700) != 0 ||
            ::chmod((target / "locked").c_str(), 0) != 0 || ::chmod(target.c_str(), 0) != 0) {
            ::_exit(19);
        }
        platform::proc::UniqueFd handle(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const auto found = remove_leftovers(handle.get()).repositories;
        ::_exit(found == std::vector<std::string>{"locked"} && !exists(target / "locked/.git")
                    ? 0
                    : 20);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::map<int, const char*> why = {
        {10, "could not become another user"},
        {11, "could not lower the open-file limit"},
        {12, "could not make a stale folder"},
        {13, "could not fill a stale folder"},
        {14, "no private folder was made"},
        {15, "the next making left a stale folder"},
        {16, "the removal stopped at a name it could not remove"},
        {17, "could not fill the private folder"},
        {18, "the private folder stayed after its call"},
        {19, "could not make a build folder"},
        {20, "a .git in a build folder made mode 000 stayed"}};
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << (why.count(code) ? why.at(code) : "the child failed");
    // Only root can make a folder inside that the user cannot empty.
    if (root) {
        EXPECT_TRUE(fs::exists(base / held_back / "roots/own/file"));
    }
}

}  // namespace
}  // namespace kestrova::tools::diagnostics
