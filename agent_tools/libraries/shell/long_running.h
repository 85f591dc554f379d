#pragma once

// Recognises commands that never end on their own (development servers, watchers,
// `tail -f`) from their text, and wraps them in a short script that starts them detached,
// with their output in a log file, and answers after about one second. Pure text work: the
// script runs through the process runner like any command.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::tools::shell {

// The request as one shell command line.
std::string shell_line(std::string_view command, const std::vector<std::string>& args);
bool is_safe_word(std::string_view word);
std::string sh_quote(std::string_view word);
bool is_long_running(std::string_view line);

struct Replacement {
    std::string program;
    std::vector<std::string> args;
};
// The program and arguments to run instead, when the request would not end on its own.
std::optional<Replacement> bound(std::string_view command, const std::vector<std::string>& args);

// The script that runs `line` detached. Its log lives in a private folder of the user
// (${TMPDIR:-/tmp}/kestrova-bg, 0700, refused when it is a link or someone else's) and is
// created exclusively; a command that ends within the second reports its own exit status.
std::string detach_script(std::string_view line);
std::string log_name(std::string_view line);

}  // namespace kestrova::tools::shell
