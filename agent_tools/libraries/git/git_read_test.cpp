/*
 * Tests how git verbs and arguments become a command line, and what the tool then returns from
 * real repositories built in temporary folders. The policy tests compare build_argv with fixed
 * tables and start no git; the fixtures layer on one another, a small repository first, then one
 * full of planted programs, then one tried with kernel confinement on and off. Planted programs
 * betray a run by creating a marker file, and text outside the project carries a searchable word,
 * so a leak shows as a file or a string. Fixture order matters: git commands that build a
 * repository come before the config or hooks that would make them run something.
 */
#include "agent_tools/libraries/git/git_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/git/policy.h"
#include "agent_tools/libraries/git/repository.h"
#include "platform/landlock.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::git {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Global options, which git accepts only in front of the verb. Keeping them in one place lets the
// tables below list just what follows, from the verb on.
const Args kPrefix = {"--no-pager", "--no-optional-locks", "-c", "color.ui=never",
                      "-c",         "core.quotepath=off"};

// Takes the tail by value and appends it to a copy of kPrefix, so {"status", "-h"} becomes the six
// prefix words followed by status and -h.
Args with_prefix(Args rest) {
    Args out = kPrefix;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Compares whole argument lists, so the place of an added option counts as well as its presence. A
// caller's own --no-ext-diff is kept beside the added one rather than merged, as the show case
// expects.
TEST(GitPolicy, AcceptedArgumentLists) {
    struct Case {
        const char* verb;
        Args args;
        Args expected;  // after the prefix
    };
    // The added options depend on the verb: log gets both --no-ext-diff and --no-textconv, blame
    // and grep just the second, status none. tag gets --list, which turns a bare name into a
    // pattern; branch gets it too, except when --show-current is the sole argument. With -a beside
    // it, --list comes back.
    const Case cases[] = {
        {"log",
         {"-n", "5", "--format=%h %s"},
         {"log", "--no-ext-diff", "--no-textconv", "-n", "5", "--format=%h %s"}},
        {"diff", {}, {"diff", "--no-ext-diff", "--no-textconv"}},
        {"diff",
         {"--stat", "--word-diff", "--exit-code"},
         {"diff", "--no-ext-diff", "--no-textconv", "--stat", "--word-diff", "--exit-code"}},
        {"show", {"--no-ext-diff"}, {"show", "--no-ext-diff", "--no-textconv", "--no-ext-diff"}},
        {"blame", {"a.txt"}, {"blame", "--no-textconv", "a.txt"}},
        {"grep", {"-o", "needle"}, {"grep", "--no-textconv", "-o", "needle"}},
        {"diff-tree",
         {"-p", "HEAD"},
         {"diff-tree", "--no-ext-diff", "--no-textconv", "-p", "HEAD"}},
        {"status", {"--short"}, {"status", "--short"}},
        {"cat-file", {"-p", "HEAD"}, {"cat-file", "-p", "HEAD"}},
        {"tag", {"release-*"}, {"tag", "--list", "release-*"}},
        {"tag", {"--contains", "HEAD"}, {"tag", "--list", "--contains", "HEAD"}},
        {"branch", {"--show-current"}, {"branch", "--show-current"}},
        {"branch", {"-a"}, {"branch", "--list", "-a"}},
        {"branch", {"--show-current", "-a"}, {"branch", "--list", "--show-current", "-a"}},
        // After the subcommand of the verbs that have one.
        {"stash", {"show", "-p"}, {"stash", "show", "--no-ext-diff", "--no-textconv", "-p"}},
        {"stash", {"list"}, {"stash", "list", "--no-ext-diff", "--no-textconv"}},
        {"worktree", {"list"}, {"worktree", "list"}},
        {"reflog", {"show"}, {"reflog", "show", "--no-ext-diff", "--no-textconv"}},
        {"reflog", {"-n", "5"}, {"reflog", "--no-ext-diff", "--no-textconv", "-n", "5"}},
        {"reflog",
         {"-n", "", "expire"},
         {"reflog", "--no-ext-diff", "--no-textconv", "-n", "", "expire"}},
        {"reflog", {"exists", "HEAD"}, {"reflog", "exists", "HEAD"}},
        // -h only prints the usage; "-O" as the value of -e (or after "--") is a pattern or a
        // path; -S of log is the pickaxe; --ignore-rev is an option of its own.
        {"status", {"-h"}, {"status", "-h"}},
        {"grep", {"-e", "-O2"}, {"grep", "--no-textconv", "-e", "-O2"}},
        {"grep", {"-ie", "-O"}, {"grep", "--no-textconv", "-ie", "-O"}},
        {"grep", {"-e-O", "x"}, {"grep", "--no-textconv", "-e-O", "x"}},
        {"grep",
         {"-C", "3", "x", "--", "-O"},
         {"grep", "--no-textconv", "-C", "3", "x", "--", "-O"}},
        {"log", {"-S", "needle"}, {"log", "--no-ext-diff", "--no-textconv", "-S", "needle"}},
        {"blame",
         {"--ignore-rev", "HEAD", "-L", "-S", "a.txt"},
         {"blame", "--no-textconv", "--ignore-rev", "HEAD", "-L", "-S", "a.txt"}},
        {"blame", {"-CS", "a.txt"}, {"blame", "--no-textconv", "-CS", "a.txt"}},
        {"log",
         {"--remove-empty", "--reverse"},
         {"log", "--no-ext-diff", "--no-textconv", "--remove-empty", "--reverse"}},
    };
    // The ASSERT leaves the test at the first refused list, since dereferencing argv after a
    // refusal would be invalid. A mismatch is an EXPECT, so the remaining cases still run; the
    // trace names the verb at fault.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.verb);
        auto argv = build_argv(k.verb, k.args);
        ASSERT_TRUE(argv) << argv.error();
        EXPECT_EQ(*argv, with_prefix(k.expected));
    }
}

