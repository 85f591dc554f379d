/*
 * Runs the probe against small scripts written into a temporary folder, so that no real login
 * shell takes part, and checks the merge and the cache on real folders. A script gets the probe's
 * flags as `$1` and its command as `$2`, and decides itself whether to run that command. Events
 * takes over the one global log sink while it lives, and several tests change the process
 * environment, so these tests must not run side by side in one process.
 */
#include "agent_tools/libraries/shell/user_env.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the probe's events for one test.
struct Events {
    std::vector<LogEvent> seen;
    // The sink holds `this`, so the object must stay where it is while installed. The destructor
    // takes the sink out before `seen` is destroyed.
    Events() {
        set_log_sink([this](const LogEvent& e) { seen.push_back(e); });
    }
    ~Events() { set_log_sink(nullptr); }
};

// Without `executable` the file has no execute bit at all, so starting it fails whoever runs the
// test.
fs::path fake_shell(const fs::path& dir, const std::string& name, const std::string& body,
                    bool executable = true) {
    fs::path p = dir / name;
    testing::write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(
        p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
}

TEST(LoginPath, ProbeWithFakeShells) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "tools");
    const std::string tools = (dir.path() / "tools").string();
    struct Case {
        const char* what;
        std::string body;  // "$2" is the probe's script
        std::optional<std::string> expected;
        std::optional<std::string> event;
    };
    // In the first case the second echoed line lacks the = of kMarker and is passed over; eval
    // then runs the probe's printf with the extended PATH, which gives tools + ":" +
    // kProbeStartPath. Most other scripts ignore `$2` and print marker lines of their own. The
    // list with missing folders comes back with its empty entry too, because probe returns the
    // text as printed and leaves the clean-up to merge_path.
    const Case cases[] = {
        {"noise around the marker line",
         "echo 'Welcome!'\necho '__KESTROVA_PATH__ is set below'\nPATH=\"" + tools +
             ":$PATH\"\neval \"$2\"\necho bye\n",
         tools + ":" + std::string(kProbeStartPath), "recovered user PATH from login shell"},
        {"the later of two markers counts",
         "echo '__KESTROVA_PATH__=/usr/bin'\necho '__KESTROVA_PATH__=" + tools + "'\n", tools,
         "recovered user PATH from login shell"},
        {"the later marker counts even when empty",
         "echo '__KESTROVA_PATH__=" + tools + "'\necho '__KESTROVA_PATH__=   '\n", std::nullopt,
         std::nullopt},
        {"a carriage return before the line end",
         "printf '__KESTROVA_PATH__=" + tools + "\\r\\n'\n", tools,
         "recovered user PATH from login shell"},
        {"entries that do not exist stay when one does",
         "echo '__KESTROVA_PATH__=/nonexistent-a:" + tools + "::/nonexistent-b'\n",
         "/nonexistent-a:" + tools + "::/nonexistent-b", "recovered user PATH from login shell"},
        {"nothing usable", "echo '__KESTROVA_PATH__=/nonexistent-a:/nonexistent-b'\n", std::nullopt,
         "login-shell PATH probe returned no usable entries"},
        {"no marker at all", "echo hello\n", std::nullopt, std::nullopt},
        {"the shell hangs", "exec sleep 600\n", std::nullopt,
         "login-shell PATH probe timed out; inheriting PATH"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Made anew for each case, so the count of one below covers this case's events alone.
        Events events;
        ProbeSettings s;
        s.shell = fake_shell(dir.path(), "shell", k.body).string();
        // Short because the hanging shell runs into it; the default would hold the test for 20
        // seconds.
        s.timeout = 2000ms;
        EXPECT_EQ(probe(s), k.expected);
        if (k.event) {
            ASSERT_EQ(events.seen.size(), 1u);
            EXPECT_EQ(events.seen[0].message, *k.event);
            EXPECT_EQ(events.seen[0].shell, *s.shell);
        } else {
            // A shell that gives no marker line, or an empty value after it, fails without an
            // event.
            EXPECT_TRUE(events.seen.empty());
        }
    }
}

TEST(LoginPath, ProbeStartsNothingItCannotUse) {
    testing::TempDir dir;
    Events events;
    // The unset, empty, blank and non-UTF-8 values are turned down before anything is started. The
    // file without an execute bit and the missing one pass those checks and fail at the start
    // itself, which is not logged either.
    for (std::optional<std::string> shell :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"  \t"},
          std::optional<std::string>{fake_shell(dir.path(), "noexec", "echo x\n", false).string()},
          std::optional<std::string>{(dir.path() / "missing").string()},
          std::optional<std::string>{"\xff"}}) {
        ProbeSettings s;
        s.shell = shell;
        EXPECT_EQ(probe(s), std::nullopt);
    }
    EXPECT_TRUE(events.seen.empty());
}

