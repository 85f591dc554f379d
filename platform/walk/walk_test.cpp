#include "platform/walk/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"

namespace kestrova::platform::walk {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No global excludes file of the machine's user can leak into a test.
        empty_global_ = root_ / "no-global-excludes";
    }

    void touch(const fs::path& rel, const std::string& text = "x") {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }
    void mkdir(const fs::path& rel) { fs::create_directories(root_ / rel); }

    WalkBuilder builder(const fs::path& start) {
        WalkBuilder b(start);
        b.global_excludes_file(empty_global_);
        return b;
    }

    // Relative paths of everything the walk yields below its start, and errors.
    std::set<std::string> collect(WalkBuilder b, std::vector<WalkError>* errors = nullptr,
                                  const fs::path& base = {}) {
        const fs::path rel_base = base.empty() ? root_ : base;
        std::set<std::string> out;
        Walk w = b.build();
        bool first = true;
        while (auto item = w.next()) {
            if (!*item) {
                if (errors) errors->push_back(item->error());
                continue;
            }
            if (first) {
                first = false;
                EXPECT_EQ((*item)->depth, 0u);
                continue;
            }
            out.insert(fs::path((*item)->path).lexically_relative(rel_base).native());
        }
        return out;
    }

    testing::ScratchDir scratch_{"kestrova-walk"};
    fs::path root_ = scratch_.path();
    fs::path empty_global_;
};

using Set = std::set<std::string>;

TEST_F(WalkTest, HiddenEntriesAndDepthLimit) {
    touch("a/b/c/deep.txt");
    touch(".hidden/inside.txt");
    touch("a/.dot");
    touch("top.txt");
    EXPECT_EQ(collect(builder(root_)), (Set{"a", "a/b", "a/b/c", "a/b/c/deep.txt", "top.txt"}));
    EXPECT_EQ(collect(builder(root_).hidden(false)),
              (Set{".hidden", ".hidden/inside.txt", "a", "a/.dot", "a/b", "a/b/c", "a/b/c/deep.txt",
                   "top.txt"}));
    EXPECT_EQ(collect(builder(root_).max_depth(1)), (Set{"a", "top.txt"}));
    EXPECT_EQ(collect(builder(root_).max_depth(2)), (Set{"a", "a/b", "top.txt"}));
    EXPECT_EQ(collect(builder(root_).max_depth(0)), Set{});
}

TEST_F(WalkTest, FolderComesBeforeItsContents) {
    touch("a/b/c.txt");
    touch("a/d.txt");
    std::vector<std::string> order;
    Walk w = builder(root_).build();
    while (auto item = w.next())
        order.push_back(fs::path((*item)->path).lexically_relative(root_).native());
    auto pos = [&](const std::string& s) {
        return std::find(order.begin(), order.end(), s) - order.begin();
    };
    EXPECT_EQ(order.front(), ".");
    EXPECT_LT(pos("a"), pos("a/b"));
    EXPECT_LT(pos("a/b"), pos("a/b/c.txt"));
    EXPECT_LT(pos("a"), pos("a/d.txt"));
}

TEST_F(WalkTest, LinksAreReportedButNotFollowed) {
    touch("real/file.txt");
    fs::create_directory_symlink(root_ / "real", root_ / "linkdir");
    fs::create_symlink(root_ / "real" / "file.txt", root_ / "linkfile");
    Walk w = builder(root_).build();
    std::set<std::string> links;
    while (auto item = w.next()) {
        ASSERT_TRUE(item->has_value());
        if ((*item)->is_symlink()) {
            links.insert(std::string((*item)->file_name()));
            EXPECT_EQ((*item)->type, FileType::Symlink);
        }
    }
    EXPECT_EQ(links, (Set{"linkdir", "linkfile"}));
    EXPECT_EQ(collect(builder(root_)), (Set{"linkdir", "linkfile", "real", "real/file.txt"}));
    // Following: the link's folder is entered; a loop back to an ancestor is an error item.
    fs::create_directory_symlink(root_, root_ / "real" / "loop");
    std::vector<WalkError> errors;
    auto followed = collect(builder(root_).follow_links(true), &errors);
    EXPECT_TRUE(followed.count("linkdir/file.txt"));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].message.find("loop"), std::string::npos);

    // A link back to an ancestor below the start is a loop too.
    fs::remove(root_ / "real" / "loop");
    fs::create_directories(root_ / "deep" / "er");
    fs::create_directory_symlink(root_ / "deep", root_ / "deep" / "er" / "up");
    errors.clear();
    followed = collect(builder(root_).follow_links(true), &errors);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, root_ / "deep" / "er" / "up");
}

