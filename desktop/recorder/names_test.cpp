#include "desktop/recorder/names.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/recorder/test_support.h"

namespace kestrova::desktop::recorder {
namespace {

void touch(const fs::path& p) {
    std::ofstream(p) << "x";
}

TEST(SafeStem, NamesBecomeSafeStems) {
    const std::string letters200(200, 'a');
    struct Case {
        std::string name;
        std::string stem;
    } cases[] = {
        {". .. . ", "Recording"},
        {"", "Recording"},
        {". My/Clip?", "My_Clip_"},
        {letters200, std::string(120, 'a')},
        {"Résumé 2", "Résumé 2"},
        {"  Demo  ", "Demo"},
        {"...hidden.mp4", "hidden.mp4"},
        {"a\tb\nc", "a_b_c"},
        {"日本語のテスト", "日本語のテスト"},
        {"x²½", "x²½"},
        {"😀 smile", "_ smile"},
        {"../../etc/passwd", "_.._etc_passwd"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_stem(c.name), c.stem) << c.name;
    // 120 characters, not bytes: a name of 200 two-byte letters keeps 120 of them.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "é";
    EXPECT_EQ(safe_stem(wide).size(), 240u);
    // Cutting happens before trimming: 119 spaces then letters leave one letter.
    EXPECT_EQ(safe_stem(std::string(119, ' ') + "abc"), "a");
}

TEST(FreeName, SkipsExistingFilesAndUnfinishedRecordings) {
    TestFolder t;
    const fs::path dir = t.path();
    EXPECT_EQ(free_name(dir, "Demo", "mp4"), "Demo.mp4");
    touch(dir / "Demo.mp4");
    EXPECT_EQ(free_name(dir, "Demo", "mp4"), "Demo-2.mp4");
    touch(dir / ".Demo-2.mp4.recording");
    EXPECT_EQ(free_name(dir, "Demo", "mp4"), "Demo-3.mp4");
    // Another kind of the same stem is not in the way.
    EXPECT_EQ(free_name(dir, "Demo", "webm"), "Demo.webm");
    // A dangling link takes its name like a file; so does a folder.
    fs::create_symlink(dir / "nowhere", dir / "Clip.mp4");
    EXPECT_EQ(free_name(dir, "Clip", "mp4"), "Clip-2.mp4");
    fs::create_symlink(dir / "nowhere", dir / ".Clip-2.mp4.recording");
    EXPECT_EQ(free_name(dir, "Clip", "mp4"), "Clip-3.mp4");
    fs::create_directory(dir / "Box.mp4");
    EXPECT_EQ(free_name(dir, "Box", "mp4"), "Box-2.mp4");
}

TEST(FreeName, TheSearchIsBounded) {
    TestFolder t;
    EXPECT_EQ(numbered_name("Demo", "mp4", 1), "Demo.mp4");
    EXPECT_EQ(numbered_name("Demo", "mp4", kNameLimit), "Demo-10000.mp4");
    EXPECT_EQ(free_number(t.path(), "Demo", "mp4", kNameLimit), kNameLimit);
    touch(t.path() / numbered_name("Demo", "mp4", kNameLimit));
    EXPECT_EQ(free_number(t.path(), "Demo", "mp4", kNameLimit), std::nullopt);
}

// Runs `body` on a thread of its own and fails the whole test program when it has not ended
// within a few seconds: a name search that never ends must fail, not hang the suite.
template <typename Body>
void within_seconds(const char* what, Body body) {
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread([&done, body]() mutable {
        body();
        done.set_value();
    }).detach();
    if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end within 5 s\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
}

TEST(Reserve, MovesPastADanglingLinkNamedLikeTheHiddenFile) {
    TestFolder t;
    // The hidden file of "Demo.mp4" is a link that leads nowhere: the name looks free to a
    // search that follows links, yet the exclusive create finds it taken.
    fs::create_symlink(t.path() / "nowhere", t.path() / ".Demo.mp4.recording");
    fs::create_symlink(t.path() / "nowhere", t.path() / "Demo-2.mp4");
    std::expected<Reserved, int> got = std::unexpected(0);
    within_seconds("reserve", [&] { got = reserve(t.path(), "Demo", "mp4"); });
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->final_path, t.path() / "Demo-3.mp4");
    EXPECT_EQ(got->temporary, t.path() / ".Demo-3.mp4.recording");
    ::close(got->fd);
    // The links are left as they were, and nothing was made where they lead.
    EXPECT_TRUE(fs::is_symlink(t.path() / ".Demo.mp4.recording"));
    EXPECT_FALSE(fs::exists(t.path() / "nowhere"));

    // Placing a finished file never lands on a dangling link either.
    std::expected<fs::path, int> placed = std::unexpected(0);
    fs::create_symlink(t.path() / "nowhere", t.path() / "Demo-3.mp4");
    within_seconds("place",
                   [&] { placed = place(got->temporary, got->final_path, "Demo", "mp4"); });
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(*placed, t.path() / "Demo-4.mp4");
    EXPECT_TRUE(fs::is_symlink(t.path() / "Demo-3.mp4"));
    EXPECT_FALSE(fs::exists(t.path() / "nowhere"));
}

TEST(TargetFolder, RefusesWhatIsNotAProjectFolder) {
    TestFolder t;
    touch(t.path() / "file");
    const std::string relative = "some/project";
    for (const std::string& root :
         {relative, (t.path() / "missing").string(), (t.path() / "file").string(), std::string()}) {
        auto got = target_folder(root);
        ASSERT_FALSE(got.has_value()) << root;
        EXPECT_EQ(got.error(), root + " is not an open project's folder");
    }
    EXPECT_FALSE(fs::exists("some"));
    auto made = target_folder(t.path().string());
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(*made, t.media());
    EXPECT_TRUE(fs::is_directory(t.media()));
    // A file where the folder should be.
    TestFolder u;
    fs::create_directory(u.path() / "video");
    touch(u.path() / "video" / "media");
    auto blocked = target_folder(u.path().string());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("video/media could not be made in the project: "))
        << blocked.error();
    EXPECT_NE(blocked.error().find("(os error "), std::string::npos);
}

TEST(Reserve, HoldsTheNameFromTheMomentItIsChosen) {
    TestFolder t;
    auto first = reserve(t.path(), "Demo", "mp4");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->final_path, t.path() / "Demo.mp4");
    EXPECT_EQ(first->temporary, t.path() / ".Demo.mp4.recording");
    EXPECT_TRUE(fs::exists(first->temporary));
    // The second writer of the same name gets the next one at once, before anything is written.
    auto second = reserve(t.path(), "Demo", "mp4");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->final_path, t.path() / "Demo-2.mp4");
    ::close(first->fd);
    ::close(second->fd);
}

