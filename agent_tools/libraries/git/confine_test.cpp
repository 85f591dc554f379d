// git run directly under the rule set git_read gives its children, without any of git_read's
// own checks: what the kernel alone holds. Each door is first shown open (the same git run
// unconfined does what the attack wants), then shut by the rule set.

#include "agent_tools/libraries/git/confine.h"

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/libraries/shell/runner.h"
#include "platform/landlock.h"
#include "platform/proc.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::git {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class GitConfinementTest : public ::testing::Test {
  protected:
    testing::TempDir base, outside;
    fs::path ws = base.path() / "ws";
    fs::path markers = base.path() / "markers";
    std::optional<GitInstall> git;

    void SetUp() override {
        if (platform::landlock::abi_version() == 0)
            GTEST_SKIP() << "this kernel offers no Landlock: the confinement of git cannot be "
                            "tested here";
        ::unsetenv("SHELL");
        git = find_git(std::nullopt);
        ASSERT_TRUE(git) << "no git on the PATH";
        fs::create_directories(markers);
        fs::create_directories(ws);
        testing::git(ws, "init -q -b main");
        testing::write_file(ws / "a.txt", "one\n");
        testing::git(ws, "add a.txt");
        testing::git(ws, "commit -q -m inside-commit");
        testing::write_file(ws / "a.txt", "two\n");
        testing::write_file(outside.path() / "secret.txt", "OUTSIDE-SECRET line\n");
        testing::git(outside.path(), "init -q");
        testing::git(outside.path(), "add secret.txt");
        testing::git(outside.path(), "commit -q -m OUTSIDE-COMMIT");
    }

    // git in the workspace with `args`, confined to the rule set made for `install` (or not at
    // all); no GIT_* variable of ours, no system config.
    shell::CommandOutput run(const Args& args, bool confined, const GitInstall* install = nullptr,
                             const std::vector<fs::path>* config_files = nullptr) {
        if (!install) install = &*git;
        platform::proc::UniqueFd root(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::optional<platform::landlock::Ruleset> rules;
        shell::ChildSetup setup;
        if (confined) {
            auto made = child_rules(root.get(), -1, install,
                                    config_files ? *config_files : user_config_files(*install));
            EXPECT_TRUE(made && *made) << (made ? "no rule set" : made.error());
            if (made && *made) rules = std::move(**made);
            if (rules) setup.landlock_ruleset = rules->fd();
        }
        setup.env_set = {{"GIT_CONFIG_NOSYSTEM", "1"}};
        auto out = shell::run_inner(install->program.string(), Args(args), ws,
                                    std::chrono::seconds(30), 1 << 20, std::nullopt, setup);
        EXPECT_TRUE(out) << out.error().to_string();
        return out ? *out : shell::CommandOutput{};
    }
    fs::path program(const std::string& name) const {
        const fs::path p = base.path() / name;
        testing::write_file(p, "#!/bin/sh\ntouch " + testing::quote(markers / name) + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    bool marked(const std::string& name) const { return fs::exists(markers / name); }
};

TEST_F(GitConfinementTest, GitReadsTheWorkspace) {
    auto log = run({"log", "--format=%s"}, true);
    EXPECT_EQ(log.exit_code, 0) << log.stderr_text;
    EXPECT_EQ(log.stdout_text, "inside-commit\n");
    auto status = run({"--no-optional-locks", "status", "--short"}, true);
    EXPECT_EQ(status.exit_code, 0) << status.stderr_text;
    EXPECT_EQ(status.stdout_text, " M a.txt\n");
}

// Programs a repository or an option names: the manual viewer behind --help, grep's pager, a
// pager and an external diff from the config. None may start.
TEST_F(GitConfinementTest, NoProgramStarts) {
    struct Door {
        std::string name;
        Args args;  // "{}" stands for the program
    };
    const std::vector<Door> doors = {
        {"man-viewer", {"-c", "man.viewer=evil", "-c", "man.evil.cmd={}", "status", "--help"}},
        {"grep-pager", {"grep", "-iO{}", "two"}},
        {"diff-external", {"-c", "diff.external={}", "diff", "--ext-diff"}},
    };
    for (const auto& d : doors) {
        SCOPED_TRACE(d.name);
        const std::string prog = program(d.name).string();
        Args args;
        for (std::string a : d.args) {
            if (auto at = a.find("{}"); at != std::string::npos) a.replace(at, 2, prog);
            args.push_back(a);
        }
        run(args, false);
        ASSERT_TRUE(marked(d.name)) << "the door is not open without the rule set";
        fs::remove(markers / d.name);
        run(args, true);
        EXPECT_FALSE(marked(d.name));
    }
}

// Files and repositories outside: a second diff path there, blame's ignore list, another
// repository's git folder.
TEST_F(GitConfinementTest, NothingOutsideIsRead) {
    const std::string secret = (outside.path() / "secret.txt").string();
    const std::vector<Args> doors = {
        {"diff", secret, "a.txt"},
        {"blame", "--ignore-revs-file", secret, "a.txt"},
        {"-c", "blame.ignoreRevsFile=" + secret, "blame", "a.txt"},
        {"--git-dir=" + (outside.path() / ".git").string(), "log", "--format=%s"},
    };
    for (const auto& args : doors) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        auto open = run(args, false);
        ASSERT_NE((open.stdout_text + open.stderr_text).find("OUTSIDE-"), std::string::npos)
            << "the door is not open without the rule set";
        auto shut = run(args, true);
        EXPECT_EQ((shut.stdout_text + shut.stderr_text).find("OUTSIDE-"), std::string::npos)
            << shut.stdout_text << shut.stderr_text;
        EXPECT_NE(shut.exit_code, 0);
    }
}

// A dynamically linked git starts only when the loader it names may be executed too.
TEST_F(GitConfinementTest, TheLoaderMustBeExecutable) {
    if (!git->loader) GTEST_SKIP() << "git is linked statically: it needs no loader";
    GitInstall without = *git;
    without.loader.reset();
    platform::proc::UniqueFd root(::open(ws.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto rules = child_rules(root.get(), -1, &without, {});
    ASSERT_TRUE(rules && *rules);
    shell::ChildSetup setup;
    setup.landlock_ruleset = (*rules)->fd();
    auto out = shell::run_inner(without.program.string(), {"--version"}, ws,
                                std::chrono::seconds(30), 4096, std::nullopt, setup);
    EXPECT_FALSE(out && out->exit_code == 0);
    auto with = run({"--version"}, true);
    EXPECT_EQ(with.exit_code, 0) << with.stderr_text;
}

// git dies when the user's own config exists but cannot be opened: it is granted, with what it
// includes (whatever the condition) and the ignore file it names.
TEST_F(GitConfinementTest, TheUsersOwnConfigIsRead) {
    testing::ScratchHome home("kestrova-git-home");
    home.unset("XDG_CONFIG_HOME");
    testing::write_file(home / ".gitconfig", "[includeIf \"gitdir:" + ws.string() +
                                                 "/\"]\n\tpath = work.cfg\n"
                                                 "[core]\n\texcludesFile = ~/global-ignore\n");
    testing::write_file(home / "work.cfg", "[core]\n\tabbrev = 12\n");
    testing::write_file(home / "global-ignore", "*.log\n");
    testing::write_file(ws / "x.log", "noise\n");

    const std::vector<fs::path> none;
    auto without = run({"rev-parse", "--short", "HEAD"}, true, nullptr, &none);
    EXPECT_NE(without.exit_code, 0);
    EXPECT_NE(without.stderr_text.find("unable to access"), std::string::npos)
        << without.stderr_text;

    auto files = user_config_files(*git);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{home / ".gitconfig", home / "global-ignore",
                                            home / "work.cfg"}));
    auto short_id = run({"rev-parse", "--short", "HEAD"}, true);
    EXPECT_EQ(short_id.exit_code, 0) << short_id.stderr_text;
    EXPECT_EQ(short_id.stdout_text.size(), 13U) << short_id.stdout_text;
    auto status = run({"--no-optional-locks", "status", "--short"}, true);
    EXPECT_EQ(status.stdout_text, " M a.txt\n") << status.stderr_text;
}

// The listing of the user's own files runs git once per config file; it is kept while the files
// it looked at hold, so a call with nothing changed runs no git for it, and the next call sees any
// change: a new ~/.gitconfig, a rewritten include, a file an include names appearing, a new XDG
// config. The git on the PATH is a wrapper that logs every run.
TEST(GitUserConfig, ListedAgainOnlyWhenAFileChanged) {
    testing::TempDir bin;
    testing::ScratchHome home("kestrova-git-user-config");
    home.unset("XDG_CONFIG_HOME");
    const fs::path log = bin.path() / "runs.log";
    testing::logging_git(bin.path(), log);
    const auto git = find_git(bin.path().string());
    ASSERT_TRUE(git);
    ASSERT_EQ(git->program, bin.path() / "git");
    auto listings = [&] { return testing::lines_starting(log, "config --file"); };
    auto files = [&] {
        auto found = user_config_files(*git);
        std::sort(found.begin(), found.end());
        return found;
    };
    using Paths = std::vector<fs::path>;

    EXPECT_EQ(files(), Paths{});
    EXPECT_EQ(listings(), 0U);

    testing::write_file(home / ".gitconfig", "[include]\n\tpath = a.cfg\n");
    testing::write_file(home / "a.cfg", "[include]\n\tpath = b.cfg\n");
    EXPECT_EQ(files(), (Paths{home / ".gitconfig", home / "a.cfg"}));
    EXPECT_EQ(listings(), 2U);
    EXPECT_EQ(files(), (Paths{home / ".gitconfig", home / "a.cfg"}));
    EXPECT_EQ(listings(), 2U) << "nothing changed, yet git was asked again";

    // A file that an include names and that was missing appears.
    testing::write_file(home / "b.cfg", "[core]\n\tabbrev = 12\n");
    EXPECT_EQ(files(), (Paths{home / ".gitconfig", home / "a.cfg", home / "b.cfg"}));
    EXPECT_EQ(listings(), 5U);

    // An include rewritten in place, to the same size: it now names another file.
    testing::write_file(home / "c.cfg", "[core]\n\tabbrev = 9\n");
    testing::write_file(home / "a.cfg", "[include]\n\tpath = c.cfg\n");
    EXPECT_EQ(files(), (Paths{home / ".gitconfig", home / "a.cfg", home / "c.cfg"}));
    EXPECT_EQ(listings(), 8U);
    EXPECT_EQ(files(), (Paths{home / ".gitconfig", home / "a.cfg", home / "c.cfg"}));
    EXPECT_EQ(listings(), 8U);

    // A config of the XDG folder appears, and the ignore file it names.
    testing::write_file(home / ".config/git/config", "[core]\n\texcludesFile = ~/ignore\n");
    testing::write_file(home / "ignore", "*.log\n");
    EXPECT_EQ(files(), (Paths{home / ".config/git/config", home / ".gitconfig", home / "a.cfg",
                              home / "c.cfg", home / "ignore"}));
    EXPECT_EQ(listings(), 12U);

    // The ignore file goes: it is no longer granted.
    fs::remove(home / "ignore");
    EXPECT_EQ(files(), (Paths{home / ".config/git/config", home / ".gitconfig", home / "a.cfg",
                              home / "c.cfg"}));
}

// A listing whose git was killed says nothing of the files: it is not kept, and the next call
// lists them again.
TEST(GitUserConfig, AListingWhoseGitDiedIsNotKept) {
    testing::TempDir bin;
    testing::ScratchHome home("kestrova-git-user-config");
    home.unset("XDG_CONFIG_HOME");
    const fs::path log = bin.path() / "runs.log";
    const fs::path died = bin.path() / "died";
    // The first listing of a config file ends by a signal.
    testing::logging_git(bin.path(), log,
                         "case \"$1\" in config) [ -e " + testing::quote(died) + " ] || { : > " +
                             testing::quote(died) + "; kill -9 $$; } ;; esac");
    const auto git = find_git(bin.path().string());
    ASSERT_TRUE(git);
    testing::write_file(home / ".gitconfig", "[include]\n\tpath = a.cfg\n");
    testing::write_file(home / "a.cfg", "[core]\n\tabbrev = 12\n");
    auto listings = [&] { return testing::lines_starting(log, "config --file"); };

    EXPECT_EQ(user_config_files(*git), std::vector<fs::path>{home / ".gitconfig"});
    EXPECT_EQ(listings(), 1U);
    auto files = user_config_files(*git);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<fs::path>{home / ".gitconfig", home / "a.cfg"}));
    EXPECT_EQ(listings(), 3U);
    EXPECT_EQ(user_config_files(*git).size(), 2U);
    EXPECT_EQ(listings(), 3U);
}

}  // namespace
}  // namespace kestrova::tools::git