TEST_F(WalkTest, StartLinkAndStartFile) {
    touch("real/file.txt");
    fs::create_directory_symlink(root_ / "real", root_ / "start");
    EXPECT_EQ(collect(builder(root_ / "start"), nullptr, root_ / "start"), (Set{"file.txt"}));
    Walk w = builder(root_ / "real" / "file.txt").build();
    auto first = w.next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_TRUE((*first)->is_file());
    EXPECT_EQ((*first)->path, root_ / "real" / "file.txt");
    EXPECT_FALSE(w.next().has_value());
}

TEST_F(WalkTest, FilterRejectionStopsDescentButNotTheStart) {
    touch("node_modules/pkg/index.js");
    touch("src/node_modules/x.js");
    touch("src/main.js");
    auto filter = [](const Entry& e) { return e.file_name() != "node_modules"; };
    EXPECT_EQ(collect(builder(root_).filter_entry(filter)), (Set{"src", "src/main.js"}));
    // A walk that starts inside a rejected folder still lists it.
    EXPECT_EQ(collect(builder(root_ / "node_modules").filter_entry(filter), nullptr,
                      root_ / "node_modules"),
              (Set{"pkg", "pkg/index.js"}));
}

TEST_F(WalkTest, DotIgnoreAppliesOutsideGitButGitignoreDoesNot) {
    touch(".ignore", "skip-me.txt\n");
    touch(".gitignore", "also.txt\n");
    touch("skip-me.txt");
    touch("also.txt");
    touch("keep.txt");
    EXPECT_EQ(collect(builder(root_)), (Set{"also.txt", "keep.txt"}));
    EXPECT_EQ(collect(builder(root_).require_git(false)), (Set{"keep.txt"}));
    mkdir(".git/info");
    touch(".git/info/exclude", "keep.txt\n");
    EXPECT_EQ(collect(builder(root_)), Set{});
    EXPECT_EQ(collect(builder(root_).git_exclude(false)), (Set{"keep.txt"}));
    EXPECT_EQ(collect(builder(root_).git_ignore(false).git_exclude(false)),
              (Set{"also.txt", "keep.txt"}));
    EXPECT_EQ(collect(builder(root_).ignore(false).git_ignore(false).git_exclude(false)),
              (Set{"also.txt", "keep.txt", "skip-me.txt"}));
}

TEST_F(WalkTest, DotIgnoreOutranksGitignoreAndDeeperFilesWin) {
    mkdir(".git");
    touch(".gitignore", "*.gen\n");
    touch(".ignore", "!keep.gen\n");
    touch("keep.gen");
    touch("drop.gen");
    touch("sub/.gitignore", "!*.gen\n");
    touch("sub/back.gen");
    EXPECT_EQ(collect(builder(root_)), (Set{"keep.gen", "sub", "sub/back.gen"}));
}

TEST_F(WalkTest, ParentIgnoreFilesApplyToAWalkStartedBelow) {
    mkdir(".git");
    touch(".gitignore", "secret/\n/anchored.txt\nsub/anchored2.txt\n");
    touch("sub/secret/x.txt");
    touch("sub/anchored.txt");
    touch("sub/anchored2.txt");
    touch("sub/ok.txt");
    EXPECT_EQ(collect(builder(root_ / "sub"), nullptr, root_ / "sub"),
              (Set{"anchored.txt", "ok.txt"}));
    EXPECT_EQ(collect(builder(root_ / "sub").parents(false), nullptr, root_ / "sub"),
              (Set{"anchored.txt", "anchored2.txt", "ok.txt", "secret", "secret/x.txt"}));
}