TEST(Place, NeverReplacesAFileThatAppearedUnderTheName) {
    TestFolder t;
    auto held = reserve(t.path(), "Demo", "mp4");
    ASSERT_TRUE(held.has_value());
    ASSERT_EQ(::write(held->fd, "mine", 4), 4);
    ::close(held->fd);
    // Someone else's file takes the name meanwhile.
    std::ofstream(t.path() / "Demo.mp4") << "theirs";
    auto placed = place(held->temporary, held->final_path, "Demo", "mp4");
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(*placed, t.path() / "Demo-2.mp4");
    std::ifstream theirs(t.path() / "Demo.mp4");
    std::string text;
    theirs >> text;
    EXPECT_EQ(text, "theirs");
    EXPECT_FALSE(fs::exists(held->temporary));
    // Without a competitor the chosen name is kept.
    auto plain = reserve(t.path(), "Other", "webm");
    ASSERT_TRUE(plain.has_value());
    ::close(plain->fd);
    auto kept = place(plain->temporary, plain->final_path, "Other", "webm");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, t.path() / "Other.webm");
    // A temporary file that is gone gives the system's error.
    auto missing = place(t.path() / ".gone.mp4.recording", t.path() / "gone.mp4", "gone", "mp4");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
}

}  // namespace
}  // namespace kestrova::desktop::recorder
