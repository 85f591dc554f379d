#include "agent_tools/libraries/filesystem/git_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_tools/executor/dispatcher.h"
#include "agent_tools/families.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::files {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class GitHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        repo = tmp.path() / "repo";
        fs::create_directories(repo);
        testing::git(repo, "init -q -b main");
    }
    // Commits everything with a fixed author time; gives the short id.
    std::string commit(const std::string& message, int day) {
        testing::git(repo, "add -A");
        std::string date = "GIT_AUTHOR_DATE='2024-01-" + std::string(day < 10 ? "0" : "") +
                           std::to_string(day) + "T10:00:00+02:00'";
        testing::write_file(tmp.path() / "msg.txt", message + "\n");
        testing::git(repo, "commit -q --allow-empty -F " + testing::quote(tmp.path() / "msg.txt"),
                     date);
        return trimmed(testing::git(repo, "rev-parse --short HEAD"));
    }
    testing::TempDir tmp;
    fs::path repo;
};

TEST_F(GitHistoryTest, OutsideAnyRepositoryThereIsNone) {
    testing::write_file(tmp.path() / "loose.txt", "x");
    EXPECT_FALSE(file_history(tmp.path() / "loose.txt", 5, false));
    EXPECT_FALSE(file_history("loose.txt", 0, false));
}

TEST_F(GitHistoryTest, StatusWordsWithoutCommits) {
    testing::write_file(repo / "new.txt", "n");
    testing::write_file(repo / ".gitignore", "*.log\n");
    testing::write_file(repo / "debug.log", "l");
    testing::write_file(repo / "staged.txt", "s");
    testing::git(repo, "add staged.txt");

    auto untracked = file_history(repo / "new.txt", 5, false);
    ASSERT_TRUE(untracked);
    EXPECT_EQ(untracked->status, "untracked");
    EXPECT_FALSE(untracked->last_change);
    EXPECT_FALSE(untracked->note);
    ASSERT_TRUE(untracked->commits);
    EXPECT_TRUE(untracked->commits->empty());
    EXPECT_EQ(to_json(*untracked).dump(), R"({"commits":[],"status":"untracked"})");

    auto added = file_history(repo / "staged.txt", 0, false);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, "added");
    EXPECT_FALSE(added->last_change);
    EXPECT_FALSE(added->commits);
    EXPECT_EQ(to_json(*added).dump(), R"({"status":"added"})");

    EXPECT_EQ(file_history(repo / "debug.log", 0, false)->status, "ignored");
}

