/*
 * Points the process environment at a scratch home and writes or deletes the JSON files beneath
 * it. point_at must come before the credentials methods, because its port becomes part of their
 * file name.
 */
#include "testing/cloud_home.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kestrova::testing {

void CloudHome::point_at(const std::string& base_url, int port) {
    port_ = port;
    ::setenv("HOME", dir().c_str(), 1);
    ::setenv("KESTROVA_API_URL", base_url.c_str(), 1);
    ::unsetenv("KESTROVA_RUN_API_URL");
}

// Port 8123 gives credentials.local-8123.json; before point_at the port is 0.
std::filesystem::path CloudHome::credentials_path() const {
    return dir_ / ".kestrova" / "USER" / ("credentials.local-" + std::to_string(port_) + ".json");
}

void CloudHome::set_token(std::string_view token) const {
    // The replace handler swaps invalid UTF-8 for U+FFFD, where the default would throw.
    write_credentials(nlohmann::json{{"token", std::string(token)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void CloudHome::write_credentials(std::string_view text) const {
    write_file(credentials_path(), text);
}

void CloudHome::remove_credentials() const {
    // With an error code, remove does not throw on a filesystem error.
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

}  // namespace kestrova::testing
