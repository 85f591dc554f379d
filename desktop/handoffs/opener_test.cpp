/*
 * Checks the launcher order, the argument rewriting, the WSL test, the name of a copy and the
 * private copy on disk, without opening anything for real. The pure functions run through tables
 * of cases. Starting is checked with FakeLaunchers, whose scripts take over PATH and leave a
 * record that the test waits for, since launchers run in the background. File tests that name
 * their own folder also pass their own opener; the last one goes the whole way through TMPDIR and
 * a fake xdg-open. Environment and current folder belong to the process, so these tests must not
 * run side by side in one process.
 */
#include "desktop/handoffs/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/env.h"
#include "testing/scratch_dir.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;
using namespace std::chrono_literals;

// A folder of fake launchers on PATH: each records its argument vector (one argument per line,
// the program's name first) and the variables the scrub must remove, then exits. None of them
// opens anything.
class FakeLaunchers {
  public:
    // Only the named scripts exist, so a launcher left out of the list fails to start just as one
    // that is not installed. That is how a test picks which candidate wins.
    explicit FakeLaunchers(std::initializer_list<const char*> names) {
        fs::create_directories(bin());
        fs::create_directories(records());
        for (const char* name : names) {
            const fs::path script = bin() / name;
            // The script writes its record to a .tmp file and renames it at the end, so a record
            // that exists is complete and wait_for cannot read half of one. The path /bin/mv is
            // absolute because PATH will no longer lead to it.
            testing::write_file(script,
                                "#!/bin/sh\n"
                                "out=\"" +
                                    records().string() + "/" + name +
                                    "\"\n"
                                    "{ printf '%s\\n' \"${0##*/}\"; for a in \"$@\"; do "
                                    "printf '%s\\n' \"$a\"; done; printf 'LD_LIBRARY_PATH=%s\\n' "
                                    "\"$LD_LIBRARY_PATH\"; } > \"$out.tmp\"\n"
                                    "/bin/mv \"$out.tmp\" \"$out\"\n");
            fs::permissions(script, fs::perms::owner_all);
        }
        // PATH holds nothing but the fake folder, which keeps launchers installed on the machine
        // out of the tests.
        platform::os::set("PATH", bin().string());
        // Cleared so that the recorded line is "LD_LIBRARY_PATH=" in tests that do not set the
        // variable themselves.
        platform::os::unset("LD_LIBRARY_PATH");
    }
    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path records() const { return dir_.path() / "records"; }