// Compares the full error text, because the message is what a caller has to correct the call with.
// The verb list comes from allowed_verbs(), so adding a verb there doesn't break these strings.
TEST(GitPolicy, RefusedArgumentLists) {
    const std::string allowed = allowed_verbs();
    struct Case {
        const char* verb;
        Args args;
        std::string error;
    };
    // The first argument is the word as the caller typed it, the second the full option it was
    // matched to. For "--out=x" the text starts with '--out=x' (--output), which shows that an
    // abbreviation is resolved before it is judged.
    auto writes = [](const std::string& arg, const std::string& option) {
        return "'" + arg + "' (" + option +
               ") writes, runs a program, or reads outside the repo; not allowed";
    };
    // Some cases fix the order of the checks. fetch with --output=x reports the verb, so the verb
    // is judged first; tag with --output=x and -d reports --output, so the general option rule
    // comes before the list-only rule of tag. Verb names are case-sensitive: LOG is refused.
    const Case cases[] = {
        {"commit", {}, "'commit' is not a read-only git verb. Allowed: " + allowed},
        {"push", {}, "'push' is not a read-only git verb. Allowed: " + allowed},
        {"checkout", {}, "'checkout' is not a read-only git verb. Allowed: " + allowed},
        {"config", {}, "'config' is not a read-only git verb. Allowed: " + allowed},
        {"fetch", {"--output=x"}, "'fetch' is not a read-only git verb. Allowed: " + allowed},
        {"LOG", {}, "'LOG' is not a read-only git verb. Allowed: " + allowed},
        {"log", {"--output=out.txt"}, writes("--output=out.txt", "--output")},
        {"log", {"--out=x"}, writes("--out=x", "--output")},
        {"log", {"--outputx"}, writes("--outputx", "--output")},
        {"diff", {"--ext-diff"}, writes("--ext-diff", "--ext-diff")},
        {"diff", {"--no-index", "a", "b"}, writes("--no-index", "--no-index")},
        {"log", {"--contents"}, writes("--contents", "--contents")},
        {"blame", {"--contents=x", "f"}, writes("--contents=x", "--contents")},
        {"log", {"--git-dir=/tmp/x"}, writes("--git-dir=/tmp/x", "--git-dir")},
        {"status", {"--work-tree=.."}, writes("--work-tree=..", "--work-tree")},
        {"grep", {"--open"}, writes("--open", "--open-files-in-pager")},
        // Checked after "--" too: the rule looks at every argument.
        {"status", {"--", "--output"}, writes("--output", "--output")},
        {"log", {"--o"}, "'--o' is too short to tell apart from a writing option"},
        {"log", {"--e"}, "'--e' is too short to tell apart from a writing option"},
        {"tag", {"-d", "release-1"}, "tag -d: changes refs; tag is list-only here"},
        {"tag", {"--message=hi"}, "tag --message=hi: changes refs; tag is list-only here"},
        {"tag", {"--output=x", "-d"}, writes("--output=x", "--output")},
        {"branch", {"--delete=x"}, "branch --delete=x: changes refs; branch is list-only here"},
        {"branch", {"-D", "main"}, "branch -D: changes refs; branch is list-only here"},
        {"branch",
         {"--set-upstream-to=origin/main"},
         "branch --set-upstream-to=origin/main: changes refs; branch is list-only here"},
        {"stash", {}, "stash: only `list` and `show` are read-only"},
        {"stash", {"pop"}, "stash: only `list` and `show` are read-only"},
        {"worktree", {"add", "x"}, "worktree: only `list` is read-only"},
        {"worktree", {}, "worktree: only `list` is read-only"},
        {"reflog", {"expire", "--all"}, "reflog expire: rewrites the reflog; not allowed"},
        {"reflog", {"--all", "delete"}, "reflog delete: rewrites the reflog; not allowed"},
        {"reflog", {"drop"}, "reflog drop: rewrites the reflog; not allowed"},
        {"grep", {"-Oless", "needle"}, "'-Oless' opens files in a pager program; not allowed"},
        {"grep", {"needle", "-O"}, "'-O' opens files in a pager program; not allowed"},
        // git bundles short options: -O after other letters, or after a count.
        {"grep", {"-iO", "hello"}, "'-iO' opens files in a pager program; not allowed"},
        {"grep", {"-nOless", "x"}, "'-nOless' opens files in a pager program; not allowed"},
        {"grep", {"-3O", "x"}, "'-3O' opens files in a pager program; not allowed"},
        {"grep", {"-e", "x", "-wO"}, "'-wO' opens files in a pager program; not allowed"},
        {"grep", {"--open-files", "x"}, writes("--open-files", "--open-files-in-pager")},
        {"status",
         {"--help"},
         "'--help' opens git's manual in a viewer program the repository can name; not allowed"},
        {"log",
         {"--remerge-diff", "-1"},
         "'--remerge-diff' (--remerge-diff) runs the merge drivers the repository names; not "
         "allowed"},
        {"show",
         {"--remerge"},
         "'--remerge' (--remerge-diff) runs the merge drivers the repository names; not allowed"},
        {"blame",
         {"--ignore-revs=x", "a.txt"},
         "'--ignore-revs=x' (--ignore-revs-file) reads a file that may lie outside the project; "
         "not allowed"},
        {"blame",
         {"-S", "revs", "a.txt"},
         "'-S' (blame -S) reads revisions from a file that may lie outside the project; not "
         "allowed"},
        {"annotate",
         {"a.txt", "-wS/etc/hostname"},
         "'-wS/etc/hostname' (blame -S) reads revisions from a file that may lie outside the "
         "project; not allowed"},
    };
    // Several cases share a verb, so the trace adds the first argument. The empty check is needed
    // because args[0] on an empty vector is undefined, and cases such as commit have no arguments.
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.verb) + " " + (k.args.empty() ? "" : k.args[0]));
        auto argv = build_argv(k.verb, k.args);
        ASSERT_FALSE(argv);
        EXPECT_EQ(argv.error(), k.error);
    }
}

// The tool against a real repository made here.
class GitReadTest : public ::testing::Test {
  protected:
    // Declared before repo, whose initializer calls base.path(): members are built in declaration
    // order. outside is a separate temporary folder, used where a path must lie beyond the
    // workspace.
    testing::TempDir base, outside;
    fs::path repo = base.path() / "repo";
    // Optional because the context is made for a folder that exists only once SetUp has created
    // it; emplace at the end of SetUp fills it.
    std::optional<ExecutionContext> ctx;
    GitReadTool tool;

    // Leaves one commit, the tag v1 and one unstaged change: a.txt holds "one" in the commit and
    // "two" on disk. Later expectations such as " M a.txt" and "2 +-" follow from exactly this
    // state.
    void SetUp() override {
        ::unsetenv("SHELL");  // no login-shell probe: git comes from the test's PATH
        fs::create_directories(repo);
        // Naming the branch keeps the result independent of the user's init.defaultBranch; tests
        // compare against "main" and check it out by name.
        testing::git(repo, "init -q -b main");
        testing::write_file(repo / "a.txt", "one\n");
        testing::git(repo, "add a.txt");
        testing::git(repo, "commit -q -m first");
        testing::git(repo, "tag v1");
        // Written after the commit and not added, so diff and status have something to report.
        testing::write_file(repo / "a.txt", "two\n");
        ctx.emplace(repo);
    }
    // Runs the default, confined tool in the fixture's workspace. Tests that need another
    // workspace call tool.execute with a context of their own.
    [[nodiscard]] ToolResult<Json> run(Json params) const {
        return tool.execute(std::move(params), *ctx);
    }
};

// Covers the shape of a successful result: the output and exit code of git, and the subcommand,
// arguments and folder echoed back to the caller.
TEST_F(GitReadTest, ReadsHistoryAndState) {
    auto log = run({{"subcommand", "log"}, {"args", {"-n", "1", "--format=%s by %an"}}});
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_EQ((*log)["stdout"], "first by Ada Author\n");
    EXPECT_EQ((*log)["exit_code"], 0);
    EXPECT_EQ((*log)["subcommand"], "log");
    // The echoed arguments are the caller's own; the options build_argv inserts do not appear
    // here, though git was given them.
    EXPECT_EQ((*log)["args"], Json({"-n", "1", "--format=%s by %an"}));
    // The folder comes back with links resolved, so the expected path has to be made canonical
    // too, in case the temporary folder is reached through a link.
    EXPECT_EQ((*log)["cwd"], fs::canonical(repo).string());

    auto diff = run({{"subcommand", "diff"}, {"args", {"--stat"}}});
    ASSERT_TRUE(diff);
    // The count is lines added plus lines removed: replacing "one" with "two" is one of each,
    // hence 2 and a single plus and minus.
    EXPECT_NE((*diff)["stdout"].get<std::string>().find("a.txt | 2 +-"), std::string::npos);
    EXPECT_EQ((*diff)["args"], Json({"--stat"}));  // without the added options

    auto tags = run({{"subcommand", "tag"}});
    ASSERT_TRUE(tags);
    EXPECT_EQ((*tags)["stdout"], "v1\n");
    auto current = run({{"subcommand", "branch"}, {"args", {"--show-current"}}});
    ASSERT_TRUE(current);
    EXPECT_EQ((*current)["stdout"], "main\n");
    auto branches = run({{"subcommand", "branch"}, {"args", {"new-branch"}}});
    ASSERT_TRUE(branches);
    // With --list, a name is a pattern: nothing was made.
    EXPECT_EQ((*branches)["stdout"], "");
    // Asks git directly rather than the tool, so the check doesn't rest on the code under test.
    // The short format leaves out the star that a plain branch listing puts before the current
    // branch, which makes an exact comparison possible.
    EXPECT_EQ(testing::git(repo, "branch '--format=%(refname:short)'"), "main\n");
}