TEST(LoginPath, ProbeRunsALoginShellInHomeOnTheStartPath) {
    testing::TempDir dir;
    ::setenv("KESTROVA_LOCAL_TOKEN", "secret", 1);
    // The shell reports what it was given as its PATH entries' tail: args, folder, token.
    auto shell = fake_shell(
        dir.path(), "shell",
        "[ \"$1\" = -lic ] || exit 1\n"
        "printf '%s\\n' \"__KESTROVA_PATH__=$PATH:$(pwd):${KESTROVA_LOCAL_TOKEN-none}\"\n");
    ProbeSettings s;
    s.shell = shell.string();
    s.home = dir.path().string();
    auto got = probe(s);
    ::unsetenv("KESTROVA_LOCAL_TOKEN");
    // `none` shows that the variable set above did not reach the shell, since `${...-none}` gives
    // it for an unset variable but not for an empty one. The value counts as usable because the
    // start path holds folders that exist.
    EXPECT_EQ(got, std::string(kProbeStartPath) + ":" + dir.path().string() + ":none");
    // Checks only the fallback to "/" as the working folder; the token is already unset by now.
    s.home = (dir.path() / "not-a-folder").string();
    EXPECT_EQ(probe(s), std::string(kProbeStartPath) + ":/:none");
}

TEST(LoginPath, MergePath) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "a");
    std::string a = (dir.path() / "a").string();
    // `/b` is a repeat and `a/` is the same path as `a`, so the second list adds `/c` alone.
    // Neither `/b` nor `/c` has to exist, because `a` does.
    EXPECT_EQ(merge_path(a + ":/b", "/b:/c:" + a + "/"), a + ":/b:/c");
    EXPECT_EQ(merge_path("/nonexistent", "/usr/bin"), std::nullopt);
    EXPECT_EQ(merge_path("/usr/bin::/usr/bin", ""), "/usr/bin");
    EXPECT_EQ(merge_path("/usr//bin", "/usr/bin/:/bin"), "/usr//bin:/bin");
    // An empty first list has no existing folder, so the second list is not returned on its own.
    EXPECT_EQ(merge_path("", "/usr/bin"), std::nullopt);
}

TEST(LoginPath, OneProbePerProcessForConcurrentCallers) {
    // login_path() and child_path() are computed once per process: this test owns them.
    testing::TempDir dir;
    fs::create_directories(dir.path() / "tools");
    std::string count = (dir.path() / "count").string();
    // Each run adds one line to the count file. The sleep keeps the first probe going long enough
    // for the other threads to arrive and wait for it.
    auto shell = fake_shell(dir.path(), "shell",
                            "echo run >> '" + count + "'\nsleep 0.2\necho '__KESTROVA_PATH__=" +
                                (dir.path() / "tools").string() + ":/usr/bin'\n");
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    std::vector<std::thread> threads;
    std::atomic<int> same{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (login_path() == (dir.path() / "tools").string() + ":/usr/bin") ++same;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(same.load(), 8);
    EXPECT_EQ(testing::read_all(count), "run\n");
    // The shell gave tools:/usr/bin and the process has /usr/bin:/bin, so the second /usr/bin is
    // dropped and /bin is added at the end.
    EXPECT_EQ(child_path(), (dir.path() / "tools").string() + ":/usr/bin:/bin");
    // Fixed from now on.
    ::setenv("PATH", "/other", 1);
    EXPECT_EQ(child_path(), (dir.path() / "tools").string() + ":/usr/bin:/bin");
}

TEST(LoginPathCache, WhereItLivesAndHowItIsWritten) {
    testing::TempDir dir;
    std::optional<testing::ScopedHome> home(std::in_place, dir.path().string());
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    // A relative XDG_CACHE_HOME counts as unset, so the path is built from HOME.
    EXPECT_EQ(cache_file(), dir.path() / ".cache" / "kestrova" / "login-path");
    ::setenv("XDG_CACHE_HOME", (dir.path() / "xdg").c_str(), 1);
    auto file = cache_file();
    EXPECT_EQ(file, dir.path() / "xdg" / "kestrova" / "login-path");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(cache_file(), std::nullopt);
    home.reset();

    // Fatal on failure, because the lines below dereference `file`.
    ASSERT_TRUE(file);
    EXPECT_EQ(read_cache(*file), std::nullopt);
    EXPECT_EQ(write_cache(*file, "/opt/tool/bin:/usr/bin"), 0);
    EXPECT_EQ(testing::read_all(*file), "/opt/tool/bin:/usr/bin");
    EXPECT_EQ(read_cache(*file), "/opt/tool/bin:/usr/bin");
    // Rewritten whole; no temporary file is left beside it.
    EXPECT_EQ(write_cache(*file, "/x"), 0);
    EXPECT_EQ(read_cache(*file), "/x");
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file->parent_path())) ++n;
    // The one entry is the cache itself. A leftover temporary file would be counted despite its
    // leading dot, since directory_iterator does not skip such names.
    EXPECT_EQ(n, 1u);
    // Trimmed on reading; text that is not UTF-8 counts as no cache.
    testing::write_file(*file, "  /opt/bin:/usr/bin\n");
    EXPECT_EQ(read_cache(*file), "/opt/bin:/usr/bin");
    testing::write_file(*file, "/opt/\xff");
    EXPECT_EQ(read_cache(*file), std::nullopt);
    // A folder that cannot be made: the errno comes back and nothing is written.
    testing::write_file(dir.path() / "plain", "x");
    // `plain` is a file, so no folder can be made beneath it; write_cache notices this only when
    // mkostemp fails.
    EXPECT_NE(write_cache(dir.path() / "plain" / "kestrova" / "login-path", "/x"), 0);
}

}  // namespace
}  // namespace kestrova::tools::shell
