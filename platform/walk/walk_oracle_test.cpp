// The walker's ignore verdicts checked against git itself on generated trees.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/walk/walk.h"
#include "testing/scratch_dir.h"

namespace kestrova::platform::walk {
namespace {

namespace fs = std::filesystem;

// Builds small git repositories in a scratch folder and checks that the walk keeps and drops the
// same entries as git. Each test writes a tree with its ignore files and then calls
// compare_with_git(), which walks the repository, puts the same questions to the git command and
// compares the answers as sets, since the walk has no sorted order. The fixture runs git with its
// own HOME and an init'ed repository, so SetUp() must finish before git() is used. One test spells
// out its rules by hand, one replaces ignore files with links and folders, and one draws trees
// from seeded random numbers.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.insert(line);
    }
    return out;
}

class GitOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        repo_ = base_ / "repo";
        fs::create_directories(repo_);
        // git must see no configuration of the machine's user.
        env_ = "HOME='" + base_.native() + "' XDG_CONFIG_HOME='" + base_.native() +
               "/xdg' GIT_CONFIG_NOSYSTEM=1 ";
        ASSERT_EQ(std::system(("cd '" + repo_.native() + "' && " + env_ + "git init -q .").c_str()),
                  0);
    }

    // Runs inside the repository, so git prints paths relative to its root, the same form
    // compare_with_git() gives the walk's paths.
    std::string git(const std::string& args) {
        return run("cd '" + repo_.native() + "' && " + env_ + "git " + args);
    }

    void write(const fs::path& rel, const std::string& text) {
        fs::create_directories((repo_ / rel).parent_path());
        std::ofstream(repo_ / rel, std::ios::binary) << text;
    }

    // Walks the repository as git sees it: no hiding, .git itself left out.
    void compare_with_git() {
        WalkBuilder b(repo_);
        // The excludes path names a file no test creates, matching the empty configuration git
        // gets from env_. The filter keeps .git from being entered as well as yielded.
        b.hidden(false).global_excludes_file(base_ / "none").filter_entry([](const Entry& e) {
            return e.file_name() != ".git";
        });
        // dirs starts with "" because the parent of a top-level entry such as "a.txt" is the empty
        // path, while the start itself comes out as "." and is skipped below.
        std::set<std::string> yielded, files, dirs{""};
        Walk w = b.build();
        while (auto item = w.next()) {
            ASSERT_TRUE(item->has_value()) << item->error().message;
            const std::string rel = fs::path((*item)->path).lexically_relative(repo_).native();
            if (rel == ".") continue;
            yielded.insert(rel);
            if ((*item)->is_dir()) dirs.insert(rel);
            // git counts a link as a file of its own.
            if ((*item)->is_file() || (*item)->is_symlink()) files.insert(rel);
        }

        // Every file git would offer to add is exactly every file the walk yields.
        EXPECT_EQ(files, lines(git("ls-files --others --exclude-standard")));

        // Every entry whose folder was walked: yielded exactly when git does not ignore it.
        std::vector<std::string> candidates;
        for (auto it = fs::recursive_directory_iterator(repo_);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(repo_).native();
            if (rel == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            // Below a folder the walk did not enter, nothing can be yielded, so those entries are
            // not judged one by one. With "build/" ignored, "build" is a candidate but
            // "build/x.txt" is not.
            const std::string parent = fs::path(rel).parent_path().native();
            if (dirs.count(parent)) candidates.push_back(rel);
        }
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before git reads it.
        std::ofstream(base_ / "candidates") << [&] {
            std::string s;
            for (const auto& c : candidates) s += c + "\n";
            return s;
        }();
        // check-ignore prints just the ignored paths and exits with 1 when there are none; run()
        // drops the exit status, so that case is simply an empty set.
        const auto ignored = lines(
            git("check-ignore --no-index --stdin < '" + (base_ / "candidates").native() + "'"));
        for (const auto& c : candidates) {
            EXPECT_EQ(yielded.count(c) == 1, ignored.count(c) == 0)
                << "path " << c << (ignored.count(c) ? " ignored by git" : " kept by git");
        }
    }

    // Must stay declared before base_, whose initialiser reads scratch_.path().
    testing::ScratchDir scratch_{"kestrova-oracle"};
    fs::path base_ = scratch_.path(), repo_;
    std::string env_;
};

