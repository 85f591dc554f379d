#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::desktop {

// Where start-up writes its one-line diagnostics. The program's is standard error; tests collect
// the lines.
using Say = std::function<void(std::string_view line)>;

inline void say_to_stderr(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kestrova::desktop
