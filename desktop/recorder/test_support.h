#pragma once

// A fresh project folder for one test, removed afterwards.

#include <filesystem>

#include "testing/scratch_dir.h"

namespace kestrova::desktop::recorder {

class TestFolder {
  public:
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path media() const { return dir_ / "video" / "media"; }

  private:
    testing::ScratchDir dir_{"kestrova-rec"};
};

}  // namespace kestrova::desktop::recorder