TEST_F(WalkTest, NestedRepositoryStopsOuterGitRules) {
    mkdir(".git");
    touch(".gitignore", "*.txt\n");
    mkdir("inner/.git");
    touch("inner/a.txt");
    touch("outer.txt");
    EXPECT_EQ(collect(builder(root_)), (Set{"inner", "inner/a.txt"}));
}

TEST_F(WalkTest, GlobalExcludesFile) {
    mkdir(".git");
    touch("global-ignore", "*.bak\n/rooted\n");
    touch("a.bak");
    touch("sub/b.bak");
    touch("rooted");
    touch("sub/rooted");
    WalkBuilder b(root_);
    b.global_excludes_file(root_ / "global-ignore");
    EXPECT_EQ(collect(b), (Set{"global-ignore", "sub", "sub/rooted"}));
    WalkBuilder off(root_);
    off.global_excludes_file(root_ / "global-ignore").git_global(false);
    EXPECT_EQ(collect(off).count("a.bak"), 1u);
}

TEST_F(WalkTest, OverridesRankAboveEverything) {
    mkdir(".git");
    touch(".gitignore", "*.rs\n");
    touch("src/a.rs");
    touch("src/b.toml");
    touch("src/c.txt");
    touch(".hidden.rs");
    Overrides ov;
    ASSERT_TRUE(ov.add("*.{rs,toml}").has_value());
    // Whitelisted files come back despite .gitignore and hiding; other files go;
    // folders that match nothing fall through to the usual rules.
    EXPECT_EQ(collect(builder(root_).overrides(ov)),
              (Set{".hidden.rs", "src", "src/a.rs", "src/b.toml"}));

    Overrides neg;
    ASSERT_TRUE(neg.add("!*.txt").has_value());
    EXPECT_EQ(collect(builder(root_).overrides(neg)), (Set{"src", "src/b.toml"}));

    Overrides bad;
    EXPECT_FALSE(bad.add("*.{rs").has_value());
    EXPECT_FALSE(bad.add("[ab").has_value());

    // The entry filter still applies after an override.
    Overrides all;
    ASSERT_TRUE(all.add("**").has_value());
    auto no_src = [](const Entry& e) { return e.file_name() != "src"; };
    EXPECT_EQ(collect(builder(root_).overrides(all).filter_entry(no_src)),
              (Set{".git", ".gitignore", ".hidden.rs"}));
}

TEST_F(WalkTest, VanishedFolderIsAnErrorItem) {
    touch("gone/x.txt");
    touch("stay/y.txt");
    Walk w = builder(root_).build();
    std::vector<WalkError> errors;
    std::set<std::string> seen;
    while (auto item = w.next()) {
        if (!*item) {
            errors.push_back(item->error());
            continue;
        }
        if ((*item)->file_name() == "gone") fs::remove_all(root_ / "gone");
        seen.insert(fs::path((*item)->path).lexically_relative(root_).native());
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, root_ / "gone");
    EXPECT_EQ(errors[0].os_error, ENOENT);
    EXPECT_NE(errors[0].message.find("(os error 2)"), std::string::npos);
    EXPECT_TRUE(seen.count("stay/y.txt"));
}

TEST_F(WalkTest, SkipCurrentDir) {
    touch("a/x.txt");
    touch("b/y.txt");
    Walk w = builder(root_).build();
    std::set<std::string> seen;
    while (auto item = w.next()) {
        const auto rel = fs::path((*item)->path).lexically_relative(root_).native();
        seen.insert(rel);
        if (rel == "a") w.skip_current_dir();
    }
    EXPECT_FALSE(seen.count("a/x.txt"));
    EXPECT_TRUE(seen.count("b/y.txt"));
}

