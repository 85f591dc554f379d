#pragma once

// A temporary home folder for tests of the cloud clients: the credentials file that the API
// base selects, the project registry, and the process settings they read (HOME, the API base
// variables, TZ). The API base is fixed once per process, so a test program points it at its
// fake server before anything asks for it (a gtest Environment's SetUp is the place).

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/scratch_dir.h"

namespace kestrova_testing {

class CloudHome {
  public:
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Sets HOME to the folder, KESTROVA_API_URL to base_url and clears KESTROVA_RUN_API_URL.
    // Call before any thread starts and before the API base is first read.
    void point_at(const std::string& base_url, int port);

    // ~/.kestrova/USER/credentials.local-<port>.json with {"token": token}.
    void set_token(std::string_view token) const;
    // The credentials file with exactly this text.
    void write_credentials(std::string_view text) const;
    void remove_credentials() const;

    // ~/.kestrova/projects.json with exactly this text; remove_projects() deletes it.
    void write_projects(std::string_view text) const;
    void remove_projects() const;

  private:
    std::filesystem::path credentials_path() const;

    ScratchDir dir_{"kestrova-cloud"};  // a fresh folder under the system's temporary folder
    int port_ = 0;
};

// Sets TZ (a POSIX zone such as "UTC-2", two hours east) and makes the C library read it.
void set_time_zone(const char* tz);

}  // namespace kestrova_testing
