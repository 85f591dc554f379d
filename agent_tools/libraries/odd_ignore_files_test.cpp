// Ignore files that are not plain files (a committed link to /dev/zero, a FIFO, a folder, a link
// leading out of the tree, one larger than any real one) through every caller that walks a
// project: list_dir, search_files, code_grep and the indexer. Each call runs in a process of its
// own under a memory cap and a deadline, and must answer as it does for the tree without them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/walk/walk.h"
#include "testing/memory_cap.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools {
namespace {

namespace fs = std::filesystem;

// Far more than a call on these small trees needs, far less than an unbounded read takes.
constexpr rlim_t kMemoryCap = rlim_t(1) << 30;
// Ample for a call on these small trees, under a sanitizer and a loaded machine too.
constexpr auto kDeadline = std::chrono::seconds(60);

struct ChildAnswer {
    bool in_time = false;
    int status = 0;
    std::string out;  // standard output and error together

    std::string how() const {
        if (!in_time) return "no answer within the deadline";
        if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
        return "exit " + std::to_string(WEXITSTATUS(status)) + ": " + out;
    }
};

// Runs the test's child program with `args` under the memory cap (where no sanitizer holds the
// address space) and kills it at the deadline.
ChildAnswer run_child(const std::vector<std::string>& args, const fs::path& home) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> env_text = {"HOME=" + home.string(),
                                         "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    std::string program = KESTROVA_TOOL_CALL_CHILD;
    argv.push_back(program.data());
    std::vector<std::string> own = args;
    for (auto& a : own) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        if (!testing::kSanitized) {
            struct rlimit cap {};
            cap.rlim_cur = cap.rlim_max = kMemoryCap;
            if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(91);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(92);
    }
    ::close(fds[1]);
    ChildAnswer answer;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool open = true;
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0)
            answer.out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0)
            open = false;
    }
    ::close(fds[0]);
    if (open) ::kill(pid, SIGKILL);
    ::waitpid(pid, &answer.status, 0);
    answer.in_time = !open;
    return answer;
}

class OddIgnoreFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home_);
        testing::write_file(base_ / "outside-rules", "*.txt\n*.rs\n");
    }

    // A git repository made with git, its files committed.
    fs::path make_project(const std::string& name) {
        const fs::path root = base_ / name;
        testing::write_file(root / "src/lib.rs", "pub fn needle() {}\n");
        testing::write_file(root / "src/util/more.rs", "// needle here too\n");
        testing::write_file(root / "notes.txt", "a needle in the notes\n");
        testing::write_file(root / "README.md", "# needle\n");
        testing::git(root, "init -q .");
        testing::git(root, "add -A");
        testing::git(root, "commit -qm files");
        return root;
    }

    // What each caller answers over `root`: the indexer first, which code_grep then reads.
    std::vector<std::pair<std::string, std::string>> answers(const fs::path& root) {
        std::vector<std::pair<std::string, std::string>> out;
        auto call = [&](const std::string& what, std::vector<std::string> args) {
            args.insert(args.begin(), root.string());
            const ChildAnswer a = run_child(args, home_);
            if (!a.in_time || !WIFEXITED(a.status) || WEXITSTATUS(a.status) != 0) {
                out.emplace_back(what, a.how());
                return;
            }
            std::string said = a.out;
            if (said.starts_with("ok ")) {
                // Matches come in the order the walk meets files; that order is not compared.
                auto answer = nlohmann::json::parse(said.substr(3), nullptr, false);
                if (answer.contains("matches")) {
                    auto& m = answer["matches"];
                    std::sort(m.begin(), m.end(),
                              [](const auto& x, const auto& y) { return x.dump() < y.dump(); });
                }
                said = "ok " + answer.dump();
            }
            if (what == "index") {
                // "[index] ROOT: N files, ..." with a timing after it.
                std::smatch m;
                said = std::regex_search(a.out, m, std::regex(R"(: (\d+) files,)")) ? m[1].str()
                                                                                    : a.out;
            }
            out.emplace_back(what, said);
        };
        call("index", {"index"});
        call("list_dir", {"list_dir", R"({"path": ".", "max_depth": 10})"});
        call("search_files", {"search_files", R"({"path": ".", "pattern": "*.{rs,txt,md}"})"});
        call("code_grep", {"code_grep", R"({"pattern": "needle"})"});
        return out;
    }

    testing::TempDir tmp_;
    fs::path base_ = tmp_.path();
    fs::path home_ = base_ / "home";
};

TEST_F(OddIgnoreFilesTest, EveryCallerAnswersAsForTheTreeWithoutThem) {
    const auto plain = answers(make_project("plain"));
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain[0].second, "4") << "the indexer's count of the plain tree";
    for (std::size_t i = 1; i < plain.size(); ++i) {
        const auto& [what, said] = plain[i];
        ASSERT_TRUE(said.starts_with("ok ")) << what << ": " << said;
        for (const char* file : {"src/lib.rs", "src/util/more.rs", "notes.txt", "README.md"})
            EXPECT_NE(said.find(std::string("\"") + file + "\""), std::string::npos)
                << what << " misses " << file << ": " << said;
    }

    // Rules that would hide every file, in a file larger than any real ignore file.
    const auto oversized = [](const fs::path& at) {
        std::string text = "*\n";
        text.resize(platform::walk::kMaxIgnoreFileBytes + 1, '#');
        testing::write_file(at, text);
    };
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> make;
        bool commit;  // committed with git (a FIFO or a folder cannot be)
    };
    const fs::path outside = base_ / "outside-rules";
    const std::vector<Case> cases = {
        {".gitignore a link to /dev/zero",
         [](const fs::path& r) { fs::create_symlink("/dev/zero", r / ".gitignore"); }, true},
        {"src/.gitignore a link to /dev/zero",
         [](const fs::path& r) { fs::create_symlink("/dev/zero", r / "src/.gitignore"); }, true},
        {".ignore a link to /dev/zero",
         [](const fs::path& r) { fs::create_symlink("/dev/zero", r / ".ignore"); }, true},
        {".gitignore a FIFO",
         [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / ".gitignore").c_str(), 0600), 0); },
         false},
        {".ignore a FIFO",
         [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / ".ignore").c_str(), 0600), 0); }, false},
        {"src/.gitignore a FIFO",
         [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "src/.gitignore").c_str(), 0600), 0); },
         false},
        {".git/info/exclude a FIFO",
         [](const fs::path& r) {
             fs::create_directories(r / ".git/info");
             fs::remove(r / ".git/info/exclude");
             ASSERT_EQ(::mkfifo((r / ".git/info/exclude").c_str(), 0600), 0);
         },
         false},
        {".gitignore a folder",
         [](const fs::path& r) { fs::create_directories(r / ".gitignore/inner"); }, false},
        {".gitignore a link to rules outside the tree",
         [&](const fs::path& r) { fs::create_symlink(outside, r / ".gitignore"); }, true},
        {".gitignore larger than any real one",
         [&](const fs::path& r) { oversized(r / ".gitignore"); }, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = make_project("case" + std::to_string(++n));
        c.make(root);
        if (c.commit) {
            testing::git(root, "add -f -A");
            testing::git(root, "commit -qm odd");
        }
        const auto got = answers(root);
        ASSERT_EQ(got.size(), plain.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].second, plain[i].second) << got[i].first;
    }
}

}  // namespace
}  // namespace kestrova::tools