// Walks on a thread of its own. A FIFO the walk still waits on after a few seconds is opened
// for writing and closed, which lets the waiting open go on; `blocked` then says so. The walk
// never holds the test for longer than that.
std::set<std::string> collect_bounded(const WalkBuilder& b, const fs::path& base,
                                      const std::vector<fs::path>& fifos, bool& blocked) {
    auto done = std::async(std::launch::async, [b, base] {
        std::set<std::string> out;
        Walk w = b.build();
        while (auto item = w.next()) {
            if (*item && (*item)->depth > 0)
                out.insert(fs::path((*item)->path).lexically_relative(base).native());
        }
        return out;
    });
    blocked = false;
    while (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        for (const auto& f : fifos) {
            const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                blocked = true;
                ::close(fd);
            }
        }
    }
    return done.get();
}

// An ignore file that is a link, a FIFO, a folder, or larger than any real one, is passed
// over as if absent, wherever it stands: read as rules, each would hide the .txt files (a link to
// /dev/zero would instead take memory without end, a FIFO would hold the walk for ever).
TEST_F(WalkTest, IgnoreFilesThatAreNotPlainFilesCountAsAbsent) {
    const fs::path tree = root_ / "tree";
    const fs::path outside_rules = root_ / "outside-rules";
    std::ofstream(outside_rules) << "*.txt\n";
    // "*.txt" then comment lines up to `size` bytes.
    auto rules_of_size = [](const fs::path& at, std::uint64_t size) {
        std::string text = "*.txt\n";
        while (text.size() + 64 <= size) text += "#" + std::string(62, '-') + "\n";
        text += "#" + std::string(size - text.size() - 1, '-');
        ASSERT_EQ(text.size(), size);
        std::ofstream(at, std::ios::binary) << text;
    };
    struct Kind {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Kind> kinds = {
        {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"a link to rules outside the tree",
         [&](const fs::path& at) { fs::create_symlink(outside_rules, at); }},
        {"a file one byte past the cap",
         [&](const fs::path& at) { rules_of_size(at, kMaxIgnoreFileBytes + 1); }},
    };
    const Set plain = {"a.txt", "keep.rs", "sub", "sub/b.txt", "sub/c.rs"};
    for (const char* place :
         {".gitignore", ".ignore", "sub/.gitignore", "sub/.ignore", ".git/info/exclude"}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(place) + " is " + kind.what);
            fs::remove_all(tree);
            fs::create_directories(tree / ".git" / "info");
            fs::create_directories(tree / "sub");
            for (const char* f : {"a.txt", "keep.rs", "sub/b.txt", "sub/c.rs"})
                std::ofstream(tree / f) << "x";
            kind.make(tree / place);
            bool blocked = false;
            EXPECT_EQ(collect_bounded(builder(tree), tree, {tree / place}, blocked), plain);
            EXPECT_FALSE(blocked) << "the walk waited on the FIFO";
            if (HasFailure()) return;
        }
    }

    // The same rules read from a regular file at the cap, and through a link as the global
    // excludes file (which is the user's own, not the project's, and followed as git follows it).
    fs::remove_all(tree / ".git" / "info" / "exclude");
    rules_of_size(tree / ".gitignore", kMaxIgnoreFileBytes);
    bool blocked = false;
    EXPECT_EQ(collect_bounded(builder(tree), tree, {}, blocked),
              (Set{"keep.rs", "sub", "sub/c.rs"}));
    fs::remove(tree / ".gitignore");
    fs::create_symlink(outside_rules, root_ / "global-link");
    WalkBuilder global(tree);
    global.global_excludes_file(root_ / "global-link");
    EXPECT_EQ(collect_bounded(global, tree, {}, blocked), (Set{"keep.rs", "sub", "sub/c.rs"}));
    // A FIFO there is passed over like one in the tree.
    fs::remove(root_ / "global-link");
    ASSERT_EQ(::mkfifo((root_ / "global-fifo").c_str(), 0600), 0);
    global.global_excludes_file(root_ / "global-fifo");
    EXPECT_EQ(collect_bounded(global, tree, {root_ / "global-fifo"}, blocked), plain);
    EXPECT_FALSE(blocked) << "the walk waited on the FIFO";
}

