#pragma once

// Whether a process the test started (or one its child left behind) has ended. Header-only, so
// that any test binary can use it.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace kestrova_testing {

// Gone means no entry in /proc, or a zombie waiting for its new parent to reap it.
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z';
}

// Waits up to ten seconds for the process to be gone.
inline bool becomes_gone(pid_t pid) {
    for (int i = 0; i < 1000 && !process_gone(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return process_gone(pid);
}

}  // namespace kestrova_testing
