/*
 * Checks scrub by comparing what a child would get with what the program's environment holds. Most
 * tests build a Bundle on disk, put its path into a map as APPDIR, pass the map through lookup and
 * read the outcome with seen or from the command's settings. One test instead changes the real
 * process environment and starts a shell, and the last calls lies_inside directly. The Bundle has
 * to exist before the environment that names it and stay alive through scrub, which looks for the
 * hook file on disk.
 */
#include "agent_tools/libraries/shell/appimage_env.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrova::tools::shell {
namespace {

namespace fs = std::filesystem;

// A bundle folder on disk (so that the GTK hook can exist or not) and a program environment.
class Bundle {
  public:
    explicit Bundle(bool hook) {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // string.
        std::string tmpl = (fs::temp_directory_path() / ".mount_XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        if (hook) {
            fs::create_directories(dir_ / "apprun-hooks");
            // The temporary stream closes at the end of this statement, so the file is complete
            // before scrub looks for it. Its content does not matter; scrub tests only that a
            // regular file is there.
            std::ofstream(dir_ / "apprun-hooks" / "linuxdeploy-plugin-gtk.sh") << "#\n";
        }
    }
    ~Bundle() {
        std::error_code ec;
        // The overload with an error code reports failure without throwing, which matters in a
        // destructor.
        fs::remove_all(dir_, ec);
    }
    std::string dir() const { return dir_.string(); }
    // Replaces every "{B}" by the bundle folder.
    std::string sub(std::string s) const {
        // Each search starts again at the front, so the loop ends only if the folder's own path
        // does not contain the placeholder.
        for (std::size_t p; (p = s.find("{B}")) != std::string::npos;) s.replace(p, 3, dir());
        return s;
    }

