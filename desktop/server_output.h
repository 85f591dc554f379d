#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace kestrova_desktop_lib {

// Reads lines from `fd` on a thread of its own and hands each one, as a `server-log` payload
// {"stream", "line"}, to `emit`. A line that is not UTF-8 ends the emitting, but the pipe is still
// read to its end so the server never blocks on a full pipe.
void forward_lines(int fd, std::string stream,
                   std::function<void(const nlohmann::ordered_json&)> emit);

}  // namespace kestrova_desktop_lib
