#pragma once

// A temporary home folder for tests of the cloud clients: the credentials file that the API
// base selects, the project registry, and the process settings they read (HOME, the API base
// variables, TZ). The API base is fixed once per process, so a test program points it at its
// fake server before anything asks for it (a gtest Environment's SetUp is the place).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace kestrova::testing {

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

// The cloud of a whole test program: one `Server` on loopback and a CloudHome pointed at it, set
// up before any test runs and, when `time_zone` is given, the zone the program runs in.
template <class Server>
class CloudEnvironment : public ::testing::Environment {
  public:
    explicit CloudEnvironment(const char* time_zone) : time_zone_(time_zone) {}
    void SetUp() override {
        server_ = std::make_unique<Server>();
        ASSERT_TRUE(server_->start());
        home_ = std::make_unique<CloudHome>();
        home_->point_at(server_->base_url(), server_->port());
        if (time_zone_) set_time_zone(time_zone_);
    }
    void TearDown() override {
        server_.reset();
        home_.reset();
    }
    Server& server() { return *server_; }
    CloudHome& home() { return *home_; }

  private:
    const char* time_zone_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<CloudHome> home_;
};

// Registers a CloudEnvironment with gtest, which owns it.
template <class Server>
CloudEnvironment<Server>& add_cloud_environment(const char* time_zone = nullptr) {
    auto* env = new CloudEnvironment<Server>(time_zone);
    ::testing::AddGlobalTestEnvironment(env);
    return *env;
}

}  // namespace kestrova::testing