  private:
    fs::path dir_;
};

using Env = std::map<std::string, std::string>;

// The returned function refers to `env` and hands out pointers into its strings, so the map must
// outlive it and stay unchanged while a pointer is in use.
EnvLookup lookup(const Env& env) {
    return [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
}

// What the child would get for `name`: nullopt when it would not have the variable.
std::optional<std::string> seen(const platform::proc::Command& c, const Env& program,
                                const std::string& name) {
    // Follows the same precedence as child_value: the command's setting first, then the program's
    // value. It does not ask whether the command's environment was cleared, so it suits commands
    // that inherit.
    auto s = c.env_setting(name);
    if (s.state == platform::proc::EnvSetting::State::Set) return s.value;
    if (s.state == platform::proc::EnvSetting::State::Removed) return std::nullopt;
    auto it = program.find(name);
    if (it == program.end()) return std::nullopt;
    return it->second;
}

TEST(AppimageEnv, RowsOfTheTable) {
    struct Case {
        const char* what;
        bool hook;
        const char* name;
        const char* value;                    // in the program's environment, "{B}" = the bundle
        std::optional<const char*> expected;  // what the child gets
    };
    // An empty optional means the child lacks the variable, which differs from having it with an
    // empty value.
    const std::optional<const char*> gone;
    // With a bundle at /tmp/.mount_x, "{B}3/lib" becomes "/tmp/.mount_x3/lib", whose second
    // component differs, so it stays. The hook rows differ in small ways on purpose: "/usr/share/"
    // is kept because scrub compares that entry as text, and only the first kept entry can be
    // dropped, so a later "/usr/share" stays.
    const Case cases[] = {
        {"markers go whatever they hold", false, "APPIMAGE", "/x/y.AppImage", gone},
        {"markers go", false, "ARGV0", "kestrova", gone},
        {"markers go", false, "OWD", "/home/u", gone},
        {"bundle entry and empty piece go", false, "PATH", "{B}/usr/bin:/usr/bin::/bin",
         "/usr/bin:/bin"},
        {"no bundle entry: exactly as it was", false, "PATH", "/usr/bin::/bin", "/usr/bin::/bin"},
        {"nothing left: removed", false, "LD_LIBRARY_PATH", "{B}/usr/lib", gone},
        {"a longer sibling name is outside", false, "LD_LIBRARY_PATH", "{B}3/lib:{B}/lib",
         "{B}3/lib"},
        {"repeated and trailing slashes", false, "GSETTINGS_SCHEMA_DIR", "/{B}//share/:/s", "/s"},
        {"relative entries never lie inside", false, "GST_PLUGIN_SYSTEM_PATH", "usr/lib:{B}/x",
         "usr/lib"},
        {"duplicates stay", false, "GST_PLUGIN_SYSTEM_PATH_1_0", "/a:{B}/g:/a", "/a:/a"},
        {"pointer outside stays", false, "GTK_PATH", "/usr/lib/gtk-3.0", "/usr/lib/gtk-3.0"},
        {"pointer inside is removed, not filtered", false, "GTK_PATH",
         "{B}/usr/lib/gtk-3.0:/usr/lib/gtk-3.0", gone},
        {"pointer", false, "GDK_PIXBUF_MODULE_FILE", "{B}/loaders.cache", gone},
        {"pointer", false, "GIO_EXTRA_MODULES", "{B}/gio", gone},
        {"pointer", false, "GTK_IM_MODULE_FILE", "{B}/im", gone},
        {"pointer", false, "GTK_DATA_PREFIX", "{B}", gone},
        {"pointer", false, "GTK_EXE_PREFIX", "/usr", "/usr"},
        {"theme stays without the hook", false, "GTK_THEME", "Adwaita:dark", "Adwaita:dark"},
        {"theme goes with the hook", true, "GTK_THEME", "Adwaita:dark", gone},
        {"hook: trailing slash is not /usr/share", true, "XDG_DATA_DIRS",
         "{B}/usr/share/:/usr/share/:/usr/local/share:/usr/share",
         "/usr/share/:/usr/local/share:/usr/share"},
        {"hook: the first kept /usr/share goes", true, "XDG_DATA_DIRS",
         "{B}/usr/share:/usr/share:/usr/local/share", "/usr/local/share"},
        {"no hook: /usr/share stays", false, "XDG_DATA_DIRS",
         "{B}/usr/share:/usr/share:/usr/local/share", "/usr/share:/usr/local/share"},
        {"hook, but the first piece is not the bundle's", true, "XDG_DATA_DIRS",
         "/opt/share:{B}/share:/usr/share", "/opt/share:/usr/share"},
        {"hook, empty first piece", true, "XDG_DATA_DIRS", ":{B}/share:/usr/share", "/usr/share"},
        {"hook, only bundle entries", true, "XDG_DATA_DIRS", "{B}/share", gone},
        {"hook, only /usr/share kept", true, "XDG_DATA_DIRS", "{B}/share:/usr/share", gone},
        {"not in the table", true, "PYTHONPATH", "{B}/py", "{B}/py"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.what) + " / " + k.name);
        // A fresh folder for each row, since the hook file must exist in some and be absent in
        // others.
        Bundle b(k.hook);
        Env program{{"APPDIR", b.dir()}, {k.name, b.sub(k.value)}};
        platform::proc::Command c("true");
        scrub(c, lookup(program));
        auto got = seen(c, program, k.name);
        if (k.expected) {
            // ASSERT stops the test before the empty optional would be dereferenced in the next
            // line.
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, b.sub(*k.expected));
        } else {
            EXPECT_FALSE(got) << *got;
        }
        // APPDIR is a marker itself, so it must be gone in every row, even where the tested
        // variable stays.
        EXPECT_FALSE(seen(c, program, "APPDIR"));
    }
}

TEST(AppimageEnv, NothingChangesWithoutAUsableBundleFolder) {
    // The hook exists and the three variables below would all change under a usable folder, so an
    // empty list of settings shows that scrub returned early. "/" and "//." have no path
    // components; taken as a bundle, they would contain every absolute path.
    Bundle b(true);
    for (std::optional<std::string> appdir :
         {std::optional<std::string>{}, std::optional<std::string>{"relative/dir"},
          std::optional<std::string>{"/"}, std::optional<std::string>{"//."}}) {
        SCOPED_TRACE(appdir.value_or("(unset)"));
        Env program{{"LD_LIBRARY_PATH", b.dir() + "/lib"}, {"GTK_THEME", "x"}, {"APPIMAGE", "/a"}};
        if (appdir) program["APPDIR"] = *appdir;
        platform::proc::Command c("true");
        scrub(c, lookup(program));
        EXPECT_TRUE(c.env_settings().empty());
    }
}

