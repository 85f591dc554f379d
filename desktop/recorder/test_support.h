#pragma once

// A fresh project folder for one test, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kestrova_desktop_lib::screen_recorder {

class TestFolder {
  public:
    TestFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kestrova-rec-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path media() const { return path_ / "video" / "media"; }

  private:
    std::filesystem::path path_;
};

}  // namespace kestrova_desktop_lib::screen_recorder
