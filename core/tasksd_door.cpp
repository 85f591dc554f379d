/*
 * Finds the tasks daemon's token in a file below the home folder. read_token takes the location
 * from token_path, loads the file and hands its text to parse. A failure at any step comes back as
 * none, so a caller cannot tell a missing file from a malformed one.
 */
#include "core/tasksd_door.h"

#include "core/project_paths.h"
#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::core {

namespace {

constexpr std::string_view kHeaderName = "x-kestrova-tasksd-token";

}  // namespace

std::optional<std::filesystem::path> token_path() {
    const auto home = home_dir();
    if (home.empty()) return std::nullopt;
    return home / ".kestrova" / "tasks" / "door-token";
}

std::optional<std::string> read_token() {
    const auto path = token_path();
    if (!path) return std::nullopt;
    auto read = platform::os::read_all(*path);
    if (!read) return std::nullopt;
    const std::string& text = *read;
    if (!platform::text::is_valid_utf8(text)) return std::nullopt;
    return parse(text);
}

std::optional<std::string> parse(std::string_view text) {
    std::size_t start = 0;
    // The last line has no newline to find, so end becomes text.size() and start moves one past
    // it, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = platform::text::trim_unicode(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        // Only the first colon splits the line, so a value may hold more: "a:b" after the name
        // stays whole.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::string(line);
        if (!platform::text::ascii_iequals(platform::text::trim_unicode(line.substr(0, colon)),
                                           kHeaderName))
            return std::nullopt;
        std::string_view value = platform::text::trim_unicode(line.substr(colon + 1));
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

}  // namespace kestrova::core
