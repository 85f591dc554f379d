#include "desktop/updater/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "desktop/updater/test_support.h"
#include "testing/memory_cap.h"

namespace kestrova::desktop::updater {
namespace {

namespace fs = std::filesystem;

const std::string kOld = "#!/bin/sh\necho old\n" + std::string(4096, 'o');
const std::string kNew = "#!/bin/sh\necho new\n" + std::string(8192, 'n');

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

size_t entries_in(const fs::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

class Install : public ::testing::Test {
  protected:
    void SetUp() override { write_file(app_, kOld, 0750); }
    InstallOptions options() const { return InstallOptions{{aside_.path()}, {}}; }

    testing::ScratchDir dir_;
    testing::ScratchDir aside_;
    fs::path app_ = dir_ / "Kestrova_Rozoda.AppImage";
};

TEST_F(Install, RawImageTakesTheOldModeAndLeavesNothingBehind) {
    ASSERT_TRUE(install_appimage(app_, kNew, options()).has_value());
    EXPECT_EQ(testing::read_file(app_), kNew);
    EXPECT_EQ(mode_of(app_), 0750u);
    EXPECT_EQ(entries_in(dir_.path()), 1u);    // no temporary file beside it
    EXPECT_EQ(entries_in(aside_.path()), 0u);  // the copy kept aside and its folder are gone
}

TEST_F(Install, ArchiveEntriesTable) {
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        std::optional<std::string> installed;  // nothing: fails, the old file stays
    };
    const std::vector<Case> cases = {
        {"an AppImage in a folder",
         {{"release/", '5', "", ""},
          {"release/README", '0', "read me", ""},
          {"release/Kestrova_Rozoda.AppImage", '0', kNew, ""}},
         kNew},
        {"the first of two",
         {{"a.AppImage", '0', "first", ""}, {"b.AppImage", '0', "second", ""}},
         "first"},
        {"a symlink named like an AppImage is passed over",
         {{"evil.AppImage", '2', "", "/etc/passwd"}, {"good.AppImage", '0', kNew, ""}},
         kNew},
        {"a hard link is passed over",
         {{"x.AppImage", '1', "", "other"}, {"y.AppImage", '0', kNew, ""}},
         kNew},
        {"only a symlink", {{"evil.AppImage", '2', "", "/etc/passwd"}}, std::nullopt},
        {"a folder named like an AppImage", {{"dir.AppImage/", '5', "", ""}}, std::nullopt},
        {"no AppImage", {{"notes.txt", '0', "x", ""}, {"AppImage", '0', "x", ""}}, std::nullopt},
        // The entry's name never names a file: its bytes go to the AppImage's own path.
        {"a name climbing out", {{"../../escape.AppImage", '0', kNew, ""}}, kNew},
        {"an absolute name", {{"/tmp/kestrova-absolute.AppImage", '0', kNew, ""}}, kNew},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(app_, kOld, 0750);
        auto r = install_appimage(app_, make_targz(c.entries), options());
        if (c.installed) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(testing::read_file(app_), *c.installed);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "binary for the current target not found in the archive");
            EXPECT_EQ(testing::read_file(app_), kOld);
        }
        EXPECT_EQ(mode_of(app_), 0750u);
        EXPECT_EQ(entries_in(dir_.path()), 1u);
        EXPECT_EQ(entries_in(aside_.path()), 0u);
    }
    EXPECT_FALSE(fs::exists(dir_.path().parent_path().parent_path() / "escape.AppImage"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.AppImage"));
    EXPECT_FALSE(fs::exists("/tmp/kestrova-absolute.AppImage"));
}

TEST_F(Install, ArchiveMadeByTar) {
    testing::ScratchDir src;
    fs::create_directory(src / "out");
    write_file(src / "out" / "Kestrova_Rozoda.AppImage", kNew, 0755);
    fs::create_symlink("/etc/passwd", src / "out" / "a_link.AppImage");
    const fs::path archive = src / "update.tar.gz";
    ASSERT_EQ(run_program({"tar", "-czf", archive.string(), "-C", src.path().string(),
                           "--sort=name", "out"}),
              0);
    ASSERT_TRUE(install_appimage(app_, testing::read_file(archive), options()).has_value());
    EXPECT_EQ(testing::read_file(app_), kNew);
}

TEST_F(Install, BrokenArchivesLeaveTheOldFile) {
    const std::string good = make_targz({{"a.AppImage", '0', kNew, ""}});
    const std::string cases[] = {
        good.substr(0, good.size() / 2),      // cut short
        std::string("\x1f\x8b") + "garbage",  // gzip magic, not gzip
        gzip(std::string(512, 'x')),          // bad tar header
    };
    for (const auto& bytes : cases) {
        auto r = install_appimage(app_, bytes, options());
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().empty());
        EXPECT_EQ(testing::read_file(app_), kOld);
        EXPECT_EQ(entries_in(dir_.path()), 1u);
        EXPECT_EQ(entries_in(aside_.path()), 0u);
    }
}

TEST_F(Install, NoFolderOnTheSameFileSystem) {
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(dir_.path().c_str(), &a), 0);
    if (::stat("/proc", &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP() << "/proc shares the device";
    auto r = install_appimage(app_, kNew, InstallOptions{{"/proc", "/nonexistent"}, {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "temp directory is not on the same mount point as the AppImage");
    EXPECT_EQ(testing::read_file(app_), kOld);
}

TEST_F(Install, FolderThatCannotTakeTheNewFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ::chmod(dir_.path().c_str(), 0555);
    auto r = install_appimage(app_, kNew, options());
    ::chmod(dir_.path().c_str(), 0755);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("Permission denied"), std::string::npos) << r.error();
    EXPECT_EQ(testing::read_file(app_), kOld);
}

TEST_F(Install, DefaultAsideFolders) {
    const auto c = default_aside_candidates(app_);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c.back(), dir_.path());
}

// The install killed after each step, in a child of its own: the AppImage's path always holds
// one whole copy, old or new, with its mode.
TEST_F(Install, KilledAtEveryStepLeavesOneWholeExecutableCopy) {
    const InstallStep steps[] = {InstallStep::TempWritten, InstallStep::TempSynced,
                                 InstallStep::MovedAside, InstallStep::Replaced, InstallStep::Done};
    for (bool archive : {false, true}) {
        for (const InstallStep kill_at : steps) {
            SCOPED_TRACE(::testing::Message()
                         << "archive " << archive << " step " << static_cast<int>(kill_at));
            write_file(app_, kOld, 0755);
            const std::string download =
                archive ? make_targz({{"n.AppImage", '0', kNew, ""}}) : kNew;
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                InstallOptions o{{aside_.path()}, [kill_at](InstallStep s) {
                                     if (s == kill_at) ::kill(::getpid(), SIGKILL);
                                 }};
                (void)install_appimage(app_, download, o);
                ::_exit(3);  // never reached: every step is a kill point
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            const std::string now = testing::read_file(app_);
            const bool whole = now == kOld || now == kNew;
            EXPECT_TRUE(whole) << "size " << now.size();
            EXPECT_EQ(now == kNew, kill_at >= InstallStep::Replaced);
            EXPECT_EQ(mode_of(app_), 0755u);
            EXPECT_EQ(::access(app_.c_str(), X_OK), 0);
            // Leftovers of a killed run (the hidden temporary file, the folder kept aside) never
            // stand in the AppImage's place; clear them for the next round.
            for (const auto& e : fs::directory_iterator(dir_.path())) {
                if (e.path() != app_) fs::remove_all(e.path());
            }
            for (const auto& e : fs::directory_iterator(aside_.path())) fs::remove_all(e.path());
        }
    }
}

// An archive's inflation is capped at 2 GiB: an entry announcing more is refused from its header
// alone, before any of it is inflated.
TEST_F(Install, EntryAnnouncedPastTheCapIsRefusedAtItsHeader) {
    EXPECT_EQ(kMaxInflated, uint64_t{2} << 30);
    const std::string archive =
        gzip(tar_header("Kestrova_Rozoda.AppImage", '0', uint64_t{3} << 30));
    auto r = install_appimage(app_, archive, options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "the update archive inflates to more than 2 GiB");
    EXPECT_EQ(testing::read_file(app_), kOld);
    EXPECT_EQ(entries_in(dir_.path()), 1u);
    EXPECT_EQ(entries_in(aside_.path()), 0u);
}

// A gzip bomb: a few hundred KiB that inflate to 96 MiB of zeros (a 48 MiB image, then a 48 MiB
// padding entry). The install runs in a child whose address space may grow by 32 MiB only, with
// the cap at 64 MiB: the image is inflated to its file as it goes (never held), and the whole
// stream's inflation stops at the cap with its text. Below the cap the same image installs.
TEST_F(Install, ArchiveBombStopsAtTheCapWithMemoryBounded) {
    if (testing::kSanitized) GTEST_SKIP() << "the sanitizers reserve their own memory";
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    const std::string bomb =
        zero_bomb({{"Kestrova_Rozoda.AppImage", 48 * kMiB}, {"pad.bin", 48 * kMiB}});
    EXPECT_LT(bomb.size(), 1 * kMiB);
    const fs::path app = app_;
    const fs::path aside = aside_.path();
    auto run = [&](uint64_t cap) {
        const auto answer =
            testing::answer_in_child_with_memory_cap(32 * kMiB, [&]() -> std::string {
                InstallOptions o{{aside}, {}};
                o.max_inflated = cap;
                auto r = install_appimage(app, bomb, o);
                return r ? "installed" : r.error();
            });
        EXPECT_TRUE(answer.exited_cleanly()) << answer.how_it_ended();
        return answer.said;
    };
    EXPECT_EQ(run(64 * kMiB), "the update archive inflates to more than 64 MiB");
    EXPECT_EQ(testing::read_file(app_), kOld);
    EXPECT_EQ(entries_in(dir_.path()), 1u) << "the temporary image is removed";
    EXPECT_EQ(run(128 * kMiB), "installed");
    struct stat st {};
    ASSERT_EQ(::stat(app_.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 48 * kMiB);
}

void age(const fs::path& p, std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::now() - by;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    const struct timespec t[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Installs killed at the steps that leave something behind (the temporary image beside the
// AppImage; the folder holding the copy kept aside), then the start-up's sweep: it removes those
// once they are over an hour old, and keeps young ones (an install may be running), ones owned
// by another user, links, and names that are not the install's.
TEST_F(Install, StartUpRemovesOldLeftoversOfOurOwnOnly) {
    for (const InstallStep kill_at : {InstallStep::TempWritten, InstallStep::MovedAside}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            InstallOptions o{{aside_.path()}, [kill_at](InstallStep s) {
                                 if (s == kill_at) ::kill(::getpid(), SIGKILL);
                             }};
            (void)install_appimage(app_, kNew, o);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        if (e.path() != app_) left.push_back(e.path());
    }
    for (const auto& e : fs::directory_iterator(aside_.path())) left.push_back(e.path());
    // From each kill a temporary image and a folder for the copy kept aside (holding it after
    // the second kill).
    ASSERT_EQ(left.size(), 4u);
    size_t copies = 0;
    for (const auto& p : left) copies += fs::exists(p / "current_app.AppImage") ? 1 : 0;
    EXPECT_EQ(copies, 1u);

    // Young: nothing goes.
    EXPECT_TRUE(remove_update_leftovers(app_, {aside_.path()}).empty());

    for (const auto& p : left) age(p, std::chrono::hours(2));
    // Planted next to them: a young one, a link named like ours, a name that is not ours.
    const fs::path young = dir_ / ".Kestrova_Rozoda.AppImage.update-young1";
    write_file(young, "y");
    const fs::path link = aside_ / "kestrova-update-link01";
    fs::create_symlink(dir_.path(), link);
    age(link, std::chrono::hours(2));
    const fs::path other = dir_ / ".Other.AppImage.update-abcdef";
    write_file(other, "o");
    age(other, std::chrono::hours(2));
    // Another user's, when this test may give a file away.
    std::optional<fs::path> foreign_file, foreign_dir;
    if (::geteuid() == 0) {
        foreign_file = dir_ / ".Kestrova_Rozoda.AppImage.update-frgn01";
        write_file(*foreign_file, "f");
        foreign_dir = aside_ / "kestrova-update-frgn02";
        fs::create_directory(*foreign_dir);
        write_file(*foreign_dir / "current_app.AppImage", "f");
        for (const auto& p : {*foreign_file, *foreign_dir, *foreign_dir / "current_app.AppImage"}) {
            ASSERT_EQ(::lchown(p.c_str(), 4242, 4242), 0);
            age(p, std::chrono::hours(2));
        }
    }

    auto removed = remove_update_leftovers(app_, {aside_.path()});
    std::sort(removed.begin(), removed.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(removed, left);
    for (const auto& p : left) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_EQ(testing::read_file(app_), kOld);
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(dir_.path())) << "the link's target is untouched";
    EXPECT_TRUE(fs::exists(other));
    if (foreign_file) {
        EXPECT_TRUE(fs::exists(*foreign_file));
        EXPECT_TRUE(fs::exists(*foreign_dir / "current_app.AppImage"));
    } else {
        // Giving a file to another user needs root; what stays is shown by the other cases.
        std::cout << "[  NOTE    ] not root: the other user's leftovers were not tried\n";
    }
}

}  // namespace
}  // namespace kestrova::desktop::updater
