#include "agent_tools/libraries/git/git_read.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/git/policy.h"
#include "testing/tool_workspace.h"

namespace kestrova_agent_tools::libraries::git::git_read {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using testing::TempDir;

const Args kPrefix = {"--no-pager", "--no-optional-locks", "-c", "color.ui=never",
                      "-c",         "core.quotepath=off"};

Args with_prefix(Args rest) {
    Args out = kPrefix;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(GitPolicy, AcceptedArgumentLists) {
    struct Case {
        const char* verb;
        Args args;
        Args expected;  // after the prefix
    };
    const Case cases[] = {
        {"log", {"-n", "5", "--format=%h %s"}, {"log", "-n", "5", "--format=%h %s"}},
        {"diff", {}, {"diff", "--no-ext-diff"}},
        {"diff",
         {"--stat", "--word-diff", "--exit-code"},
         {"diff", "--no-ext-diff", "--stat", "--word-diff", "--exit-code"}},
        {"show", {"--no-ext-diff"}, {"show", "--no-ext-diff"}},
        {"tag", {"release-*"}, {"tag", "--list", "release-*"}},
        {"tag", {"--contains", "HEAD"}, {"tag", "--list", "--contains", "HEAD"}},
        {"branch", {"--show-current"}, {"branch", "--show-current"}},
        {"branch", {"-a"}, {"branch", "--list", "-a"}},
        {"branch", {"--show-current", "-a"}, {"branch", "--list", "--show-current", "-a"}},
        {"stash", {"show", "-p"}, {"stash", "show", "-p"}},
        {"stash", {"list"}, {"stash", "list"}},
        {"worktree", {"list"}, {"worktree", "list"}},
        {"reflog", {"show"}, {"reflog", "show"}},
        {"reflog", {"-n", "5"}, {"reflog", "-n", "5"}},
        {"reflog", {"-n", "", "expire"}, {"reflog", "-n", "", "expire"}},
        {"grep", {"-o", "needle"}, {"grep", "-o", "needle"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.verb);
        auto argv = policy::build_argv(k.verb, k.args);
        ASSERT_TRUE(argv) << argv.error();
        EXPECT_EQ(*argv, with_prefix(k.expected));
    }
}

TEST(GitPolicy, RefusedArgumentLists) {
    const std::string allowed = policy::allowed_verbs();
    struct Case {
        const char* verb;
        Args args;
        std::string error;
    };
    auto writes = [](const std::string& arg, const std::string& option) {
        return "'" + arg + "' (" + option +
               ") writes, runs a program, or reads outside the repo; not allowed";
    };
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
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.verb) + " " + (k.args.empty() ? "" : k.args[0]));
        auto argv = policy::build_argv(k.verb, k.args);
        ASSERT_FALSE(argv);
        EXPECT_EQ(argv.error(), k.error);
    }
}

// The tool against a real repository made here.
class GitReadTest : public ::testing::Test {
  protected:
    TempDir base, outside;
    fs::path repo = base.path() / "repo";
    std::optional<executor::context::ExecutionContext> ctx;
    GitReadTool tool;

    void SetUp() override {
        ::unsetenv("SHELL");  // no login-shell probe: git comes from the test's PATH
        fs::create_directories(repo);
        testing::git(repo, "init -q -b main");
        testing::write_file(repo / "a.txt", "one\n");
        testing::git(repo, "add a.txt");
        testing::git(repo, "commit -q -m first");
        testing::git(repo, "tag v1");
        testing::write_file(repo / "a.txt", "two\n");
        ctx.emplace(repo);
    }
    [[nodiscard]] ToolResult<Json> run(Json params) const {
        return tool.execute(std::move(params), *ctx);
    }
};

TEST_F(GitReadTest, ReadsHistoryAndState) {
    auto log = run({{"subcommand", "log"}, {"args", {"-n", "1", "--format=%s by %an"}}});
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_EQ((*log)["stdout"], "first by Ada Author\n");
    EXPECT_EQ((*log)["exit_code"], 0);
    EXPECT_EQ((*log)["subcommand"], "log");
    EXPECT_EQ((*log)["args"], Json({"-n", "1", "--format=%s by %an"}));
    EXPECT_EQ((*log)["cwd"], fs::canonical(repo).string());

    auto diff = run({{"subcommand", "diff"}, {"args", {"--stat"}}});
    ASSERT_TRUE(diff);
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
    EXPECT_EQ(testing::git(repo, "branch '--format=%(refname:short)'"), "main\n");
}

TEST_F(GitReadTest, RefusalsAndFolders) {
    auto refused = run({{"subcommand", "commit"}, {"args", {"-m", "x"}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "Invalid argument: 'commit' is not a read-only git verb. Allowed: " +
                  policy::allowed_verbs());

    // A folder that escapes through a link: refused after the arguments passed.
    fs::create_symlink(outside.path(), repo / "escape");
    auto escape = run({{"subcommand", "status"}, {"cwd", "escape"}});
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().to_string(),
              "Invalid argument: cwd escapes workspace root: " + outside.path().string() +
                  " not under " + fs::canonical(repo).string());
    auto both = run({{"subcommand", "status"}, {"args", {"--output=x"}}, {"cwd", "escape"}});
    ASSERT_FALSE(both);
    EXPECT_NE(both.error().to_string().find("'--output=x' (--output)"), std::string::npos);

    // Not a repository: a successful call carrying git's failure.
    executor::context::ExecutionContext plain(outside.path());
    auto not_repo = tool.execute({{"subcommand", "status"}}, plain);
    ASSERT_TRUE(not_repo);
    EXPECT_NE((*not_repo)["exit_code"], 0);
    EXPECT_NE((*not_repo)["stderr"].get<std::string>().find("not a git repository"),
              std::string::npos);

    auto bad = run({{"subcommand", "log"}, {"timeout_ms", 1.5}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), core::error::ToolError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace kestrova_agent_tools::libraries::git::git_read