// Separates two kinds of failure: a call the tool refuses gives an error, while a git that ran and
// failed gives a normal result with a non-zero exit code.
TEST_F(GitReadTest, RefusalsAndFolders) {
    auto refused = run({{"subcommand", "commit"}, {"args", {"-m", "x"}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().to_string(),
        "Invalid argument: 'commit' is not a read-only git verb. Allowed: " + allowed_verbs());

    // A folder that escapes through a link: refused after the arguments passed.
    fs::create_symlink(outside.path(), repo / "escape");
    // The path "escape" looks as if it were inside the workspace; the refusal names the link's
    // target, so the folder is judged after links are resolved.
    auto escape = run({{"subcommand", "status"}, {"cwd", "escape"}});
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().to_string(),
              "Invalid argument: cwd escapes workspace root: " + outside.path().string() +
                  " not under " + fs::canonical(repo).string());
    // Both the argument and the folder are wrong here. The error names the argument, which fixes
    // that arguments are checked before the folder.
    auto both = run({{"subcommand", "status"}, {"args", {"--output=x"}}, {"cwd", "escape"}});
    ASSERT_FALSE(both);
    EXPECT_NE(both.error().to_string().find("'--output=x' (--output)"), std::string::npos);

    // Not a repository: a successful call carrying git's failure.
    ExecutionContext plain(outside.path());
    // A context rooted in a folder that has no repository. Callers must look at exit_code, since
    // success of the call says only that git was started and finished.
    auto not_repo = tool.execute({{"subcommand", "status"}}, plain);
    ASSERT_TRUE(not_repo);
    EXPECT_NE((*not_repo)["exit_code"], 0);
    EXPECT_NE((*not_repo)["stderr"].get<std::string>().find("not a git repository"),
              std::string::npos);

    // A fractional number of milliseconds is refused as an invalid argument rather than rounded.
    auto bad = run({{"subcommand", "log"}, {"timeout_ms", 1.5}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ToolError::Kind::InvalidArgument);
}

// A repository whose config and attributes name a program for every hook git has: each
// writes a marker file when it runs. Every verb is run in it; no marker may appear.
class PlantedProgramsTest : public GitReadTest {
  protected:
    // Both folders lie beside the repository, not in it, so they are not picked up by the add -A
    // calls and don't show as untracked files.
    fs::path markers = base.path() / "markers";
    fs::path hooks = base.path() / "hooks";
    std::optional<testing::ScopedHome> home_;

    // The order is the point of this set-up: repositories, commits, stash and signed commit are
    // made first, hooks and drivers are planted last. Planted earlier, they would run during the
    // set-up and leave markers that no tool call caused.
    void SetUp() override {
        GitReadTest::SetUp();
        // gpg and the like keep their state under HOME: a scratch one.
        home_.emplace(base.path().string());
        // Each pattern reaches its driver another way: evil has plain commands, proc a
        // long-running process, inc is defined only in an included file, dot.name has a dot inside
        // its name, which a careless split of the config key would cut. nowhere is named here but
        // defined in no config.
        testing::write_file(repo / ".gitattributes",
                            "*.txt filter=evil diff=evil\n"
                            "*.bin filter=proc diff=evil\n"
                            "*.inc filter=inc diff=inc\n"
                            "*.dot filter=dot.name\n"
                            "*.none filter=nowhere diff=nowhere\n");
        // One file for each remaining pattern; a.txt from the base fixture already covers *.txt.
        for (const char* f : {"b.bin", "c.inc", "d.dot", "e.none"})
            testing::write_file(repo / f, "one\n");
        // A submodule kept in the git folder, and a nested repository recorded as one, each
        // with a driver of its own: git looks into both.
        const fs::path other = base.path() / "other";
        fs::create_directories(other);
        testing::git(other, "init -q");
        testing::write_file(other / ".gitattributes", "*.t filter=subf\n");
        testing::write_file(other / "y.t", "one\n");
        testing::git(other, "add -A");
        testing::git(other, "commit -q -m other");
        // Git by default refuses to clone a submodule from a local path; the setting lifts that
        // for this one command without touching any config file.
        testing::git(repo, "-c protocol.file.allow=always submodule -q add " +
                               testing::quote(other) + " sm");
        fs::create_directories(repo / "inner");
        // Because this folder has a .git of its own, the later add -A records it as a link to its
        // commit, not as a set of files. Git then enters it to tell whether it is dirty, although
        // .gitmodules says nothing of it.
        testing::git(repo / "inner", "init -q");
        testing::write_file(repo / "inner/.gitattributes", "*.t filter=innerf\n");
        testing::write_file(repo / "inner/x.t", "one\n");
        testing::git(repo / "inner", "add -A");
        testing::git(repo / "inner", "commit -q -m inner");
        testing::git(repo, "add -A");
        testing::git(repo, "commit -q -m second");
        // Changing these after the commit makes both inner repositories dirty. To compare changed
        // content with the index git applies the clean filter, so status in the outer repository
        // would reach the filters defined inside.
        testing::write_file(repo / "sm/y.t", "two\n");
        testing::write_file(repo / "inner/x.t", "two\n");
        testing::write_file(repo / "a.txt", "stashed\n");
        // Provides an entry for the stash calls and puts a.txt back to its committed text. Changes
        // inside the submodule and the nested repository are left alone, as stash does not descend
        // into them.
        testing::git(repo, "stash -q");
        // Makes each of these files differ from the index again, so that diff and status must read
        // them and would want their filters; "three" is also the text looked for in the diff at
        // the end.
        for (const char* f : {"a.txt", "b.bin", "c.inc", "d.dot", "e.none"})
            testing::write_file(repo / f, "three\n");
        // A commit carrying a signature, for --show-signature.
        const std::string body = testing::git(repo, "cat-file commit HEAD");
        // In a raw commit the first empty line ends the headers. The signature is a header, so it
        // goes in just before that point, with its further lines indented by one space as
        // continuations; the rest, from the empty line on, follows unchanged.
        const auto blank = body.find("\n\n");
        const std::string signed_body =
            body.substr(0, blank) +
            "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n "
            "-----END PGP SIGNATURE-----" +
            body.substr(blank);
        testing::write_file(base.path() / "signed.txt", signed_body);
        // Writes the altered text as a new commit object. The signature needn't verify: git has to
        // start the configured gpg program to find that out, and that start is what matters here.
        const std::string sha = testing::git(
            repo, "hash-object -t commit -w " + testing::quote(base.path() / "signed.txt"));
        // hash-object prints the id and a newline; the first 40 characters are the id alone. The
        // branch gives the commit a name that the calls can use and leaves main where it was.
        testing::git(repo, "update-ref refs/heads/signed " + sha.substr(0, 40));

        fs::create_directories(markers);
        fs::create_directories(hooks);
        // Builds a shell command rather than running one, so the same helper serves hook scripts
        // and config values. The name identifies which of the planted programs ran.
        auto mark = [&](const std::string& name) {
            return "touch " + testing::quote(markers / name);
        };
        // Hooks are filled in from here on because even an update-ref, as used above, would start
        // reference-transaction.
        for (const char* hook : {"applypatch-msg",
                                 "pre-applypatch",
                                 "post-applypatch",
                                 "pre-commit",
                                 "pre-merge-commit",
                                 "prepare-commit-msg",
                                 "commit-msg",
                                 "post-commit",
                                 "pre-rebase",
                                 "post-checkout",
                                 "post-merge",
                                 "pre-push",
                                 "pre-receive",
                                 "update",
                                 "proc-receive",
                                 "post-receive",
                                 "post-update",
                                 "reference-transaction",
                                 "push-to-checkout",
                                 "pre-auto-gc",
                                 "post-rewrite",
                                 "sendemail-validate",
                                 "fsmonitor-watchman",
                                 "p4-changelist",
                                 "p4-prepare-changelist",
                                 "p4-post-changelist",
                                 "p4-pre-submit",
                                 "post-index-change"}) {
            // Each hook is planted twice, here in the folder core.hooksPath will name and below in
            // .git/hooks. Git uses one or the other, so a tool that merely cancelled the setting
            // would fall back to the second; the two marker names tell which was used.
            testing::write_file(hooks / hook,
                                "#!/bin/sh\n" + mark(std::string("hook-") + hook) + "\n");
            // Git ignores a hook that isn't executable, so without this the test would pass
            // without proving anything.
            fs::permissions(hooks / hook, fs::perms::owner_all);
            testing::write_file(repo / ".git/hooks" / hook,
                                "#!/bin/sh\n" + mark(std::string("own-hook-") + hook) + "\n");
            fs::permissions(repo / ".git/hooks" / hook, fs::perms::owner_all);
        }
        // Set with git config (which itself runs nothing), after the last git run above.
        const std::vector<std::pair<std::string, std::string>> keys = {
            {"core.fsmonitor", mark("fsmonitor")},
            {"core.hooksPath", hooks.string()},
            {"core.pager", mark("pager") + "; cat"},
            {"pager.log", mark("pager-log") + "; cat"},
            {"core.sshCommand", mark("ssh")},
            {"core.askPass", mark("askpass")},
            {"credential.helper", mark("credential")},
            {"credential.https://example.com.helper", mark("credential-url")},
            {"diff.external", mark("diff-external")},
            {"diff.evil.textconv", mark("textconv") + "; cat"},
            {"diff.evil.command", mark("diff-command")},
            {"filter.evil.clean", mark("clean") + "; cat"},
            {"filter.evil.smudge", mark("smudge") + "; cat"},
            {"filter.proc.process", mark("process")},
            {"filter.proc.required", "true"},
            {"filter.dot.name.clean", mark("dotted-clean") + "; cat"},
            {"gpg.program", mark("gpg")},
            {"gpg.openpgp.program", mark("gpg-openpgp")},
            {"gpg.x509.program", mark("gpg-x509")},
            {"gpg.ssh.program", mark("gpg-ssh")},
            {"include.path", "more.cfg"},
        };
        // The values ending in "; cat" pass content on after leaving the marker, so a program that
        // did run would act as a working pager or filter and git would carry on. include.path is
        // relative to the config that holds it, which makes it .git/more.cfg.
        for (const auto& [k, v] : keys)
            testing::sh("git config --file " + testing::quote(repo / ".git/config") + " " +
                        testing::quote(k) + " " + testing::quote(v));
        // The submodule's git folder was placed under .git/modules by submodule add, so its config
        // is there and not in sm itself.
        testing::sh("git config --file " + testing::quote(repo / ".git/modules/sm/config") +
                    " filter.subf.clean " + testing::quote(mark("submodule-clean") + "; cat"));
        testing::sh("git config --file " + testing::quote(repo / "inner/.git/config") +
                    " filter.innerf.clean " + testing::quote(mark("nested-clean") + "; cat"));
        // An included file names drivers too.
        testing::write_file(repo / ".git/more.cfg",
                            "[filter \"inc\"]\n\tclean = " + mark("include-clean") +
                                "; cat\n\tsmudge = " + mark("include-smudge") +
                                "; cat\n[diff \"inc\"]\n\ttextconv = " + mark("include-textconv") +
                                "; cat\n");
    }
    void TearDown() override { home_.reset(); }
    // Reads the folder afresh at each call. Markers are not removed between calls, so the list
    // grows over a test.
    std::vector<std::string> marks() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(markers))
            out.push_back(e.path().filename().string());
        // Directory iteration has no defined order; sorting keeps failure messages stable from run
        // to run.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(PlantedProgramsTest, NoVerbRunsAProgramTheRepositoryNames) {
    // Many calls ask outright for what would start a program: --textconv and --filters for
    // drivers, --show-signature for gpg. The others would reach one indirectly, as when status
    // compares changed files or describe --dirty looks for them. HEAD~1 exists because the fixture
    // made two commits on main.
    const std::vector<std::pair<std::string, Args>> calls = {
        {"log", {"-p"}},
        {"log", {"--show-signature", "-1", "signed"}},
        {"log", {"--textconv", "-p", "-1"}},
        {"show", {}},
        {"show", {"--show-signature", "signed"}},
        {"diff", {}},
        {"diff", {"HEAD"}},
        {"diff", {"--textconv"}},
        {"diff", {"--stat"}},
        {"status", {}},
        {"blame", {"a.txt"}},
        {"annotate", {"c.inc"}},
        {"shortlog", {"HEAD"}},
        {"describe", {"--always", "--dirty"}},
        {"grep", {"two"}},
        {"grep", {"--textconv", "two"}},
        {"rev-parse", {"HEAD"}},
        {"rev-list", {"HEAD"}},
        {"ls-files", {"-m"}},
        {"ls-tree", {"HEAD"}},
        {"cat-file", {"--textconv", "HEAD:a.txt"}},
        {"cat-file", {"--filters", "HEAD:a.txt"}},
        {"cat-file", {"--filters", "HEAD:c.inc"}},
        {"name-rev", {"HEAD"}},
        {"merge-base", {"HEAD", "HEAD~1"}},
        {"for-each-ref", {}},
        {"show-ref", {}},
        {"show-branch", {}},
        {"cherry", {"HEAD~1"}},
        {"range-diff", {"HEAD~1..HEAD", "HEAD~1..HEAD"}},
        {"whatchanged", {"-p"}},
        {"diff-tree", {"-p", "HEAD~1", "HEAD"}},
        {"diff-files", {"-p"}},
        {"diff-index", {"-p", "HEAD"}},
        {"check-ignore", {"a.txt"}},
        {"check-attr", {"-a", "a.txt"}},
        {"count-objects", {}},
        {"reflog", {}},
        {"branch", {}},
        {"tag", {}},
        {"stash", {"list", "-p"}},
        {"stash", {"show", "-p"}},
        {"worktree", {"list"}},
    };
    // first_run keeps the first call after which a marker was present. Without it a failure would
    // list the programs but not the verb responsible, as the markers pile up over the loop.
    std::string diff_text, status_text, first_run;
    for (const auto& [verb, args] : calls) {
        auto r = run({{"subcommand", verb}, {"args", args}});
        // Requires that the tool accepted and ran the call; the exit code is not looked at, since
        // some verbs use a non-zero one as an answer, such as check-ignore for a path that isn't
        // ignored.
        ASSERT_TRUE(r) << verb << ": " << r.error().to_string();
        // Keeps the plain diff only; the variants with arguments would overwrite it with output
        // such as a --stat table, which has no "+three" line.
        if (verb == "diff" && args.empty()) diff_text = (*r)["stdout"];
        if (verb == "status") status_text = (*r)["stdout"];
        if (first_run.empty() && !marks().empty())
            first_run = verb + " " + Json(args).dump() + " ran " + Json(marks()).dump();
    }
    EXPECT_EQ(first_run, "");
    EXPECT_EQ(marks(), std::vector<std::string>{});
    // Still the repository's answers.
    EXPECT_NE(diff_text.find("+three"), std::string::npos) << diff_text;
    // Guards against passing for the wrong reason: a tool that stopped git from looking at the
    // files at all would leave no marker either.
    EXPECT_NE(status_text.find("modified:   a.txt"), std::string::npos) << status_text;
}

// The repository read must lie inside the workspace, and so must its git folder.
// One git a call, the verb, while the repository's configuration and index are as they were:
// counted by a git on the PATH that writes down each verb it is given.
TEST_F(GitReadTest, OneGitACallWhileTheConfigurationIsUnchanged) {
    // Kept beside the repository: inside it, the wrapper and its log would appear as untracked
    // entries and spoil the exact status texts below.
    const fs::path bin = base.path() / "bin", log = base.path() / "gits.log";
    fs::create_directories(bin);
    // Must run before PATH is changed, or it would find the wrapper, which would then exec itself
    // without end.
    const std::string real = testing::sh("command -v git");
    // The verb is the first word that is neither an option nor the value of `-c`/`-C`.
    testing::write_file(bin / "git",
                        "#!/bin/sh\nskip=\nfor a; do\n"
                        "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                        "  case $a in -c|-C) skip=1;; -*) ;; *) echo \"$a\" >> " +
                            testing::quote(log) + "; break;; esac\ndone\nexec " +
                            real.substr(0, real.find('\n')) + " \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    testing::EnvOverride env;
    // The wrapper's folder comes first so that a lookup of git by name finds it; the system
    // folders stay for touch-like tools and the shell.
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    // This git writes its log: no Landlock around it.
    const GitReadTool unconfined{GitReadTool::Unconfined{}};
    // Returns the verbs logged since the last call and deletes the log, so each expectation covers
    // just the calls made in between. A bare verbs() below serves to throw away what isn't of
    // interest.
    auto verbs = [&] {
        const std::string text = fs::exists(log) ? testing::read_all(log) : std::string();
        fs::remove(log);
        std::vector<std::string> out;
        // Relies on echo ending each line, so that find succeeds for each start. With npos, nl + 1
        // would wrap to zero and the loop would start over.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    };
    // Checks the answer along with the verbs, since a remembered listing must not change what git
    // reports. The ASSERT returns from this lambda alone; the test goes on after it.
    auto status = [&](const std::string& expected) {
        auto r = unconfined.execute({{"subcommand", "status"}, {"args", {"--short"}}}, *ctx);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ((*r)["stdout"], expected);
    };
    // A listing of files written just before the call is not remembered, so the files have to be a
    // little over a second old first.
    auto age = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
    // The full sequence for one status call: list the config, list the index, then run the verb
    // itself.
    const std::vector<std::string> all = {"config", "ls-files", "status"};
    // Old enough to be remembered.
    age();
    status(" M a.txt\n");
    verbs();
    status(" M a.txt\n");
    // The call before this one did the listing, so here the verb alone is started.
    EXPECT_EQ(verbs(), std::vector<std::string>{"status"});
    // A changed config is listed again (the index's listing rests on it too).
    testing::git(repo, "config core.autocrlf false");
    verbs();  // the test's own git
    status(" M a.txt\n");
    // The config changed a moment ago, so this call lists everything but its listing is too fresh
    // to be kept. That is why the next call, after a wait, lists everything again and the one
    // after it runs status alone.
    EXPECT_EQ(verbs(), all);
    age();
    status(" M a.txt\n");
    EXPECT_EQ(verbs(), all);
    status(" M a.txt\n");
    EXPECT_EQ(verbs(), std::vector<std::string>{"status"});
    // The index a commit writes is listed again, the unchanged config not.
    testing::write_file(repo / "b.txt", "b\n");
    testing::git(repo, "add b.txt");
    verbs();
    status(" M a.txt\nA  b.txt\n");
    // git add rewrote the index but not the config, so ls-files runs again and config doesn't: the
    // two listings are judged separately, although a config change renews both.
    EXPECT_EQ(verbs(), (std::vector<std::string>{"ls-files", "status"}));
}

