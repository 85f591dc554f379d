#include "testing/cpu_load.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace kestrova::testing {

CpuLoad::CpuLoad(unsigned workers, std::chrono::seconds limit) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only the clock is read here: the parent has threads, so the child keeps to calls
            // that are safe after a fork, and its deadline holds even when the parent is killed.
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const time_t end = now.tv_sec + static_cast<time_t>(limit.count());
            volatile unsigned long spin = 0;
            while (now.tv_sec < end) {
                for (int k = 0; k < 1'000'000; ++k) spin = spin + 1;
                ::clock_gettime(CLOCK_MONOTONIC, &now);
            }
            ::_exit(0);
        }
        if (pid > 0) children_.push_back(pid);
    }
}

CpuLoad::~CpuLoad() {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace kestrova::testing
