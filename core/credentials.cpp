/*
 * Finds and reads the bearer token stored under the user's home folder, in a file picked by the
 * host and port of the API base. The base goes through file_name_for to credentials_file, and the
 * resulting path to read_bearer_token_from, which does the reading and turns each failure into an
 * error sentence. No token is kept between calls, so a changed file is seen by the next one.
 */
#include "core/credentials.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/project_paths.h"
#include "core/upstream.h"
#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::core {

std::string file_name_for(std::string_view base) {
    if (auto at = base.find("://"); at != std::string_view::npos) base.remove_prefix(at + 3);
    std::string_view authority = base.substr(0, base.find('/'));
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // An IPv6 host has colons of its own, so a bracketed one ends at its bracket: "[::1]:8080"
    // splits into "[::1]" and "8080".
    const std::size_t close = authority.find(']');
    if (authority.starts_with('[') && close != std::string_view::npos) {
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    const bool local =
        host == "127.0.0.1" || host == "localhost" || host == "0.0.0.0" || host == "[::1]";
    if (!local) return "credentials.json";
    // Only digits may enter the file name; an empty port or one with other characters falls back
    // to the plain local name.
    const bool digits =
        port && !port->empty() && port->find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) return "credentials.local-" + std::string(*port) + ".json";
    return "credentials.local.json";
}

std::optional<std::filesystem::path> credentials_file() {
    const auto home = home_dir();
    if (home.empty()) return std::nullopt;
    return home / ".kestrova" / "USER" / file_name_for(api_base());
}

std::expected<std::string, std::string> read_bearer_token_from(
    const std::optional<std::filesystem::path>& file) {
    if (!file) return std::unexpected("credentials path: cannot determine home directory");
    struct stat st {};
    // Checked before reading so that a file that isn't there yields a hint to sign in rather than
    // a system error.
    if (::stat(file->c_str(), &st) != 0)
        return std::unexpected("no stored credentials — sign in first");
    auto read = platform::os::read_all(*file);
    if (!read) {
        return std::unexpected("read credentials: " + (read.error() == platform::os::kNotRegularFile
                                                           ? platform::os::not_regular_text(*file)
                                                           : os_error_text(read.error())));
    }
    const std::string& text = *read;
    if (!platform::text::is_valid_utf8(text))
        return std::unexpected("read credentials: stream did not contain valid UTF-8");
    // The file holds a secret: a parse failure names the position only, never
    // the bytes around it.
    nlohmann::json doc;
    // parse_error is caught first because it is the more specific type and carries the position.
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return std::unexpected("parse credentials: syntax error at byte " + std::to_string(e.byte));
    } catch (const std::exception&) {
        return std::unexpected(std::string("parse credentials: invalid JSON"));
    }
    // JSON that is not an object, or whose token is not a string, ends in the same error as a
    // missing token.
    if (doc.is_object()) {
        auto it = doc.find("token");
        if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected("credentials missing token field");
}

std::expected<std::string, std::string> read_bearer_token() {
    return read_bearer_token_from(credentials_file());
}

}  // namespace kestrova::core
