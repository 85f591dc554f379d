/*
 * Checks the start-up environment steps against the real process environment and real files in
 * scratch folders. A fixture empties the environment before each test that changes it and restores
 * it afterwards, so rows can state the full content expected. The table tests load a row, run the
 * step and compare the outcome; for the runner the messages are compared too. The login PATH tests
 * cover the merge from the cache and the thread that rewrites it, which is joined before the cache
 * is read again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_tools/libraries/shell/user_env.h"
#include "desktop/startup/bundled_runner.h"
#include "desktop/startup/child_env.h"
#include "desktop/startup/env_repair.h"
#include "platform/env.h"
#include "platform/os.h"
#include "testing/scratch_dir.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// Runs each case on an environment holding exactly the given variables, and puts the test
// process's own environment back afterwards.
class CleanEnv : public ::testing::Test {
  protected:
    // The copy is taken before the first variable is removed; TearDown has nothing else to restore
    // from.
    void SetUp() override {
        platform::os::Guard g;
        saved_ = g.entries();
        for (auto& [k, v] : saved_) g.unset(k);
    }
    void TearDown() override {
        platform::os::Guard g;
        // Whatever the test set must go first, or a variable that the process did not have before
        // would survive into later tests.
        for (auto& [k, v] : g.entries()) g.unset(k);
        for (auto& [k, v] : saved_) g.set(k, v);
    }
    // Clears before it sets, so nothing from an earlier row leaks into the next one.
    static void load(const Vars& vars) {
        platform::os::Guard g;
        for (auto& [k, v] : g.entries()) g.unset(k);
        for (auto& [k, v] : vars) g.set(k, v);
    }
    // Returned as a map, so a comparison does not depend on the order in which the environment
    // lists its entries.
    static Vars current() {
        platform::os::Guard g;
        Vars out;
        for (auto& [k, v] : g.entries()) out[k] = v;
        return out;
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

// `in` is the environment loaded before the step and `out` the whole environment expected after
// it; `what` names the row when it fails.
struct Row {
    const char* what;
    Vars in;
    Vars out;
};

using SnapEnv = CleanEnv;
TEST_F(SnapEnv, RestoresSavedValuesAndDropsSnapPaths) {
    // The marker variables themselves stay in every expected result, because the step reads them
    // without removing them. In the row on polluted variables, LOCPATH comes back from its marker,
    // GIO_MODULE_DIR goes because its value contains "/snap/", GTK_IM_MODULE_FILE stays because
    // its value does not, and GDK_BACKEND goes because nothing was saved for it.
    const std::vector<Row> rows = {
        {"nothing saved: nothing changes",
         {{"GTK_PATH", "/snap/code/gtk"}, {"GDK_BACKEND", "wayland"}},
         {{"GTK_PATH", "/snap/code/gtk"}, {"GDK_BACKEND", "wayland"}}},
        {"an empty saved value removes the variable",
         {{"GTK_PATH_VSCODE_SNAP_ORIG", ""}, {"GTK_PATH", "/usr/lib/gtk"}},
         {{"GTK_PATH_VSCODE_SNAP_ORIG", ""}}},
        {"a saved path is restored even inside /snap/",
         {{"GTK_PATH_VSCODE_SNAP_ORIG", "/snap/x/gtk"}, {"GTK_PATH", "/other"}},
         {{"GTK_PATH_VSCODE_SNAP_ORIG", "/snap/x/gtk"}, {"GTK_PATH", "/snap/x/gtk"}}},
        {"polluted variables with /snap/ go, others stay; the backend goes",
         {{"LOCPATH_VSCODE_SNAP_ORIG", "/usr/lib/locale"},
          {"GIO_MODULE_DIR", "/snap/code/gio"},
          {"GTK_IM_MODULE_FILE", "/usr/lib/im"},
          {"GDK_BACKEND", "wayland"}},
         {{"LOCPATH_VSCODE_SNAP_ORIG", "/usr/lib/locale"},
          {"LOCPATH", "/usr/lib/locale"},
          {"GTK_IM_MODULE_FILE", "/usr/lib/im"}}},
        {"a saved backend is restored, not removed",
         {{"GDK_BACKEND_VSCODE_SNAP_ORIG", "x11"}, {"GDK_BACKEND", "wayland"}},
         {{"GDK_BACKEND_VSCODE_SNAP_ORIG", "x11"}, {"GDK_BACKEND", "x11"}}},
        {"a marker that names no variable is passed over",
         {{"_VSCODE_SNAP_ORIG", "x"}, {"GDK_BACKEND", "x11"}},
         {{"_VSCODE_SNAP_ORIG", "x"}}},
        {"a value that is not UTF-8 counts as not matching",
         {{"GTK_PATH_VSCODE_SNAP_ORIG", "\xff/snap/"}, {"GTK_PATH", "/snap/\xfe"}},
         {{"GTK_PATH_VSCODE_SNAP_ORIG", "\xff/snap/"}, {"GTK_PATH", "/snap/\xfe"}}},
    };
    for (const auto& r : rows) {
        load(r.in);
        undo_vscode_snap_env();
        // The whole environment is compared, so a variable that was changed or removed by mistake
        // fails the row as well.
        EXPECT_EQ(current(), r.out) << r.what;
    }
}

using AppImageEnv = CleanEnv;
TEST_F(AppImageEnv, DropsForcedX11AndWholeBundleVariables) {
    // The two variables that must both be present before a backend of "x11" is dropped; the rows
    // add to them.
    const Vars wayland_appimage = {{"APPIMAGE", "/a.AppImage"}, {"WAYLAND_DISPLAY", "wayland-0"}};
    // Takes the base by value and returns the changed copy, so the shared map stays as it is for
    // the other rows.
    auto with = [](Vars base, const Vars& more) {
        for (auto& [k, v] : more) base[k] = v;
        return base;
    };
    // In the row on components, "::/tmp/./.mount_ab/plugins" has two empty entries, which are
    // skipped, and a third whose components begin with "tmp" and ".mount_ab", the same as those of
    // APPDIR "/tmp//.mount_ab/". QT_PLUGIN_PATH therefore goes, although the texts differ. The
    // rows without APPDIR and with an empty one show that neither leads to a removal.
    const std::vector<Row> rows = {
        {"x11 under Wayland in an AppImage goes", with(wayland_appimage, {{"GDK_BACKEND", "x11"}}),
         wayland_appimage},
        {"X11 is not x11", with(wayland_appimage, {{"GDK_BACKEND", "X11"}}),
         with(wayland_appimage, {{"GDK_BACKEND", "X11"}})},
        {"a list stays", with(wayland_appimage, {{"GDK_BACKEND", "x11,wayland"}}),
         with(wayland_appimage, {{"GDK_BACKEND", "x11,wayland"}})},
        {"forced x11 stays, even empty",
         with(wayland_appimage, {{"GDK_BACKEND", "x11"}, {"KESTROVA_FORCE_X11", ""}}),
         with(wayland_appimage, {{"GDK_BACKEND", "x11"}, {"KESTROVA_FORCE_X11", ""}})},
        {"no Wayland: stays",
         {{"APPIMAGE", "/a"}, {"GDK_BACKEND", "x11"}},
         {{"APPIMAGE", "/a"}, {"GDK_BACKEND", "x11"}}},
        {"a bundle entry removes the variable whole",
         {{"APPDIR", "/tmp/.mount_ab"}, {"PYTHONPATH", "/usr/lib/py:/tmp/.mount_ab/usr/lib/py"}},
         {{"APPDIR", "/tmp/.mount_ab"}}},
        {"a longer sibling folder is not inside",
         {{"APPDIR", "/tmp/.mount_ab"}, {"PYTHONPATH", "/tmp/.mount_abc/lib"}},
         {{"APPDIR", "/tmp/.mount_ab"}, {"PYTHONPATH", "/tmp/.mount_abc/lib"}}},
        {"components, not text: doubled slashes and dots",
         {{"APPDIR", "/tmp//.mount_ab/"},
          {"QT_PLUGIN_PATH", "::/tmp/./.mount_ab/plugins"},
          {"PERLLIB", "/usr/share/perl"}},
         {{"APPDIR", "/tmp//.mount_ab/"}, {"PERLLIB", "/usr/share/perl"}}},
        {"PYTHONDONTWRITEBYTECODE: set goes, empty stays",
         {{"APPDIR", "/m"}, {"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONHOME", ""}},
         {{"APPDIR", "/m"}, {"PYTHONHOME", ""}}},
        {"without APPDIR nothing of the bundle is touched",
         {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONPATH", "/tmp/.mount_ab/x"}},
         {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONPATH", "/tmp/.mount_ab/x"}}},
        {"an empty APPDIR contains nothing",
         {{"APPDIR", ""}, {"PYTHONPATH", "/usr/lib/py"}},
         {{"APPDIR", ""}, {"PYTHONPATH", "/usr/lib/py"}}},
    };
    for (const auto& r : rows) {
        load(r.in);
        undo_appimage_env();
        EXPECT_EQ(current(), r.out) << r.what;
    }
}

// A tree holding executables and runner scripts where each case wants them.
struct Tree {
    // Must stay declared before `root`, which is initialised from it.
    testing::ScratchDir dir{"kestrova-runner"};
    fs::path root = dir.path();
    // Makes the parent folders as needed, so asking for "bin/sdk-runner/runner.mjs/x" turns
    // runner.mjs into a folder, which one case below relies on.
    fs::path file(const fs::path& rel) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "x";
        return root / rel;
    }
};

using SdkRunner = CleanEnv;
TEST_F(SdkRunner, SettlesTheRunnerThatChildrenUse) {
    // Nothing has to exist at this path: an installed copy's runner is recognised by its last four
    // components alone.
    const std::string installed = "/usr/lib/Kestrova Rozoda/sdk-runner/runner.mjs";
    // An absent `inherited` leaves the variable unset, which differs from an empty one. An absent
    // `expect` means that the variable must be unset afterwards, and `lines` are the messages in
    // the order they are said.
    struct Case {
        const char* what;
        std::vector<std::string> files;  // relative to the tree
        std::string exe;                 // relative to the tree
        std::optional<std::string> inherited;
        std::optional<std::string> expect;  // "@/" is the tree's root
        std::vector<std::string> lines;
    };
    // Repeats the message of settle_sdk_runner word for word, so the two have to change together.
    const std::string none =
        "[sidecar] no bundled sdk-runner beside the app (sdk-runner/ or ../lib/Kestrova "
        "Rozoda/sdk-runner/) — the server will look for itself, and a release server refuses "
        "without one";
    // In the case with two "target" folders, the executable is co/target/x/target/app. The nearest
    // one leads to co/target/x/sdk-runner/runner.mjs, which does not exist, and the search stops
    // there, so the runner under co/ is not found. The one under bin/ is neither beside the
    // executable nor in the installed layout, so the variable stays unset.
    const std::vector<Case> cases = {
        {"checkout runner replaces another inherited one",
         {"co/sdk-runner/runner.mjs"},
         "co/target/debug/app",
         "/elsewhere/runner.mjs",
         "@/co/sdk-runner/runner.mjs",
         {"[sidecar] checkout build: ignoring inherited KESTROVA_SDK_RUNNER=/elsewhere/runner.mjs",
          "[sidecar] checkout sdk-runner: @/co/sdk-runner/runner.mjs"}},
        {"checkout runner: the same path inherited needs no notice",
         {"co/sdk-runner/runner.mjs"},
         "co/target/debug/app",
         "@/co//sdk-runner/./runner.mjs",
         "@/co/sdk-runner/runner.mjs",
         {"[sidecar] checkout sdk-runner: @/co/sdk-runner/runner.mjs"}},
        {"only the nearest target counts",
         {"co/sdk-runner/runner.mjs", "bin/sdk-runner/runner.mjs"},
         "co/target/x/target/app",
         std::nullopt,
         std::nullopt,
         {none}},
        {"own runner beside the program",
         {"bin/sdk-runner/runner.mjs"},
         "bin/app",
         std::nullopt,
         "@/bin/sdk-runner/runner.mjs",
         {"[sidecar] bundled sdk-runner: @/bin/sdk-runner/runner.mjs"}},
        {"installed layout keeps its ..",
         {"lib/Kestrova Rozoda/sdk-runner/runner.mjs"},
         "bin/app",
         "",
         "@/bin/../lib/Kestrova Rozoda/sdk-runner/runner.mjs",
         {"[sidecar] bundled sdk-runner: @/bin/../lib/Kestrova Rozoda/sdk-runner/runner.mjs"}},
        {"another installed copy's runner is replaced by ours",
         {"bin/sdk-runner/runner.mjs"},
         "bin/app",
         installed,
         "@/bin/sdk-runner/runner.mjs",
         {"[sidecar] ignoring the KESTROVA_SDK_RUNNER another installed app left: " + installed,
          "[sidecar] bundled sdk-runner: @/bin/sdk-runner/runner.mjs"}},
        {"another installed copy's runner is removed when we have none",
         {},
         "bin/app",
         installed,
         std::nullopt,
         {"[sidecar] ignoring the KESTROVA_SDK_RUNNER another installed app left: " + installed,
          none}},
        {"a developer's own runner stays",
         {"bin/sdk-runner/runner.mjs"},
         "bin/app",
         "/home/u/dev/runner.mjs",
         "/home/u/dev/runner.mjs",
         {}},
        {"an empty inherited value without a runner stays quietly", {}, "bin/app", "", "", {}},
        {"nothing anywhere", {}, "bin/app", std::nullopt, std::nullopt, {none}},
        {"a folder named runner.mjs is no runner",
         {"bin/sdk-runner/runner.mjs/x"},
         "bin/app",
         std::nullopt,
         std::nullopt,
         {none}},
    };
    for (const auto& c : cases) {
        Tree t;
        auto at = [&](std::string s) {
            // Drops only the "@" and keeps the slash, so "@/bin/app" becomes the root followed by
            // "/bin/app".
            if (s.starts_with("@/")) s = t.root.native() + s.substr(1);
            return s;
        };
        for (const auto& f : c.files) t.file(f);
        // The lookup does not open the executable, but creating it also creates its folder. The
        // installed layout case needs that: "bin/../lib" resolves only when bin exists.
        t.file(c.exe);
        load(c.inherited ? Vars{{"KESTROVA_SDK_RUNNER", at(*c.inherited)}} : Vars{});
        std::vector<std::string> said;
        settle_sdk_runner(t.root / c.exe, [&](std::string_view l) { said.emplace_back(l); });
        std::vector<std::string> want;
        for (const auto& l : c.lines) {
            std::string w = l;
            // A message can hold the mark anywhere, so each "@/" is searched for and replaced
            // until none is left.
            for (size_t p; (p = w.find("@/")) != std::string::npos;)
                w.replace(p, 1, t.root.native());
            want.push_back(w);
        }
        EXPECT_EQ(said, want) << c.what;
        auto got = platform::os::get("KESTROVA_SDK_RUNNER");
        // Set to empty and not set are different outcomes: the case that expects "" still requires
        // the variable to be there.
        if (c.expect) {
            ASSERT_TRUE(got.has_value()) << c.what;
            // Compared as paths, so another spelling of the same components passes.
            EXPECT_TRUE(platform::os::same_path(*got, at(*c.expect))) << c.what << ": " << *got;
        } else {
            EXPECT_FALSE(got.has_value()) << c.what;
        }
    }
}

TEST(SdkRunnerPaths, LeftByAnotherApp) {
    const std::string installed = "/opt/x/lib/Kestrova Rozoda/sdk-runner/runner.mjs";
    EXPECT_TRUE(left_by_another_app(installed, std::nullopt));
    EXPECT_TRUE(left_by_another_app(installed, "/mine/sdk-runner/runner.mjs"));
    // A doubled slash, a "." and a trailing slash do not make a different path, so this is our own
    // runner.
    EXPECT_FALSE(
        left_by_another_app(installed, "/opt/x//lib/./Kestrova Rozoda/sdk-runner/runner.mjs/"));
    // ".." is not resolved: a path written another way is another path.
    EXPECT_TRUE(
        left_by_another_app(installed, "/opt/x/bin/../lib/Kestrova Rozoda/sdk-runner/runner.mjs"));
    // This path and the next have three components each, one fewer than the four an installed
    // runner's path must end with.
    EXPECT_FALSE(left_by_another_app("/home/u/runner.mjs", std::nullopt));
    EXPECT_FALSE(left_by_another_app("Kestrova Rozoda/sdk-runner/runner.mjs", std::nullopt));
}

using LoginPath = CleanEnv;
TEST_F(LoginPath, CacheFilePlace) {
    // Loads the variables before asking, since the place is worked out from the current
    // environment; "none" stands for no place at all.
    auto place = [](const Vars& v) {
        load(v);
        auto p = tools::shell::cache_file();
        return p ? p->native() : std::string("none");
    };
    EXPECT_EQ(place({{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}), "/c/kestrova/login-path");
    // A relative XDG_CACHE_HOME is passed over in favour of HOME. Without HOME, as in the next
    // check, there is no cache file.
    EXPECT_EQ(place({{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}}), "/h/.cache/kestrova/login-path");
    EXPECT_EQ(place({{"XDG_CACHE_HOME", "rel"}}), "none");
    EXPECT_EQ(place({}), "none");
}

TEST_F(LoginPath, CachedPathIsMergedAndTheRefresherRewritesTheCache) {
    Tree t;
    const fs::path cache = t.root / "cache" / "kestrova" / "login-path";
    // The folder must really exist: a cached PATH that names only a missing folder changes
    // nothing, as the last test shows.
    fs::create_directories(t.root / "opt-tool-bin");
    const std::string login = (t.root / "opt-tool-bin").native() + ":/usr/bin";
    fs::create_directories(cache.parent_path());
    // The line feed at the end must not reach PATH, or the check for the login prefix below would
    // fail.
    std::ofstream(cache) << login << "\n";
    load({{"XDG_CACHE_HOME", (t.root / "cache").native()}, {"PATH", "/usr/bin:/bin"}});

    // This refresher's probe fails, so it writes nothing while the checks below look at the folder.
    ASSERT_TRUE(restore_login_path([] { return std::optional<std::string>(); }));
    // The merge keeps order and drops the duplicate; the new value reaches PATH only next start.
    auto path = platform::os::get("PATH");
    ASSERT_TRUE(path.has_value());
    // rfind from position 0 gives 0 only when PATH begins with the whole login value, so the
    // cached folders come first.
    EXPECT_EQ(path->rfind(login, 0), 0u) << *path;
    EXPECT_NE(path->find("/bin"), std::string::npos);

    // The refresher writes through a temporary file: the folder holds only the cache afterwards.
    auto thread = start_refresher(cache, [] { return std::optional<std::string>("/a:/b"); });
    ASSERT_TRUE(thread.has_value());
    // Once joined, the thread has finished its write, so the file and the folder can be examined
    // without a race.
    thread->join();
    EXPECT_EQ(platform::os::read_all(cache).value_or(""), "/a:/b");
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(cache.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // A failed probe leaves the cache as it was; a cache folder that cannot be made is ignored.
    auto failed = start_refresher(cache, [] { return std::optional<std::string>(); });
    ASSERT_TRUE(failed.has_value());
    failed->join();
    EXPECT_EQ(platform::os::read_all(cache).value_or(""), "/a:/b");
    // "plain" is a regular file, so no folder can be made beneath it and the write has to fail.
    auto blocked = start_refresher(t.file("plain") / "kestrova" / "login-path",
                                   [] { return std::optional<std::string>("/x"); });
    ASSERT_TRUE(blocked.has_value());
    // The failure must stay inside the thread: an exception that left it would end the whole test
    // process.
    blocked->join();
}

TEST_F(LoginPath, UnusableCacheLeavesPathAlone) {
    Tree t;
    const fs::path cache = t.root / "kestrova" / "login-path";
    fs::create_directories(cache.parent_path());
    // The first content is not valid UTF-8, the second is readable but names a folder that does
    // not exist. Either way PATH must come out exactly as it was loaded.
    for (std::string content : {std::string("\xff\xfe"), std::string("/no/such/dir")}) {
        std::ofstream(cache, std::ios::trunc) << content;
        load({{"XDG_CACHE_HOME", t.root.native()}, {"PATH", "/usr/bin:/bin"}});
        // The probe gives nothing, so the detached thread does not write and cannot disturb the
        // cache file that the next round fills.
        ASSERT_TRUE(restore_login_path([] { return std::optional<std::string>(); }));
        EXPECT_EQ(platform::os::get("PATH"), std::optional<std::string>("/usr/bin:/bin"));
    }
}

}  // namespace
}  // namespace kestrova::desktop