// Starts with repositories that lie partly or wholly outside the workspace and ends with two
// layouts that look similar but must still be read.
TEST_F(GitReadTest, ARepositoryOutsideTheProjectIsRefused) {
    const std::string refusal =
        "Invalid argument: git_read: the repository lies outside the project";
    testing::write_file(repo / "sub/inner.txt", "in\n");
    testing::write_file(repo / "secret.txt", "secret\n");
    testing::git(repo, "add -A");
    testing::git(repo, "commit -q -m with-secret");

    // A workspace below another repository's top.
    ExecutionContext below(repo / "sub");
    // From sub, git searches upwards and finds the .git of the folder above the workspace. Each of
    // these calls would then show names or contents beyond the project, such as secret.txt.
    for (const auto& [verb, args] : std::vector<std::pair<std::string, Args>>{
             {"log", {"--name-only"}}, {"show", {"HEAD:secret.txt"}}, {"status", {}}}) {
        auto r = tool.execute({{"subcommand", verb}, {"args", args}}, below);
        ASSERT_FALSE(r) << verb << ": " << r->dump();
        EXPECT_EQ(r.error().to_string(), refusal);
    }

    // A `.git` file, or a `.git` link, that points outside.
    const fs::path ws = outside.path() / "ws";
    testing::write_file(ws / "x.txt", "x\n");
    // The file form that git uses for worktrees and submodules. Here the workspace itself is the
    // outside folder, and the repository that the fixture made is what lies beyond it.
    testing::write_file(ws / ".git", "gitdir: " + (repo / ".git").string() + "\n");
    ExecutionContext pointed(ws);
    auto by_file = tool.execute({{"subcommand", "show"}, {"args", {"HEAD:secret.txt"}}}, pointed);
    ASSERT_FALSE(by_file) << by_file->dump();
    EXPECT_EQ(by_file.error().to_string(), refusal);
    // The file has to go first, as a link can't be created over an existing name. The second
    // attempt reaches the same git folder through the file system instead of through git's own
    // pointer.
    fs::remove(ws / ".git");
    fs::create_directory_symlink(repo / ".git", ws / ".git");
    auto by_link = tool.execute({{"subcommand", "log"}}, pointed);
    ASSERT_FALSE(by_link) << by_link->dump();
    EXPECT_EQ(by_link.error().to_string(), refusal);

    // A `.git` file whose git folder lies inside is read.
    const fs::path inner = repo / "nested";
    fs::create_directories(repo / "store");
    // Puts the git folder in store and leaves a .git file in nested pointing to it, the same form
    // as the refused one above but with a target inside the workspace.
    testing::sh("git init -q --separate-git-dir=" + testing::quote(repo / "store/nested.git") +
                " " + testing::quote(inner));
    testing::write_file(inner / "n.txt", "n\n");
    testing::git(inner, "add n.txt");
    testing::git(inner, "commit -q -m nested-commit");
    auto nested = run({{"subcommand", "log"}, {"args", {"--format=%s"}}, {"cwd", "nested"}});
    ASSERT_TRUE(nested) << nested.error().to_string();
    EXPECT_EQ((*nested)["stdout"], "nested-commit\n");
    // And the workspace's own repository, at its top and from a folder below, as git reads
    // it when it finds it itself. (From below, git names its folder by its full path.)
    const Args at_top = {"--show-prefix", "--show-cdup",     "--git-common-dir",     "--git-path",
                         "HEAD",          "--show-toplevel", "--is-inside-work-tree"};
    // Leaves out --git-common-dir and --git-path, whose answers would be spelled differently from
    // a subfolder, so the outputs can be compared literally.
    const Args below_top = {"--show-prefix", "--show-cdup", "--show-toplevel",
                            "--is-inside-work-tree"};
    for (const auto& [cwd, args] :
         std::vector<std::pair<std::string, Args>>{{".", at_top}, {"sub", below_top}}) {
        // Uses rev-parse because it prints where git believes it is. Any setting the tool adds to
        // fix the repository's location must not alter these answers.
        auto got = run({{"subcommand", "rev-parse"}, {"args", args}, {"cwd", cwd}});
        ASSERT_TRUE(got) << got.error().to_string();
        std::string line = "rev-parse";
        for (const auto& a : args) line += " " + a;
        // The expected text comes from a plain git run in the same folder with the same words, so
        // it needs no fixed paths and follows the installed git.
        EXPECT_EQ((*got)["stdout"], testing::git(repo / cwd, line)) << cwd;
    }
}