TEST(GlobalExcludesConfig, ReadsCoreExcludesFile) {
    testing::ScratchHome home("kestrova-gitcfg");
    home.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(default_global_excludes_file(), home / ".config" / "git" / "ignore");
    std::ofstream(home / ".gitconfig")
        << "[user]\n\tname = x\n[Core]\n\texcludesFile = ~/my-ignore\n";
    EXPECT_EQ(default_global_excludes_file(), home / "my-ignore");
}

// A folder swapped for a link between being yielded and being entered is not
// followed: the walk reports it instead of listing where the link leads.
TEST_F(WalkTest, FolderSwappedForALinkBeforeItIsEnteredIsNotFollowed) {
    touch("ws/d/inside.txt");
    touch("outside/secret.txt");
    Walk w = builder(root_ / "ws").build();
    std::vector<std::string> seen;
    std::vector<WalkError> errors;
    bool swapped = false;
    while (auto item = w.next()) {
        if (!*item) {
            errors.push_back(item->error());
            continue;
        }
        seen.push_back((*item)->path.filename().native());
        if (!swapped && (*item)->path == root_ / "ws" / "d") {
            fs::rename(root_ / "ws/d", root_ / "d-away");
            fs::create_directory_symlink(root_ / "outside", root_ / "ws/d");
            swapped = true;
        }
    }
    ASSERT_TRUE(swapped);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "secret.txt"), 0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].path, root_ / "ws" / "d");
}

// With a start handle the walk lists the folder that was opened, under the
// start path's name, even when that path now names something else.
TEST_F(WalkTest, StartHandleIsWalkedInsteadOfThePath) {
    touch("ws/d/inside.txt");
    touch("ws/.gitignore", "ignored.txt\n");
    touch("ws/ignored.txt");
    touch("outside/secret.txt");
    const int fd = ::open((root_ / "ws").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::rename(root_ / "ws", root_ / "ws-moved");
    fs::create_directory_symlink(root_ / "outside", root_ / "ws");
    WalkBuilder b = builder(root_ / "ws");
    b.start_handle(fd).require_git(false);
    Walk w = b.build();
    ::close(fd);  // the walk holds its own copy
    std::set<std::string> seen;
    while (auto item = w.next()) {
        if (*item && (*item)->depth > 0) {
            seen.insert(fs::path((*item)->path).lexically_relative(root_ / "ws").native());
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"d", "d/inside.txt"}));
}

// An entry opened by its name on the folder handle the walk gives is the one it listed, even when
// its folder was swapped for a link to a folder holding the same name since.
TEST_F(WalkTest, FolderHandleReachesTheListedEntryAfterASwap) {
    touch("ws/d/a.txt", "inside");
    touch("outside/a.txt", "outside");
    WalkBuilder b = builder(root_ / "ws");
    b.require_git(false);
    Walk w = b.build();
    int opened = 0;
    while (auto item = w.next()) {
        ASSERT_TRUE(item->has_value());
        const Entry& e = **item;
        if (e.depth == 0) {
            EXPECT_EQ(e.dir_fd, -1);
            continue;
        }
        if (!e.is_file()) continue;
        fs::rename(root_ / "ws" / "d", root_ / "ws" / "d-moved");
        fs::create_directory_symlink(root_ / "outside", root_ / "ws" / "d");
        const int fd =
            ::openat(e.dir_fd, std::string(e.file_name()).c_str(), O_RDONLY | O_NOFOLLOW);
        ASSERT_GE(fd, 0);
        char buf[16] = {};
        ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
        ::close(fd);
        EXPECT_STREQ(buf, "inside");
        ++opened;
    }
    EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace kestrova::platform::walk
