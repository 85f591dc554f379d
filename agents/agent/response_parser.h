// Reads the text of a model's last reply: a JSON answer with a stop mark
// (bare, fenced, or wrapped in prose), or plain text.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::agents {

struct ParsedResponse {
    std::string content;
    bool is_stop = false;

    bool operator==(const ParsedResponse&) const = default;
};

// Never fails: an unreadable answer is taken as plain text with no stop mark.
ParsedResponse parse(std::string_view text);

}  // namespace kestrova::agents
