#include "desktop/handoffs/file_chooser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using Scratch = testing::ScratchDir;

TEST(LastFolder, RememberedFolderIsWhereTheNextChooserStarts) {
    Scratch home;
    const auto memo = memory(home.path().string());
    ASSERT_TRUE(memo);
    EXPECT_EQ(*memo, home.path() / ".kestrova/desktop/last-file-folder");
    EXPECT_EQ(memory(std::nullopt), std::nullopt);

    EXPECT_EQ(start_folder(memo), std::nullopt);  // no file yet
    fs::create_directories(home.path() / "data/in");
    EXPECT_EQ(remember_folder(memo, (home.path() / "data/in/a.csv").string()), std::nullopt);
    EXPECT_EQ(testing::read_file(*memo), (home.path() / "data/in").string());
    EXPECT_EQ(start_folder(memo), (home.path() / "data/in").string());

    // Surrounding white space is ignored.
    {
        std::ofstream out(*memo);
        out << "\n  " << (home.path() / "data").string() << " \n";
    }
    EXPECT_EQ(start_folder(memo), (home.path() / "data").string());

    // A folder that vanished, or a file in its place, leaves the chooser's default.
    fs::remove_all(home.path() / "data");
    EXPECT_EQ(start_folder(memo), std::nullopt);
    EXPECT_EQ(start_folder(std::nullopt), std::nullopt);
}

TEST(LastFolder, WriteFailureGivesTheReason) {
    Scratch home;
    // The memo's folder is a file: it cannot be created, and the write fails.
    std::ofstream(home.path() / ".kestrova") << "x";
    const auto memo = memory(home.path().string());
    auto err = remember_folder(memo, "/data/in/a.csv");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "Not a directory (os error 20)");
    EXPECT_EQ(remember_folder(std::nullopt, "/x/y"), "no home directory");
}

}  // namespace
}  // namespace kestrova::desktop