TEST(AppimageEnv, TheCommandsOwnSettingComesFirst) {
    Bundle b(false);
    Env program{{"APPDIR", b.dir()},
                {"PATH", "/usr/bin"},
                {"LD_LIBRARY_PATH", b.dir() + "/lib"},
                {"GTK_PATH", b.dir() + "/gtk"}};
    platform::proc::Command c("true");
    // The runner sets the child's PATH first: that value is the one filtered.
    c.env("PATH", b.dir() + "/usr/bin:/opt/bin");
    // An explicit removal must survive, although the program's own value points into the bundle.
    c.env_remove("LD_LIBRARY_PATH");
    // The program's GTK_PATH lies in the bundle but this one does not, so it must come through
    // unchanged.
    c.env("GTK_PATH", "/mine");
    scrub(c, lookup(program));
    EXPECT_EQ(c.env_setting("PATH").value, "/opt/bin");
    EXPECT_EQ(c.env_setting("LD_LIBRARY_PATH").state, platform::proc::EnvSetting::State::Removed);
    EXPECT_EQ(c.env_setting("GTK_PATH").value, "/mine");

    // A value that is not UTF-8 is left alone.
    Env odd{{"APPDIR", b.dir()}, {"LD_LIBRARY_PATH", b.dir() + "/\xff"}};
    platform::proc::Command d("true");
    scrub(d, lookup(odd));
    // Inherited means scrub recorded no change for this variable, although its text begins with
    // the bundle's path.
    EXPECT_EQ(d.env_setting("LD_LIBRARY_PATH").state, platform::proc::EnvSetting::State::Inherited);
}

TEST(AppimageEnv, ARealChildSeesTheScrubbedEnvironment) {
    Bundle b(true);
    // Copied into a string because the setenv calls below may invalidate what getenv returned.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("APPDIR", b.dir().c_str(), 1);
    ::setenv("GTK_THEME", "Adwaita", 1);
    ::setenv("LD_LIBRARY_PATH", (b.dir() + "/usr/lib").c_str(), 1);
    ::setenv("PATH", (b.dir() + "/usr/bin:" + old_path).c_str(), 1);
    platform::proc::Command c("sh");
    // The form ${NAME-none} prints "none" only for an unset variable; one that is set but empty
    // would print nothing.
    c.args({"-c", "echo \"${APPDIR-none} ${GTK_THEME-none} ${LD_LIBRARY_PATH-none} $PATH\""});
    c.set_stdout(platform::proc::Stdio::pipe());
    // Runs while PATH still starts with the bundle entry. The filtered value is stored in the
    // command, so restoring the program's PATH afterwards does not alter it.
    scrub(c);
    ::unsetenv("APPDIR");
    ::unsetenv("GTK_THEME");
    ::unsetenv("LD_LIBRARY_PATH");
    ::setenv("PATH", old_path.c_str(), 1);
    auto child = platform::proc::spawn(c);
    ASSERT_TRUE(child);
    std::string out;
    char buf[4096];
    // Reads to the end of the pipe before waiting, so the child cannot block on a full pipe. The
    // length is passed on because read adds no terminator.
    for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;)
        out.append(buf, n);
    ASSERT_TRUE(child->wait());
    // The empty pieces of the old PATH go too once a bundle entry was found.
    std::string kept;
    // Rebuilds the expected PATH by the splitting rule of entries: an old value of "/a::/b" gives
    // "/a:/b".
    for (std::size_t pos = 0; pos <= old_path.size();) {
        auto end = old_path.find(':', pos);
        if (end == std::string::npos) end = old_path.size();
        if (end > pos) kept += (kept.empty() ? "" : ":") + old_path.substr(pos, end - pos);
        pos = end + 1;
    }
    EXPECT_EQ(out, "none none none " + kept + "\n");
}

TEST(AppimageEnv, LiesInsideComparesWholeComponents) {
    EXPECT_TRUE(lies_inside("/tmp/.mount_ab12/usr/lib", "/tmp/.mount_ab12"));
    EXPECT_TRUE(lies_inside("/tmp/.mount_ab12", "/tmp/.mount_ab12/"));
    EXPECT_TRUE(lies_inside("//tmp//.mount_ab12/./lib/", "/tmp/.mount_ab12"));
    EXPECT_FALSE(lies_inside("/tmp/.mount_ab123/lib", "/tmp/.mount_ab12"));
    EXPECT_FALSE(lies_inside("tmp/.mount_ab12/lib", "/tmp/.mount_ab12"));
    // The parent has fewer components than the folder, so the length test rejects it before any
    // are compared.
    EXPECT_FALSE(lies_inside("/tmp", "/tmp/.mount_ab12"));
}

}  // namespace
}  // namespace kestrova::tools::shell
