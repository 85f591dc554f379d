#include "testing/cloud_home.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace kestrova_testing {

CloudHome::CloudHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrova-cloud-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

CloudHome::~CloudHome() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void CloudHome::point_at(const std::string& base_url, int port) {
    port_ = port;
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("KESTROVA_API_URL", base_url.c_str(), 1);
    ::unsetenv("KESTROVA_RUN_API_URL");
}

std::filesystem::path CloudHome::credentials_path() const {
    return dir_ / ".kestrova" / "USER" / ("credentials.local-" + std::to_string(port_) + ".json");
}

namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

void CloudHome::set_token(std::string_view token) const {
    write_credentials(nlohmann::json{{"token", std::string(token)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void CloudHome::write_credentials(std::string_view text) const {
    write_file(credentials_path(), text);
}

void CloudHome::remove_credentials() const {
    std::error_code ec;
    std::filesystem::remove(credentials_path(), ec);
}

void CloudHome::write_projects(std::string_view text) const {
    write_file(dir_ / ".kestrova" / "projects.json", text);
}

void CloudHome::remove_projects() const {
    std::error_code ec;
    std::filesystem::remove(dir_ / ".kestrova" / "projects.json", ec);
}

void set_time_zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

}  // namespace kestrova_testing