TEST_F(GitOracle, HandWrittenRules) {
    write(".gitignore",
          "# comment\n*.log\n!keep.log\nbuild/\n/rooted.txt\nsrc/*.rs\n**/docs/*.md\na/**/z.rs\n"
          "out/**\n!out/keep.txt\n\\#hash\ntrail.txt   \n[xy].dat\nnested/\n");
    write("keep.log", "");
    write("drop.log", "");
    write("sub/keep.log", "");
    write("sub/drop.log", "");
    write("build/x.txt", "");
    write("sub/build", "");  // a file: "build/" matches folders only
    write("rooted.txt", "");
    write("sub/rooted.txt", "");
    write("src/a.rs", "");
    write("src/deep/b.rs", "");
    write("docs/a.md", "");
    write("x/y/docs/b.md", "");
    write("docs/c.txt", "");
    write("a/z.rs", "");
    write("a/b/c/z.rs", "");
    write("out/keep.txt", "");
    write("out/drop.txt", "");
    write("out/deeper/drop.txt", "");
    write("#hash", "");
    write("trail.txt", "");
    write("x.dat", "");
    write("z.dat", "");
    // Has no effect, as "nested/" in the root file already drops the folder and a file cannot be
    // brought back from below an ignored folder.
    write("nested/.gitignore", "!*.txt\n");
    write("nested/a.txt", "");
    // "!/top.txt" is anchored to n2, so n2/top.txt is kept while n2/s/top.txt still falls to
    // "*.txt".
    write("n2/.gitignore", "*.txt\n!/top.txt\nsub/\n");
    write("n2/top.txt", "");
    write("n2/low.txt", "");
    write("n2/s/top.txt", "");
    write("n2/sub/file.md", "");
    write(".git/info/exclude", "*.excl\n");
    write("a.excl", "");
    compare_with_git();
}

// git reads no ignore file in the work tree through a link, and passes over one that is a
// folder; the walk agrees with it on both.
TEST_F(GitOracle, IgnoreFilesThatAreLinksOrFolders) {
    // Lies beside the repository, not in it; if the links to it were read as rules, the .log and
    // .txt files would vanish.
    std::ofstream(base_ / "outside-rules") << "*.log\n*.txt\n";
    fs::create_symlink(base_ / "outside-rules", repo_ / ".gitignore");
    write("a/x.log", "");
    write("a/y.txt", "");
    fs::create_symlink("../.gitignore", repo_ / "a" / ".gitignore");
    write("b/x.log", "");
    write("b/y.txt", "");
    fs::create_directories(repo_ / "b" / ".gitignore");
    // A regular ignore file as the counterpart: c/x.log goes, c/y.txt stays.
    write("c/.gitignore", "*.log\n");
    write("c/x.log", "");
    write("c/y.txt", "");
    write("top.log", "");
    compare_with_git();
}

TEST_F(GitOracle, GeneratedTrees) {
    const std::vector<std::string> dir_names = {"a", "b", "src", "build", "docs", "lib", "tmp"};
    const std::vector<std::string> file_names = {"x.txt",    "y.log", "z.rs", "keep.log",
                                                 "Makefile", "tmp",   "a.md", "b"};
    const std::vector<std::string> patterns = {
        "*.log",   "!keep.log",     "build/", "/tmp",  "src/*.rs", "**/docs",   "a/**/z.rs",
        "docs/**", "!docs/x.txt",   "b/",     "*.t?t", "[xy].*",   "/a/b/",     "lib",
        "!lib/",   "**/b/**/y.log", "*.md",   "!a.md", "Makefile", "z.rs/",     "**/tmp/**",
        "!*/",     "src/",          "*",      "!z.rs", "/b",       "a/*/x.txt", "[!a-m]*",
    };
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        fs::remove_all(repo_);
        fs::create_directories(repo_);
        ASSERT_EQ(std::system(("cd '" + repo_.native() + "' && " + env_ + "git init -q .").c_str()),
                  0);
        // Fixed seeds and a plain modulo in pick() give the same trees on each run, so a failing
        // seed can be repeated.
        std::mt19937 rng(seed);
        auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
        // Folders up to three deep, each with a few files and maybe an ignore file.
        std::vector<std::string> folders{""};
        for (int i = 0; i < 14; ++i) {
            const std::string parent = pick(folders);
            // Two slashes mean the parent is already three deep, as in "a/b/src", so this round
            // adds no folder.
            if (std::count(parent.begin(), parent.end(), '/') >= 2) continue;
            folders.push_back(parent.empty() ? pick(dir_names) : parent + "/" + pick(dir_names));
        }
        for (const auto& f : folders) {
            for (int k = 0; k < 4; ++k) {
                const std::string name = pick(file_names);
                const std::string rel = f.empty() ? name : f + "/" + name;
                if (fs::is_directory(repo_ / rel)) continue;
                // "tmp" and "b" are both file and folder names. A file "b" written now would block
                // a listed folder "b" or "b/src" that is created later, when its first file is
                // written.
                bool clash = false;
                for (const auto& other : folders)
                    clash = clash || other == rel || other.starts_with(rel + "/");
                if (!clash) write(rel, "");
            }
            if (rng() % 3 != 0) {
                std::string gi;
                const int n = 1 + static_cast<int>(rng() % 4);
                for (int k = 0; k < n; ++k) gi += pick(patterns) + "\n";
                write(f.empty() ? ".gitignore" : f + "/.gitignore", gi);
            }
        }
        compare_with_git();
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace kestrova::platform::walk
