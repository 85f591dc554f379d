/*
 * Checks how names are cleaned and numbered, how the downloads folder is chosen and how files are
 * written. The name and configuration parsers are tested with tables of plain strings, while the
 * rest works on real files in scratch directories. Places are built by hand, so no result depends
 * on the environment of whoever runs the tests. Several tests build up one directory step by step,
 * so the order of their statements matters.
 */
#include "desktop/handoffs/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/base64.h"
#include "testing/scratch_dir.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;

TEST(Sanitize, Table) {
    struct Case {
        std::string name;
        std::string want;  // empty: "empty filename"
    };
    const Case cases[] = {
        {"photo.png", "photo.png"},
        {"a/b\\c.txt", "a_b_c.txt"},
        {"  .env  ", "env"},
        {"...", ""},
        {"", ""},
        {" \t\n", ""},
        {"..hidden..", "hidden.."},
        {"../secret", "_secret"},
        {std::string("na\0me.txt", 9), "name.txt"},
        {std::string("\0", 1), ""},
        {"\u3000wide space\u3000", "wide space"},
        {"r\u00e9sum\u00e9.pdf", "r\u00e9sum\u00e9.pdf"},
    };
    for (const auto& c : cases) {
        auto got = sanitize(c.name);
        if (c.want.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), "empty filename");
        } else {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(Candidate, SplitsAtTheLastDotThatIsNotFirst) {
    struct Case {
        const char* name;
        uint64_t n;
        const char* want;
    };
    // In "trailing." the last dot is also the last character, so the extension is just "." and the
    // number goes in front of it. In ".bashrc" the only dot is the first character, so the whole
    // name is the stem.
    const Case cases[] = {
        {"report.pdf", 1, "report.pdf"},   {"report.pdf", 2, "report-2.pdf"},
        {"report.pdf", 3, "report-3.pdf"}, {"archive.tar.gz", 2, "archive.tar-2.gz"},
        {"README", 2, "README-2"},         {"shot.final.png", 4, "shot.final-4.png"},
        {".bashrc", 2, ".bashrc-2"},       {"trailing.", 2, "trailing-2."},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate(c.name, c.n), c.want);
}

TEST(WriteUnique, TakenNamesMoveOnToTheNextFreeNumber) {
    Scratch dir;
    // A failed write is reported here and yields an empty path, so the comparison at the call
    // fails too instead of reading a missing value.
    const auto save = [&](const char* name, const char* bytes) {
        auto p = write_unique(dir.path(), name, platform::base64::encode(bytes));
        EXPECT_TRUE(p) << (p ? "" : p.error());
        return p ? fs::path(*p) : fs::path();
    };
    EXPECT_EQ(save("photo.png", "one"), dir.path() / "photo.png");
    EXPECT_EQ(save("photo.png", "two"), dir.path() / "photo-2.png");
    fs::create_directory(dir.path() / "photo-3.png");  // a folder counts as taken
    // The name itself, -2 and -3 are all taken by now, so the fourth try is the first to succeed.
    EXPECT_EQ(save("photo.png", "three"), dir.path() / "photo-4.png");
    // The contents are read back only after all three saves, which shows that no later save
    // touched an earlier file.
    EXPECT_EQ(testing::read_file(dir.path() / "photo.png"), "one");
    EXPECT_EQ(testing::read_file(dir.path() / "photo-2.png"), "two");
    EXPECT_EQ(testing::read_file(dir.path() / "photo-4.png"), "three");
    testing::write_file(dir.path() / "archive.tar.gz", "x");
    EXPECT_EQ(save("archive.tar.gz", "y"), dir.path() / "archive.tar-2.gz");
    testing::write_file(dir.path() / "README", "x");
    EXPECT_EQ(save("README", "y"), dir.path() / "README-2");
    // Both separators turn into '_', so the file lands in the folder itself and no subfolder "a"
    // is needed.
    EXPECT_EQ(save("a/b\\c.txt", "z"), dir.path() / "a_b_c.txt");
}

TEST(WriteUnique, NeverFollowsAPlantedLink) {
    Scratch dir, outside;
    // A dangling link at the name: its target does not exist, so a plain existence test calls
    // the name free; writing through it would create a file outside the folder.
    fs::create_symlink(outside.path() / "planted.txt", dir.path() / "notes.txt");
    auto p = write_unique(dir.path(), "notes.txt", platform::base64::encode("data"));
    ASSERT_TRUE(p) << p.error();
    // The link makes the first exclusive creation fail with EEXIST, so the data goes to the second
    // candidate.
    EXPECT_EQ(fs::path(*p), dir.path() / "notes-2.txt");
    EXPECT_FALSE(fs::exists(outside.path() / "planted.txt"));
    EXPECT_EQ(testing::read_file(dir.path() / "notes-2.txt"), "data");
}

TEST(WriteUnique, FailuresWriteNothing) {
    Scratch dir;
    // Trimming leaves "..." and stripping the dots leaves nothing.
    auto empty = write_unique(dir.path(), " ... ", platform::base64::encode("x"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "empty filename");
    auto bad = write_unique(dir.path(), "a.txt", "@@@");
    ASSERT_FALSE(bad);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is the decoder's own wording.
    EXPECT_EQ(bad.error().rfind("bad base64: ", 0), 0u) << bad.error();
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Name and bytes are valid here, so the failure comes from opening the folder: ENOENT, which
    // is error 2 on Linux.
    auto missing = write_unique(dir.path() / "nope", "a.txt", platform::base64::encode("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir.path() / "nope"));  // no folder is created
}

TEST(DownloadsFolder, FirstExistingPlaceWins) {
    Scratch home;
    // The fields are home, download variable and config home, in that order. The variable names a
    // folder that does not exist yet, so the search passes it over until the folder is created
    // further down.
    Places places{home.path().string(), (home.path() / "missing").string(),
                  (home.path() / "cfg").string()};
    // Nothing but the home folder.
    EXPECT_EQ(*downloads_folder(places), home.path());
    fs::create_directory(home.path() / "Downloads");
    // Each step from here adds a place that ranks above the previous winner while the lower ones
    // stay, so the result shows precedence and not mere existence.
    EXPECT_EQ(*downloads_folder(places), home.path() / "Downloads");
    // The user-directories file names a folder that exists.
    testing::write_file(home.path() / "cfg/user-dirs.dirs",
                        "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                        "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
    EXPECT_EQ(*downloads_folder(places), home.path() / "Downloads");  // not there yet
    fs::create_directory(home.path() / "Telechargements");
    EXPECT_EQ(*downloads_folder(places), home.path() / "Telechargements");
    // The variable wins once its folder exists.
    fs::create_directory(home.path() / "missing");
    EXPECT_EQ(*downloads_folder(places), home.path() / "missing");
    // Without a home, only the variable can help.
    EXPECT_EQ(*downloads_folder(Places{std::nullopt, (home.path() / "missing").string(), {}}),
              home.path() / "missing");
    // With neither a variable nor a home there is nowhere to look, and the search fails instead of
    // falling back to the working directory.
    auto none = downloads_folder(Places{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no home directory");
}

TEST(DownloadsFolder, UserDirsLines) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    // In the third case the file text is $HOME/a \"b\" between quotes; the final quote closes the
    // value and the escaped ones lose their backslashes, giving /h/a "b". Some texts have no final
    // newline, and their last line must still be read.
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/h/Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/mnt/dl\"", "/mnt/dl"},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/a \\\"b\\\"\"", "/h/a \"b\""},
        {"#XDG_DOWNLOAD_DIR=\"/x\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=relative", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"x/y\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"", "/b"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(user_dirs_download(c.text, "/h"), c.want) << c.text;
}

TEST(SaveCommands, WriteIntoTheirFolders) {
    Scratch home;
    fs::create_directory(home.path() / "Downloads");
    // Without a config home the search looks in .config under home, finds no user-dirs.dirs there
    // and settles on Downloads.
    const Places places{home.path().string(), std::nullopt, std::nullopt};
    auto dl = save_download("report.pdf", platform::base64::encode("%PDF"), places);
    ASSERT_TRUE(dl) << dl.error();
    EXPECT_EQ(fs::path(*dl), home.path() / "Downloads/report.pdf");
    // The same bytes under the same name still make a second file; contents are not compared.
    auto dl2 = save_download("report.pdf", platform::base64::encode("%PDF"), places);
    ASSERT_TRUE(dl2);
    EXPECT_EQ(fs::path(*dl2), home.path() / "Downloads/report-2.pdf");

    // Only Downloads was created above, so this save has to make the whole .kestrova/media/images
    // chain itself.
    auto img = save_media_image("shot.png", platform::base64::encode("png"), places);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(fs::path(*img), home.path() / ".kestrova/media/images/shot.png");
    EXPECT_EQ(testing::read_file(*img), "png");
    auto nohome = save_media_image("shot.png", platform::base64::encode("png"), Places{});
    ASSERT_FALSE(nohome);
    EXPECT_EQ(nohome.error(), "no home directory");
}

}  // namespace
}  // namespace kestrova::desktop