    // The recorded lines of `name`, once it has run (waits for the background start).
    std::vector<std::string> wait_for(const std::string& name) const {
        const fs::path f = records() / name;
        // Polls every 10 ms for at most 1000 rounds, about ten seconds, so a launcher that did not
        // run ends in a failed comparison or read instead of a hang.
        for (int i = 0; i < 1000 && !fs::exists(f); ++i) std::this_thread::sleep_for(10ms);
        std::vector<std::string> lines;
        std::istringstream in(testing::read_file(f));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool ran(const std::string& name) const { return fs::exists(records() / name); }

  private:
    Scratch dir_;
};

// The space in the URL shows that the target stays one argument without quoting. Under WSL only
// wslview gets the path relative to the current folder; the launchers after it keep the absolute
// one.
TEST(Launchers, ListInOrderWithWslviewOnlyUnderWsl) {
    const std::vector<Launcher> plain = {
        {"xdg-open", {"https://example.org/a b"}},
        {"gio", {"open", "https://example.org/a b"}},
        {"gnome-open", {"https://example.org/a b"}},
        {"kde-open", {"https://example.org/a b"}},
    };
    EXPECT_EQ(launchers("https://example.org/a b", false, fs::path("/home/u")), plain);
    auto wsl = launchers("/home/u/a.txt", true, fs::path("/home/u"));
    ASSERT_EQ(wsl.size(), 5u);
    EXPECT_EQ(wsl[0], (Launcher{"wslview", {"a.txt"}}));
    EXPECT_EQ(wsl[1], (Launcher{"xdg-open", {"/home/u/a.txt"}}));
    EXPECT_EQ(wsl[2], (Launcher{"gio", {"open", "/home/u/a.txt"}}));
}

TEST(Launchers, WslviewArgument) {
    struct Case {
        const char* target;
        // Empty stands for a current folder that could not be read.
        std::optional<fs::path> cwd;
        const char* want;
    };
    const Case cases[] = {
        {"/home/u/a.txt", fs::path("/home/u"), "a.txt"},
        {"/home/u/docs/a.txt", fs::path("/home/u"), "docs/a.txt"},
        {"/etc/hosts", fs::path("/home/u"), "../../etc/hosts"},
        {"/home/u/a.txt", std::nullopt, "/home/u/a.txt"},
        {"https://example.org/", fs::path("/home/u"), "https://example.org/"},
        {"notes.txt", fs::path("/home/u"), "notes.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(wslview_argument(c.target, c.cwd), c.want) << c.target;
}

// The target is the last argument for each launcher, after "open" in the case of gio, so back()
// finds it in all five. The first loop also covers wslview, whose argument is built along a
// separate path.
TEST(Launchers, TargetStartingWithDashIsNeverAnOption) {
    for (const auto& l : launchers("--help", true, fs::path("/home/u"))) {
        for (const auto& a : l.args) EXPECT_NE(a.front(), '-') << l.program << " " << a;
        EXPECT_EQ(l.args.back(), "./--help");
    }
    EXPECT_EQ(as_operand("-x"), "./-x");
    EXPECT_EQ(as_operand("x-"), "x-");
    // An empty target has no first character to test and must come back unchanged.
    EXPECT_EQ(as_operand(""), "");
}

TEST(Wsl, ReadsTheKernelDescriptionAndContainerMarkers) {
    struct Case {
        const char* name;
        // An empty optional means that the file is not created, which is different from a file
        // with empty text, although is_wsl treats both alike.
        std::optional<std::string> osrelease, version, cgroup;
        bool dockerenv;
        bool want;
    };
    const Case cases[] = {
        {"wsl2", "5.15.90.1-microsoft-standard-WSL2\n", std::nullopt, "0::/\n", false, true},
        {"wsl1 upper case", "4.4.0-19041-Microsoft\n", std::nullopt, std::nullopt, false, true},
        {"version only", std::nullopt, "Linux version 5.10 (Microsoft@Microsoft.com)", "", false,
         true},
        {"osrelease wins", "6.1.0-13-amd64\n", "Linux version (microsoft)", "", false, false},
        {"plain linux", "6.1.0-13-amd64\n", "Linux version 6.1.0", "0::/init.scope\n", false,
         false},
        {"docker marker", "5.15.90.1-microsoft-standard-WSL2\n", std::nullopt, "", true, false},
        {"docker cgroup", "5.15.90.1-microsoft-standard-WSL2\n", std::nullopt,
         "12:pids:/docker/abc\n", false, false},
        {"nothing readable", std::nullopt, std::nullopt, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a file written for one case cannot answer for the
        // next.
        Scratch dir;
        ProcPaths p{dir.path() / "osrelease", dir.path() / "version", dir.path() / ".dockerenv",
                    dir.path() / "cgroup"};
        if (c.osrelease) testing::write_file(p.osrelease, *c.osrelease);
        if (c.version) testing::write_file(p.version, *c.version);
        if (c.cgroup) testing::write_file(p.cgroup, *c.cgroup);
        if (c.dockerenv) testing::write_file(p.dockerenv, "");
        EXPECT_EQ(is_wsl(p), c.want) << c.name;
    }
}

// The library path points inside the folder named by APPDIR, as it would when running from an
// AppImage, and the launcher must see it empty. The URL with a space has to arrive as one line of
// the record.
TEST(OpenExternal, FirstLauncherThatStartsWinsWithScrubbedEnvironment) {
    FakeLaunchers fakes({"xdg-open", "gio", "kde-open"});
    Scratch bundle;
    platform::os::set("APPDIR", bundle.path().string());
    platform::os::set("LD_LIBRARY_PATH", (bundle.path() / "usr/lib").string());
    ASSERT_TRUE(open_external("https://example.org/?q=a b", false));
    EXPECT_EQ(
        fakes.wait_for("xdg-open"),
        (std::vector<std::string>{"xdg-open", "https://example.org/?q=a b", "LD_LIBRARY_PATH="}));
    // Absence cannot be waited for, so this gives a gio started by mistake 100 ms to leave its
    // record.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fakes.ran("gio"));
}

// No xdg-open script exists, so its start fails and the search moves on to gio; kde-open is
// present but comes later in the list.
TEST(OpenExternal, WithoutXdgOpenGioOpens) {
    FakeLaunchers fakes({"gio", "kde-open"});
    ASSERT_TRUE(open_external("/data/report.pdf", false));
    EXPECT_EQ(fakes.wait_for("gio"),
              (std::vector<std::string>{"gio", "open", "/data/report.pdf", "LD_LIBRARY_PATH="}));
}

TEST(OpenExternal, UnderWslWslviewGetsTheRelativePath) {
    FakeLaunchers fakes({"wslview", "xdg-open"});
    Scratch home;
    const fs::path before = fs::current_path();
    // open_external reads the current folder itself, so the test has to change the real one to get
    // a relative path.
    fs::current_path(home.path());
    auto opened = open_external((home.path() / "a.txt").string(), true);
    // Restored before the assertion, because a failing ASSERT returns from the test at once and
    // would leave later tests in the scratch folder.
    fs::current_path(before);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(fakes.wait_for("wslview"),
              (std::vector<std::string>{"wslview", "a.txt", "LD_LIBRARY_PATH="}));
}

// A fake launcher does not interpret options, so the record shows the exact text that a real one
// would have to parse.
TEST(OpenExternal, DashTargetReachesTheLauncherAsAPath) {
    FakeLaunchers fakes({"xdg-open"});
    ASSERT_TRUE(open_external("--version", false));
    EXPECT_EQ(fakes.wait_for("xdg-open"),
              (std::vector<std::string>{"xdg-open", "./--version", "LD_LIBRARY_PATH="}));
}

TEST(OpenExternal, NoLauncherGivesTheLastStartError) {
    // With no scripts at all each start fails, and the message names kde-open because it is the
    // last candidate.
    FakeLaunchers none({});
    auto opened = open_external("https://example.org/", false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "cannot run kde-open: No such file or directory (os error 2)");
    // The length is given because a string built from the literal alone would end at the NUL: nine
    // characters, the NUL and the "b" make 11.
    auto nul = open_external(std::string("https://a\0b", 11), false);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "the URL to open holds a NUL byte");
}

TEST(CopyName, KeepsOnlyTheLastPart) {
    struct Case {
        std::string name, want;
    };
    // Covers both separators, names that leave nothing after the last separator, white space
    // including the no-break space, and NULs. The two entries with a length need it to carry the
    // NUL; ".hidden" shows that a leading dot alone is kept.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"a\\b\\c.txt", "c.txt"},
        {"dir/", "file"},
        {"dir\\", "file"},
        {"..", "file"},
        {".", "file"},
        {"", "file"},
        {"  spaced name.txt \t", "spaced name.txt"},
        {"x/ \u00a0", "file"},
        {std::string("ev\0il.txt", 9), "evil.txt"},
        {std::string("a/\0", 3), "file"},
        {".hidden", ".hidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(copy_name(c.name), c.want) << c.name;
}

// Stands in for open_external: it notes the target and reports success, so a test can compare what
// would have been opened with the returned path.
[[nodiscard]] std::expected<void, std::string> record_open(std::vector<std::string>& opened,
                                                           std::string_view target) {
    opened.emplace_back(target);
    return {};
}

TEST(OpenFileBytes, WritesAPrivateCopyInItsOwnFolderThenOpensIt) {
    Scratch tmp;
    std::vector<std::string> opened;
    const auto open = [&](std::string_view t) { return record_open(opened, t); };
    const std::string b64 = platform::base64::encode("secret bytes");
    // The name tries to climb out of the folder; only "passwd" may survive of it, as the parent
    // checks below confirm.
    auto first = open_file_bytes("../../etc/passwd", b64, tmp.path(), open);
    auto second = open_file_bytes("../../etc/passwd", b64, tmp.path(), open);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, *second);  // same name, same millisecond or not: two subfolders
    EXPECT_EQ(opened, (std::vector<std::string>{*first, *second}));
    for (const std::string& p : {*first, *second}) {
        const fs::path path(p);
        EXPECT_EQ(path.filename(), "passwd");
        EXPECT_EQ(path.parent_path().parent_path(), tmp.path() / "kestrova-open");
        EXPECT_EQ(testing::read_file(path), "secret bytes");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Only the permission bits are compared, because st_mode also holds the file type.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    struct stat root {};
    ASSERT_EQ(::stat((tmp.path() / "kestrova-open").c_str(), &root), 0);
    EXPECT_EQ(root.st_mode & 0777, 0700u);
}

TEST(OpenFileBytes, RefusesBadBase64AndForeignFolders) {
    Scratch tmp;
    std::vector<std::string> opened;
    const auto open = [&](std::string_view t) { return record_open(opened, t); };
    auto bad = open_file_bytes("a.txt", "not base64!", tmp.path(), open);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("not base64: ", 0), 0u) << bad.error();
    EXPECT_FALSE(fs::exists(tmp.path() / "kestrova-open"));  // nothing written

    // A link planted where the private folder goes is not followed.
    Scratch elsewhere;
    fs::create_directory_symlink(elsewhere.path(), tmp.path() / "kestrova-open");
    auto linked = open_file_bytes("a.txt", "YQ==", tmp.path(), open);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(),
              "cannot make " + (tmp.path() / "kestrova-open").string() + ": it is not a folder");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(opened.empty());

    // An existing folder of ours with loose permissions is tightened and used.
    fs::remove(tmp.path() / "kestrova-open");
    fs::create_directory(tmp.path() / "kestrova-open");
    // Open to everyone before the call, so the owner-only result below can only come from the
    // call.
    fs::permissions(tmp.path() / "kestrova-open", fs::perms::all);
    ASSERT_TRUE(open_file_bytes("a.txt", "YQ==", tmp.path(), open));
    EXPECT_EQ(fs::status(tmp.path() / "kestrova-open").permissions() & fs::perms::all,
              fs::perms::owner_all);

    // A failing opener's text is the command's text.
    auto refused = open_file_bytes("a.txt", "YQ==", tmp.path(), [](std::string_view) {
        return std::expected<void, std::string>(std::unexpected("cannot run kde-open: gone"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot run kde-open: gone");
}

// Uses the overload without folder and opener, so the temporary folder comes from TMPDIR and the
// launch from PATH. The recorded argument must equal the returned path, and the copy must still be
// there after the launcher ran.
TEST(OpenFileBytes, OpensThroughTheLaunchers) {
    FakeLaunchers fakes({"xdg-open"});
    Scratch tmp;
    platform::os::set("TMPDIR", tmp.path().string());
    auto path = open_file_bytes("notes.txt", "aGk=");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(fakes.wait_for("xdg-open"),
              (std::vector<std::string>{"xdg-open", *path, "LD_LIBRARY_PATH="}));
    EXPECT_EQ(testing::read_file(*path), "hi");
}

}  // namespace
}  // namespace kestrova::desktop
