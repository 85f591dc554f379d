#pragma once

// Whether a child the test started (or one of its descendants) has ended. Header-only, so that
// any test binary can use it without linking the other fakes.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kestrova::testing {

// Gone means no entry in /proc, or a zombie waiting for its parent (or its new parent) to reap
// it.
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z';
}

// Waits up to ten seconds for process_gone.
inline bool becomes_gone(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace kestrova::testing