// Makes `path` a sparse file of `size` bytes: no disk, however large.
void sparse(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// A status has the library read every ignore and attribute file from the work tree's top down
// to the file whole, and wait on one that is a FIFO. One past the ignore files' cap (a sparse
// file costs nothing to make) or a FIFO is not given to it: the status is "unknown" and the note
// says which file and why. A file at the cap is still read.
TEST_F(GitHistoryTest, HugeOrFifoRuleFilesAreNotRead) {
    testing::write_file(repo / "sub/f.txt", "x\n");
    commit("C1", 1);
    fs::create_directories(repo / ".git/info");
    const std::uint64_t cap = 4 << 20;
    struct Case {
        fs::path file;
        off_t size;  // -1: a FIFO
        std::string why;
    } cases[] = {
        {repo / "sub/.gitignore", 64 << 20, fmt::format("holds {} bytes (max {})", 64 << 20, cap)},
        {repo / ".gitattributes", static_cast<off_t>(cap) + 1,
         fmt::format("holds {} bytes (max {})", cap + 1, cap)},
        {repo / ".git/info/exclude", 1 << 30, fmt::format("holds {} bytes (max {})", 1 << 30, cap)},
        {repo / "sub/.gitattributes", -1, "is a FIFO"},
        {repo / ".gitignore", -1, "is a FIFO"},
    };
    for (const auto& c : cases) {
        fs::remove(c.file);
        if (c.size < 0) {
            ASSERT_EQ(::mkfifo(c.file.c_str(), 0644), 0);
        } else {
            sparse(c.file, c.size);
        }
        auto h = file_history(repo / "sub/f.txt", 1, false);
        ASSERT_TRUE(h);
        ASSERT_EQ(h->status, "unknown") << c.file;
        EXPECT_EQ(h->note, "status not read: " + c.file.string() + " " + c.why);
        // The history itself is still walked.
        ASSERT_TRUE(h->last_change);
        EXPECT_EQ(h->last_change->subject, "C1");
        fs::remove(c.file);
    }
    // At the cap the file is read as the library reads it: all NULs, no rule.
    sparse(repo / "sub/.gitignore", static_cast<off_t>(cap));
    EXPECT_EQ(file_history(repo / "sub/f.txt", 0, false)->status, "clean");

    // A ".git" FIFO where the library would look for a linked work tree's pointer: no history,
    // and no wait.
    testing::write_file(repo / "sub/inner/g.txt", "g\n");
    ASSERT_EQ(::mkfifo((repo / "sub/inner/.git").c_str(), 0644), 0);
    EXPECT_FALSE(file_history(repo / "sub/inner/g.txt", 0, false));
}

TEST_F(GitHistoryTest, LastChangeAndBoundedList) {
    testing::write_file(repo / "f.txt", "v1\n");
    testing::write_file(repo / "other.txt", "o1\n");
    std::string c1 = commit("C1 brings f", 1);
    testing::write_file(repo / "other.txt", "o2\n");
    commit("C2 other", 2);
    testing::write_file(repo / "f.txt", "v2\n");
    std::string c3 = commit("C3 changes f", 3);
    testing::write_file(repo / "other.txt", "o3\n");
    commit("C4 other", 4);
    testing::write_file(repo / "other.txt", "o4\n");
    commit("C5 other", 5);

    auto plain = file_history(repo / "f.txt", 0, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, "clean");
    ASSERT_TRUE(plain->last_change);
    EXPECT_EQ(plain->last_change->sha, c3);
    EXPECT_EQ(plain->last_change->subject, "C3 changes f");
    EXPECT_EQ(plain->last_change->author, "Ada Author");
    EXPECT_EQ(plain->last_change->date, "2024-01-03T08:00:00Z");
    EXPECT_FALSE(plain->commits);
    EXPECT_FALSE(plain->note);

    auto listed = file_history(repo / "f.txt", 5, false);
    ASSERT_TRUE(listed && listed->commits);
    ASSERT_EQ(listed->commits->size(), 2u);
    EXPECT_EQ((*listed->commits)[0].sha, c3);
    EXPECT_EQ((*listed->commits)[1].sha, c1);
    EXPECT_EQ(*listed->last_change, (*listed->commits)[0]);

    auto one = file_history(repo / "f.txt", 1, false);
    ASSERT_EQ(one->commits->size(), 1u);

    // A work-tree change shows as modified.
    testing::write_file(repo / "f.txt", "dirty\n");
    EXPECT_EQ(file_history(repo / "f.txt", 0, false)->status, "modified");
    // A file not in HEAD has no last change.
    testing::write_file(repo / "fresh.txt", "x");
    EXPECT_FALSE(file_history(repo / "fresh.txt", 0, false)->last_change);
}

TEST_F(GitHistoryTest, RenamedFileHistoryStartsAtTheRename) {
    testing::write_file(repo / "old.txt", "same\n");
    commit("add old", 1);
    testing::git(repo, "mv old.txt new.txt");
    std::string moved = commit("rename", 2);
    auto h = file_history(repo / "new.txt", 10, false);
    ASSERT_TRUE(h && h->commits);
    ASSERT_EQ(h->commits->size(), 1u);
    EXPECT_EQ((*h->commits)[0].sha, moved);
}

TEST_F(GitHistoryTest, MergesAreListedOnlyWhenTheyDiffer) {
    testing::write_file(repo / "f.txt", "base\n");
    testing::write_file(repo / "g.txt", "base\n");
    commit("base", 1);
    testing::git(repo, "checkout -q -b side");
    testing::write_file(repo / "f.txt", "side\n");
    testing::write_file(repo / "g.txt", "side\n");
    std::string side = commit("side changes", 2);
    testing::git(repo, "checkout -q main");
    testing::write_file(repo / "other.txt", "main\n");
    commit("main other", 3);
    // f.txt takes the side's content (same as a parent): not a change of the merge.
    // g.txt gets content of its own: the merge changed it.
    testing::git(repo, "merge -q --no-commit side");
    testing::write_file(repo / "g.txt", "merged\n");
    std::string merge = commit("merge", 4);

    auto f = file_history(repo / "f.txt", 10, false);
    ASSERT_TRUE(f && f->last_change);
    EXPECT_EQ(f->last_change->sha, side);
    auto g = file_history(repo / "g.txt", 10, false);
    ASSERT_TRUE(g && g->last_change);
    EXPECT_EQ(g->last_change->sha, merge);
}

TEST_F(GitHistoryTest, TrailersAndBodies) {
    testing::write_file(repo / "f.txt", "1\n");
    commit(
        "Subject line\n\nWhy it changed.\nMore why.\n\n"
        "Co-authored-by: Bea Builder <bea@example.com>\n"
        "CO-AUTHORED-BY:  Cy Coder  \n"
        "Signed-off-by: Ada Author <ada@example.com>",
        1);
    auto h = file_history(repo / "f.txt", 1, false);
    ASSERT_TRUE(h && h->last_change);
    const auto& c = *h->last_change;
    EXPECT_EQ(c.co_authors, (std::vector<std::string>{"Bea Builder", "Cy Coder"}));
    EXPECT_EQ(c.trailers,
              (std::vector<std::string>{"Signed-off-by: Ada Author <ada@example.com>"}));
    EXPECT_EQ(c.subject, "Subject line");
    EXPECT_FALSE(c.body);

    auto full = file_history(repo / "f.txt", 1, true);
    ASSERT_TRUE(full->last_change->body);
    EXPECT_EQ(full->last_change->body->substr(0, 25), "Why it changed.\nMore why.");

    testing::write_file(repo / "f.txt", "2\n");
    commit("Only a subject", 2);
    auto bare = file_history(repo / "f.txt", 1, true);
    EXPECT_FALSE(bare->last_change->body);
    Json j = to_json(*bare->last_change);
    EXPECT_FALSE(j.contains("co_authors"));
    EXPECT_FALSE(j.contains("trailers"));
    EXPECT_FALSE(j.contains("body"));
}

TEST_F(GitHistoryTest, WorkspaceThroughALinkStillFindsTheFile) {
    testing::write_file(repo / "src" / "f.txt", "1\n");
    std::string c = commit("add", 1);
    fs::create_directory_symlink(repo, tmp.path() / "link");
    auto h = file_history(tmp.path() / "link" / "src" / "f.txt", 0, false);
    ASSERT_TRUE(h && h->last_change);
    EXPECT_EQ(h->last_change->sha, c);
}

TEST_F(GitHistoryTest, ReadFileCarriesHistory) {
    testing::write_file(repo / "a.md", "# t\n");
    std::string c = commit("docs", 1);
    ToolExecutor exec = workspace_executor(ExecutionContext(repo), nullptr);
    auto r = exec.execute("read_file", {{"path", "a.md"}, {"history", 80}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["history"]["status"], "clean");
    EXPECT_EQ((*r)["history"]["last_change"]["sha"], c);
    EXPECT_EQ((*r)["history"]["commits"].size(), 1u);
    auto zero = exec.execute("read_file", {{"path", "a.md"}, {"history", 0}});
    EXPECT_FALSE((*zero)["history"].contains("commits"));
}

TEST_F(GitHistoryTest, WalkBudgetStopsLongHistories) {
    // 300 commits that never touch f.txt, on top of the one that added it; the
    // budget is cut to 100 commits so the test stays small.
    testing::write_file(repo / "f.txt", "old\n");
    commit("add f", 1);
    std::string script = tmp.path() / "import.txt";
    {
        std::ofstream out(script);
        std::string parent = trimmed(testing::git(repo, "rev-parse HEAD"));
        for (int i = 0; i < 300; ++i) {
            out << "commit refs/heads/main\n"
                << "committer Ada <a@example.com> " << (1704096000 + i) << " +0000\n"
                << "data 2\nc\n";
            if (i == 0) out << "from " << parent << "\n";
            std::string body = std::to_string(i) + "\n";
            out << "M 100644 inline other.txt\ndata " << body.size() << "\n" << body << "\n";
        }
    }
    testing::git(repo, "fast-import --quiet < " + testing::quote(script));
    testing::git(repo, "reset -q --hard main");
    auto h = file_history(repo / "f.txt", 3, false, WalkBudget{100, 60000});
    ASSERT_TRUE(h);
    ASSERT_TRUE(h->note);
    EXPECT_EQ(h->note->substr(0, 39), "history walk stopped after 100 commits ");
    const std::string head = "history walk stopped after ";
    const std::string tail =
        " ms) before it reached what was asked; older changes were not scanned";
    ASSERT_EQ(h->note->rfind(head, 0), 0u) << *h->note;
    ASSERT_GT(h->note->size(), head.size() + tail.size());
    EXPECT_EQ(h->note->substr(h->note->size() - tail.size()), tail);
    // "<count> commits (<ms>" in between.
    std::string middle = h->note->substr(head.size(), h->note->size() - head.size() - tail.size());
    size_t sep = middle.find(" commits (");
    ASSERT_NE(sep, std::string::npos) << *h->note;
    EXPECT_LE(std::stoull(middle.substr(0, sep)), kMaxWalkedCommits);
    EXPECT_TRUE(h->commits && h->commits->empty());
    EXPECT_FALSE(h->last_change);
    // With the whole budget the same walk reaches the commit that added the file.
    auto whole = file_history(repo / "f.txt", 3, false, WalkBudget{100000, 60000});
    ASSERT_TRUE(whole && whole->last_change);
    EXPECT_FALSE(whole->note);
    EXPECT_EQ(whole->last_change->subject, "add f");
    // A zero time budget stops at once, before the first commit.
    auto rushed = file_history(repo / "f.txt", 0, false, WalkBudget{100000, -1});
    ASSERT_TRUE(rushed && rushed->note);
    EXPECT_EQ(rushed->note->substr(0, 37), "history walk stopped after 0 commits ");
}

}  // namespace
}  // namespace kestrova::tools::files