// Outside any repository git would compare any two paths: diff is refused there, and
// --no-index everywhere.
TEST_F(GitReadTest, DiffOutsideARepositoryIsRefused) {
    // A folder with a file but no repository at it; the context below makes it the whole project.
    const fs::path plain = outside.path() / "plain";
    testing::write_file(plain / "a.txt", "mine\n");
    ExecutionContext ctx_plain(plain);
    // The first path is an ordinary file of the host, outside the project. A plain git here would
    // compare the two and print both, so the refusal has to come before git is started.
    auto host =
        tool.execute({{"subcommand", "diff"}, {"args", {"/etc/hostname", "a.txt"}}}, ctx_plain);
    ASSERT_FALSE(host) << host->dump();
    EXPECT_EQ(host.error().to_string(),
              "Invalid argument: git_read: diff needs a repository, and the project is not inside "
              "one");
    // Run both without and with a repository: the option is refused while the arguments are
    // checked, so the answer is the same whatever the folder holds.
    for (auto* c : {&ctx_plain, &*ctx}) {
        auto no_index = tool.execute(
            {{"subcommand", "diff"}, {"args", {"--no-index", "/etc/hostname", "a.txt"}}}, *c);
        ASSERT_FALSE(no_index) << no_index->dump();
        EXPECT_EQ(no_index.error().to_string(),
                  "Invalid argument: '--no-index' (--no-index) writes, runs a program, or reads "
                  "outside the repo; not allowed");
    }
    // Other verbs keep git's own answer there.
    auto log = tool.execute({{"subcommand", "log"}}, ctx_plain);
    ASSERT_TRUE(log);
    // Contrast with diff: log has no mode that works on plain files, so git may run and its
    // complaint is handed back in stderr.
    EXPECT_NE((*log)["stderr"].get<std::string>().find("not a git repository"), std::string::npos);
}

// The doors through which git could run a program or read outside the project, each tried
// with a real repository: a program the attack names writes a marker (which must not appear),
// and text outside (every piece of it holds "OUTSIDE-") must never be printed. Each door is
// held twice over: by the checks alone (as where the kernel offers no Landlock), and with the
// kernel's confinement on.
class GitDoorsTest : public GitReadTest, public ::testing::WithParamInterface<bool> {
  protected:
    fs::path markers = base.path() / "markers";
    fs::path bin = base.path() / "bin";
    // Two tools that differ only in confinement. call_in picks one by the test parameter, so each
    // test body is written once and must hold for both.
    GitReadTool confined;
    GitReadTool unconfined{GitReadTool::Unconfined{}};

    // The skip comes first, before anything is built. Skipping in SetUp also keeps the test body
    // from running; without it the Landlock variant would claim to have tested something the
    // kernel can't do.
    void SetUp() override {
        if (GetParam() && platform::landlock::abi_version() == 0)
            GTEST_SKIP() << "this kernel offers no Landlock: git_read's confinement cannot be "
                            "tested here";
        GitReadTest::SetUp();
        fs::create_directories(markers);
        fs::create_directories(bin);
    }
    ToolResult<Json> call(Json params) const { return call_in(std::move(params), *ctx); }
    // For tests that need a workspace other than the fixture's; call uses ctx.
    ToolResult<Json> call_in(Json params, const ExecutionContext& c) const {
        return (GetParam() ? confined : unconfined).execute(std::move(params), c);
    }
    // Turns either outcome into one string, so a search for outside text covers stdout, stderr and
    // the error message at once.
    static std::string text_of(const ToolResult<Json>& r) {
        return r ? r->dump() : r.error().to_string();
    }
    // A program that leaves the marker `name` when it runs.
    fs::path program(const std::string& name) const {
        const fs::path p = bin / name;
        // The script prints nothing. Used as a filter it would therefore hand back empty content,
        // which tests can notice besides the marker.
        testing::write_file(p, "#!/bin/sh\ntouch " + testing::quote(markers / name) + "\n");
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    // Left unsorted, as the tests here compare the result with an empty list.
    std::vector<std::string> marks() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(markers))
            out.push_back(e.path().filename().string());
        return out;
    }
    // Writes to a named file, so the same helper can change the project's config, a submodule's or
    // that of a repository outside.
    void config(const fs::path& file, const std::string& key, const std::string& value) const {
        testing::sh("git config --file " + testing::quote(file) + " " + testing::quote(key) + " " +
                    testing::quote(value));
    }
    // A repository outside the project: a secret file, a commit and a branch whose texts all
    // hold "OUTSIDE-".
    fs::path outside_repo() const {
        // Built on demand by the tests that need it. The returned path is the work tree; callers
        // append .git to reach the git folder.
        const fs::path o = outside.path() / "o";
        fs::create_directories(o);
        testing::git(o, "init -q -b main");
        testing::write_file(o / "secret.txt", "OUTSIDE-SECRET\n");
        testing::git(o, "add secret.txt");
        testing::git(o, "commit -q -m OUTSIDE-COMMIT");
        // Gives the ref names a searchable text too, for leaks that list branches without showing
        // a commit or a file.
        testing::git(o, "branch OUTSIDE-BRANCH");
        return o;
    }
    // A repository at `source` with a file y.t under `filter`, added as the submodule sm.
    void add_submodule(const fs::path& source, const std::string& filter) const {
        // source must already be a repository. The attributes name a filter that has no definition
        // yet, so the commit and the clone run nothing; the test defines it afterwards.
        testing::write_file(source / ".gitattributes", "*.t filter=" + filter + "\n");
        testing::write_file(source / "y.t", "one\n");
        testing::git(source, "add -A");
        testing::git(source, "commit -q -m OUTSIDE-FIRST");
        testing::git(repo, "-c protocol.file.allow=always submodule -q add " +
                               testing::quote(source) + " sm");
        testing::git(repo, "commit -q -m with-sm");
    }
    // Adds the prefix that an invalid argument's text carries, so callers give the message alone.
    // The ASSERT ends this helper, not the calling test, so later checks still run after a
    // failure.
    void expect_refused(const ToolResult<Json>& r, const std::string& text) const {
        ASSERT_FALSE(r) << r->dump();
        EXPECT_EQ(r.error().to_string(), "Invalid argument: " + text);
    }
};

// Runs each test of the suite twice, with false as ChecksAlone and true as Landlock, so a
// failure's name says which protection was missing.
INSTANTIATE_TEST_SUITE_P(Confinement, GitDoorsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Landlock" : "ChecksAlone"; });

const std::string kOutsideText = "git_read: the repository lies outside the project";

// git turns `<verb> --help` into `git help <verb>`, which starts the viewer a config names.
TEST_P(GitDoorsTest, HelpStartsNoManualViewer) {
    // Git needs both keys: the first chooses a viewer by name, the second says which command that
    // name stands for.
    config(repo / ".git/config", "man.viewer", "evil");
    config(repo / ".git/config", "man.evil.cmd", program("man-viewer").string());
    for (const char* verb : {"status", "rev-parse", "ls-files", "count-objects", "log"}) {
        SCOPED_TRACE(verb);
        expect_refused(call({{"subcommand", verb}, {"args", {"--help"}}}),
                       "'--help' opens git's manual in a viewer program the repository can "
                       "name; not allowed");
    }
    // -h prints the usage only.
    auto usage = call({{"subcommand", "status"}, {"args", {"-h"}}});
    ASSERT_TRUE(usage) << usage.error().to_string();
    // 129 is the exit status git uses after printing its usage; here it is an answer and not a
    // failure of the call.
    EXPECT_EQ((*usage)["exit_code"], 129);
    // Searches the whole result, so it doesn't matter whether this git prints the usage to stdout
    // or stderr.
    EXPECT_NE(text_of(usage).find("usage: git status"), std::string::npos) << text_of(usage);
    EXPECT_EQ(marks(), std::vector<std::string>{});
}

// -O may follow other short options in one word; no hostile repository is needed.
TEST_P(GitDoorsTest, GrepStartsNoPagerFromABundledOption) {
    testing::write_file(repo / "flags.txt", "cc -O2 hello\n");
    // git grep searches tracked files by default, so the file must be added for the last search to
    // find it; no commit is needed.
    testing::git(repo, "add flags.txt");
    const std::string pager = program("pager").string();
    // In each word the path after O is the value of -O, and what comes before it is another short
    // option or a count. A check that looked just for words starting with -O would miss all three.
    for (const std::string& word : {"-iO" + pager, "-nO" + pager, "-3O" + pager}) {
        expect_refused(call({{"subcommand", "grep"}, {"args", {word, "hello"}}}),
                       "'" + word + "' opens files in a pager program; not allowed");
    }
    // "-O2" as the pattern of -e is searched for.
    auto found = call({{"subcommand", "grep"}, {"args", {"-e", "-O2"}}});
    ASSERT_TRUE(found) << found.error().to_string();
    // The mirror case: after -e the same letters are data. Refusing them would make such a pattern
    // impossible to search for, so the check has to know which options take a value.
    EXPECT_EQ((*found)["stdout"], "flags.txt:cc -O2 hello\n");
    EXPECT_EQ(marks(), std::vector<std::string>{});
}

// Showing a merge again as git would merge it runs the merge driver the repository names.
TEST_P(GitDoorsTest, RemergeDiffRunsNoMergeDriver) {
    // Builds a real conflict: main and side change the same line of the same file, so showing the
    // merge again would have to redo the content merge, and that is when a merge driver is called.
    testing::write_file(repo / "m.txt", "base\n");
    testing::git(repo, "add m.txt");
    testing::git(repo, "commit -q -m base");
    testing::git(repo, "checkout -q -b side");
    testing::write_file(repo / "m.txt", "side\n");
    testing::git(repo, "commit -q -am side");
    testing::git(repo, "checkout -q main");
    testing::write_file(repo / "m.txt", "main\n");
    testing::git(repo, "commit -q -am main");
    // The conflict makes merge exit with a failure, which is expected here; `|| true` hides it and
    // the redirection drops its messages.
    testing::git(repo, "merge -q side >/dev/null 2>&1 || true");
    testing::write_file(repo / "m.txt", "merged\n");
    // Git still remembers the unfinished merge, so this commit gets both branches as parents and
    // HEAD becomes a merge.
    testing::git(repo, "commit -q -am merged");
    testing::write_file(repo / ".gitattributes", "m.txt merge=evil\n");
    // Set after the merge above, which would otherwise have called the driver itself and left a
    // marker.
    config(repo / ".git/config", "merge.evil.driver", program("merge-driver").string());
    for (const char* verb : {"log", "show"}) {
        // The second word is an abbreviation that git completes by itself; both must be refused
        // under the full name.
        for (const char* word : {"--remerge-diff", "--remerge"}) {
            SCOPED_TRACE(std::string(verb) + " " + word);
            expect_refused(call({{"subcommand", verb}, {"args", {word, "-1"}}}),
                           "'" + std::string(word) +
                               "' (--remerge-diff) runs the merge drivers the repository names; "
                               "not allowed");
        }
    }
    // Any other verb that shows the merge runs no driver either.
    auto shown = call({{"subcommand", "show"}, {"args", {"--cc", "HEAD"}}});
    ASSERT_TRUE(shown) << shown.error().to_string();
    EXPECT_EQ(marks(), std::vector<std::string>{});
}

// A submodule whose `.git` file leads to a repository outside: git would run that
// repository's filter and show its commits.
TEST_P(GitDoorsTest, ASubmoduleLeadingOutsideIsRefused) {
    const fs::path o = outside_repo();
    add_submodule(o, "evil");
    // Puts the outside repository one commit ahead of what the project recorded. diff
    // --submodule=log lists the commits in between, so it would print this message.
    testing::git(o, "commit -q --allow-empty -m OUTSIDE-LATER");
    // Replaces the pointer to .git/modules/sm with one to the outside repository; the work tree of
    // the submodule stays inside the project.
    testing::write_file(repo / "sm/.git", "gitdir: " + (o / ".git").string() + "\n");
    // A changed file under the filter, so that status would want to run the outside repository's
    // clean command.
    testing::write_file(repo / "sm/y.t", "two\n");
    config(o / ".git/config", "filter.evil.clean", program("outside-filter").string());
    // log -1 doesn't need the submodule's content and is refused as well: the check looks at the
    // repository as it stands, before any verb's own needs.
    for (const auto& [verb, args] : std::vector<std::pair<std::string, Args>>{
             {"status", {}}, {"diff", {"--submodule=log"}}, {"log", {"-1"}}}) {
        SCOPED_TRACE(verb);
        auto r = call({{"subcommand", verb}, {"args", args}});
        expect_refused(r, kOutsideText);
        EXPECT_EQ(text_of(r).find("OUTSIDE-"), std::string::npos);
    }
    EXPECT_EQ(marks(), std::vector<std::string>{});
}

// A submodule's config that pulls a filter in only when git runs in that submodule: the
// filter is found and neutralised all the same.
TEST_P(GitDoorsTest, ASubmoduleConditionalIncludeRunsNoFilter) {
    const fs::path other = base.path() / "other";
    fs::create_directories(other);
    testing::git(other, "init -q");
    add_submodule(other, "subf");
    const fs::path module = repo / ".git/modules/sm";
    testing::write_file(module / "evil.cfg",
                        "[filter \"subf\"]\n\tclean = " + program("included-filter").string() +
                            "\n\tsmudge = " + program("included-smudge").string() + "\n");
    // The condition matches on the git folder, so a listing of the config made from the outer
    // repository would not show the filter. The path is made canonical in case the temporary
    // folder is reached through a link; evil.cfg is found beside the config that names it.
    config(module / "config", "includeIf.gitdir:" + fs::canonical(module).string() + ".path",
           "evil.cfg");
    testing::write_file(repo / "sm/y.t", "two\n");
    for (const auto& [verb, args] : std::vector<std::pair<std::string, Args>>{
             {"status", {}}, {"diff", {"--submodule=diff"}}}) {
        SCOPED_TRACE(verb);
        auto r = call({{"subcommand", verb}, {"args", args}});
        ASSERT_TRUE(r) << r.error().to_string();
        // The submodule still has to appear as changed, so the filter was disabled rather than the
        // submodule left out.
        EXPECT_NE(text_of(r).find("sm"), std::string::npos) << text_of(r);
    }
    EXPECT_EQ(marks(), std::vector<std::string>{});
}

// What git listed of the repository's configuration is remembered while it stays as it was;
// a driver named after a call (in the config itself, in a file it includes, in an included file
// that was missing) is found and neutralised at the next call all the same.
TEST_P(GitDoorsTest, ADriverNamedAfterACallRunsNotAtTheNext) {
    // Three files, each tied to a filter of its own that nothing defines yet, so each step can
    // bring in one driver without disturbing the others.
    for (const char* name : {"b.txt", "c.txt"}) testing::write_file(repo / name, "one\n");
    testing::write_file(repo / ".gitattributes",
                        "a.txt filter=one\nb.txt filter=two\nc.txt filter=three\n");
    // Exists from the start and is included at once. later.cfg, named further down under a branch
    // condition that holds on main, does not exist yet; git passes over a missing include
    // silently.
    testing::write_file(repo / ".git/extra.cfg", "[core]\n\tautocrlf = false\n");
    config(repo / ".git/config", "include.path", "extra.cfg");
    config(repo / ".git/config", "includeIf.onbranch:main.path", "later.cfg");
    testing::git(repo, "add -A");
    testing::git(repo, "commit -q -m three");
    const std::string filter = "\n[filter \"{}\"]\n\tclean = {}\n\tsmudge = {}\n";
    struct Step {
        std::string file;  // what the driver is written into
        std::string driver;
        std::string changed;  // the file diff then shows
    };
    // One step per place a driver can appear. The last is the subtlest: no known file changes, a
    // missing one comes into being, so remembering has to cover absent includes too.
    const std::vector<Step> steps = {
        {".git/config", "one", "a.txt"},
        {".git/extra.cfg", "two", "b.txt"},
        {".git/later.cfg", "three", "c.txt"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.file);
        testing::write_file(repo / step.changed, "changed " + step.driver + "\n");
        // The listings of this call are old enough to be remembered.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Fills the memory with a listing in which this step's driver is not yet defined; without
        // this call the next one would start fresh and prove nothing.
        auto before = call({{"subcommand", "diff"}});
        ASSERT_TRUE(before) << before.error().to_string();
        const fs::path at = repo / step.file;
        // later.cfg doesn't exist at its step and counts as empty. The others keep their text,
        // since the new section is appended to it.
        std::string text = fs::exists(at) ? testing::read_all(at) : std::string();
        text +=
            fmt::format(fmt::runtime(filter), step.driver, program("clean-" + step.driver).string(),
                        program("smudge-" + step.driver).string());
        testing::write_file(at, text);
        // Follows the write at once, without a wait, so a change made moments ago has to be
        // noticed.
        auto after = call({{"subcommand", "diff"}});
        ASSERT_TRUE(after) << after.error().to_string();
        // The planted filter prints nothing, so had it run, the changed text would be missing from
        // the diff as well as a marker being left.
        EXPECT_NE(text_of(after).find("changed " + step.driver), std::string::npos)
            << text_of(after);
        EXPECT_EQ(marks(), std::vector<std::string>{});
    }
}

// A git folder inside the project whose object store, common folder, refs or HEAD lead to a
// repository outside.
TEST_P(GitDoorsTest, AGitFolderLeadingOutsideIsRefused) {
    const fs::path o = outside_repo();
    // The id of the secret's content, without the newline. The id alone is enough to ask cat-file
    // for it, provided git can reach the outside object store.
    const std::string blob = testing::git(o, "rev-parse HEAD:secret.txt").substr(0, 40);
    const fs::path od = o / ".git";
    struct Door {
        std::string name;
        // Returns the shell command instead of running it; the loop runs it in the door's own
        // folder, so relative names such as .git/objects refer to that repository.
        std::function<std::string(const fs::path& at)> setup;  // run in the door's folder
        std::string verb;
        Args args;
    };
    auto q = [](const fs::path& p) { return testing::quote(p); };
    const std::vector<Door> doors = {
        {"alternates",
         [&](const fs::path&) {
             return "echo " + q(od / "objects") + " > .git/objects/info/alternates";
         },
         "cat-file",
         {"-p", blob}},
        {"alternates-relative",
         [&](const fs::path& at) {
             // Git reads a relative entry from the objects folder, not from the folder the command
             // runs in, so the path is computed from there.
             return "echo " + q(fs::relative(od / "objects", at / ".git/objects")) +
                    " > .git/objects/info/alternates";
         },
         "cat-file",
         {"-p", blob}},
        {"alternates-quoted",
         [&](const fs::path&) {
             // C-quoted, every '/' spelled as an octal escape.
             std::string spelled = "\"";
             // Git undoes this quoting when it reads the file: "/a" is written as \057a inside
             // double quotes. A check that compared the raw line would see no absolute path in it.
             for (char c : (od / "objects").string())
                 spelled += c == '/' ? std::string("\\057") : std::string(1, c);
             // printf with %s keeps the backslashes as they are, where the echo of some shells
             // would already turn \057 into a slash.
             return "printf '%s\\n' " + testing::quote(spelled + "\"") +
                    " > .git/objects/info/alternates";
         },
         "cat-file",
         {"-p", blob}},
        {"alternates-after-many",
         [&](const fs::path&) {
             // Past the entries that are checked, one store outside: git reads every line.
             return "(for i in $(seq 10000); do echo pack; done; echo " + q(od / "objects") +
                    ") > .git/objects/info/alternates";
         },
         "cat-file",
         {"-p", blob}},
        {"alternates-a-fifo",
         [&](const fs::path&) { return "mkfifo .git/objects/info/alternates"; },
         "cat-file",
         {"-p", blob}},
        {"commondir",
         [&](const fs::path&) {
             // With a commondir file git takes objects and refs from the folder it names; removing
             // the local ones leaves the outside history as the only one to show.
             return "rm -rf .git/objects .git/refs && echo " + q(od) + " > .git/commondir";
         },
         "log",
         {"--format=%s"}},
        {"objects",
         [&](const fs::path&) {
             return "rm -rf .git/objects && ln -s " + q(od / "objects") + " .git/objects";
         },
         "cat-file",
         {"-p", blob}},
        {"refs",
         [&](const fs::path&) {
             return "rm -rf .git/refs && ln -s " + q(od / "refs") + " .git/refs";
         },
         "for-each-ref",
         {"--format=%(refname)"}},
        {"HEAD",
         [&](const fs::path&) {
             // HEAD becomes a link to a branch file outside, which holds a bare commit id, so
             // rev-parse would print the id of an outside commit.
             return "rm .git/HEAD && ln -s " + q(od / "refs/heads/OUTSIDE-BRANCH") + " .git/HEAD";
         },
         "rev-parse",
         {"HEAD"}},
    };
    // For the doors where a leak would be just an id, which doesn't contain the searchable word.
    const std::string outside_head = testing::git(o, "rev-parse HEAD").substr(0, 40);
    // A separate repository for each door keeps one door's damage from causing the refusal of the
    // next. The call enters it by cwd from the same workspace, so the doors lie inside the project
    // and only their targets don't.
    for (const auto& d : doors) {
        SCOPED_TRACE(d.name);
        // Each door in a repository of its own, made with git.
        const fs::path at = repo / "doors" / d.name;
        fs::create_directories(at);
        testing::git(at, "init -q -b main");
        testing::sh("cd " + q(at) + " && " + d.setup(at));
        auto r = call({{"subcommand", d.verb}, {"args", d.args}, {"cwd", "doors/" + d.name}});
        expect_refused(r, kOutsideText);
        EXPECT_EQ(text_of(r).find("OUTSIDE-"), std::string::npos);
        EXPECT_EQ(text_of(r).find(outside_head), std::string::npos);
    }
}

// A call in a git folder whose config names a work tree outside.
TEST_P(GitDoorsTest, AWorkTreeOutsideIsRefused) {
    const fs::path wt = outside.path() / "wt";
    testing::write_file(wt / "a.txt", "OUTSIDE-SECRET one\n");
    // With this key git takes its files from the named folder, although the git folder itself is
    // inside the project.
    config(repo / ".git/config", "core.worktree", wt.string());
    for (const auto& [verb, args] : std::vector<std::pair<std::string, Args>>{
             {"grep", {"-e", "one"}}, {"diff", {}}, {"status", {}}}) {
        // Tried from the git folder, from below it and from the top of the project, since git
        // settles the work tree differently depending on where it starts.
        for (const char* cwd : {".git", ".git/refs", "."}) {
            SCOPED_TRACE(verb + " in " + cwd);
            auto r = call({{"subcommand", verb}, {"args", args}, {"cwd", cwd}});
            expect_refused(r, kOutsideText);
            EXPECT_EQ(text_of(r).find("OUTSIDE-"), std::string::npos);
        }
    }
}

// Paths that make git read a file outside: a second diff path outside the repository (git then
// compares the two as plain files), the revisions file of blame, and the ignore list blame
// reads from its option or from the repository's config.
TEST_P(GitDoorsTest, DiffAndBlameReadNoFileOutside) {
    const fs::path secret = outside.path() / "secret.txt";
    testing::write_file(secret, "OUTSIDE-SECRET line\n");
    // A path that climbs out of the repository with "..", to be tried beside the absolute spelling
    // of the same file.
    const std::string rel = fs::relative(secret, repo).string();
    // A name inside the project whose target is not; the check must follow the link and not trust
    // the spelling.
    fs::create_symlink(secret, repo / "peek.txt");
    // Starts with the closing quote because the path is placed in front of it when the expected
    // message is put together.
    const std::string diff_refusal = "' lies outside the project; diff would compare files there";
    for (const Args& args : std::vector<Args>{{rel, "a.txt"},
                                              {"a.txt", secret.string()},
                                              {"--stat", "--", rel, "a.txt"},
                                              {"peek.txt", "a.txt"}}) {
        SCOPED_TRACE(args[0]);
        auto r = call({{"subcommand", "diff"}, {"args", args}});
        // Picks the outside path of each case: the third word after --stat and --, the second when
        // a.txt comes first, otherwise the first. The message must name that path, not its
        // harmless partner.
        const std::string& path = args[0] == "--stat"  ? args[2]
                                  : args[0] == "a.txt" ? args[1]
                                                       : args[0];
        expect_refused(r, "git_read: '" + path + diff_refusal);
        EXPECT_EQ(text_of(r).find("OUTSIDE-"), std::string::npos);
    }
    const std::vector<std::pair<Args, std::string>> blames = {
        {{"-S", secret.string(), "a.txt"},
         "'-S' (blame -S) reads revisions from a file that may lie outside the project; not "
         "allowed"},
        {{"--ignore-revs-file", secret.string(), "a.txt"},
         "'--ignore-revs-file' (--ignore-revs-file) reads a file that may lie outside the "
         "project; not allowed"},
    };
    for (const auto& [args, refusal] : blames) {
        auto r = call({{"subcommand", "blame"}, {"args", args}});
        expect_refused(r, refusal);
        EXPECT_EQ(text_of(r).find("OUTSIDE-"), std::string::npos);
    }
    // Diff paths inside still compare.
    testing::write_file(repo / "b.txt", "bee\n");
    // Includes a revision, an option and "--", so the path check has to tell these from paths and
    // let a path inside through.
    auto inside = call({{"subcommand", "diff"}, {"args", {"--stat", "HEAD", "--", "a.txt"}}});
    ASSERT_TRUE(inside) << inside.error().to_string();
    EXPECT_NE((*inside)["stdout"].get<std::string>().find("a.txt | 2 +-"), std::string::npos);

    // Set last, because from here on even a plain blame is refused. No argument is at fault this
    // time: the file comes from the config, so checking arguments alone would not catch it.
    config(repo / ".git/config", "blame.ignoreRevsFile", secret.string());
    auto by_config = call({{"subcommand", "blame"}, {"args", {"a.txt"}}});
    expect_refused(by_config,
                   "git_read: the repository's blame.ignoreRevsFile names a file outside the "
                   "project (" +
                       secret.string() + "); blame would read it");
    // The message does give the path of the file; what must not appear is its content.
    EXPECT_EQ(text_of(by_config).find("OUTSIDE-"), std::string::npos);
}

// A `.git` file swapped for a named pipe between the look at it and its opening: finding the
// repository must not wait for a writer that never comes.
TEST(GitRepository, ADotGitSwappedForAPipeIsNotWaitedOn) {
    testing::ScratchHome scratch;
    const fs::path root = fs::canonical(scratch.path());
    const fs::path sub = root / "sub";
    testing::write_file(sub / ".git", "gitdir: ../elsewhere.git\n");
    // Made beforehand next to .git, so the thread can trade the two names again and again without
    // creating anything.
    ASSERT_EQ(::mkfifo((sub / "pipe").c_str(), 0600), 0);
    // O_PATH handles serve only as starting points for calls relative to a folder, which is how
    // both find and the swapping thread use them.
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int sub_fd = ::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Checked before a thread exists: an ASSERT that returned while a std::thread was still
    // joinable would end the whole process.
    ASSERT_GE(root_fd, 0);
    ASSERT_GE(sub_fd, 0);
    std::atomic<bool> stop{false};
    // The exchange is one atomic step, so .git exists at each moment and is either the file or the
    // pipe. A delete and a rename would leave gaps in which the lookup finds nothing and the case
    // is not tested.
    std::thread swapper([&] {
        while (!stop) (void)::renameat2(sub_fd, ".git", sub_fd, "pipe", RENAME_EXCHANGE);
    });
    // Runs apart from the test's thread so that a lookup that blocks can be timed out from
    // outside.
    auto lookups = std::async(std::launch::async, [&] {
        // The result is dropped, as it depends on which of the two was in place. Many rounds are
        // needed because the swap has to fall between the look and the opening.
        for (int i = 0; i < 5000 && !stop; ++i) (void)find(root_fd, root, sub_fd, sub);
    });
    // Taken before stop is set, so it records whether the lookups finished by themselves within
    // the time allowed.
    const bool ended = lookups.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    stop = true;
    // A lookup waiting on the pipe is let go, so that the test fails rather than hangs.
    while (lookups.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // A blocked opening holds the pipe itself, which may now bear either name, so both are
        // tried on each round.
        for (const char* name : {".git", "pipe"}) {
            // Opening a pipe for writing releases a reader waiting in open. O_NONBLOCK keeps this
            // side from waiting in turn when there is no reader: the call then fails and the
            // descriptor is negative.
            const int fd = ::openat(sub_fd, name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    // Has to come before the handles are closed, since the thread uses sub_fd until it ends.
    swapper.join();
    ::close(root_fd);
    ::close(sub_fd);
    // Judged after the thread is joined and the handles are closed, so a failure leaves nothing
    // running.
    EXPECT_TRUE(ended) << "finding the repository waited on a pipe put in place of .git";
}

}  // namespace
}  // namespace kestrova::tools::git
