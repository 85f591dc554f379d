#pragma once

// Running a piece of a test in a child process with little memory left, to show that an input
// too large for memory becomes an error value rather than a crash. Header-only.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

namespace kestrova::testing {

// The sanitizers reserve their own address space, so a cap on it proves nothing under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Runs `body` in a child process whose address space is capped `headroom` bytes above what it
// uses now, and gives the child's wait status. The body's return value is the exit code; 20 when
// an exception left the body, 90 or 91 when the cap could not be set.
inline int in_child_with_memory_cap(std::size_t headroom, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::size_t pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages == 0) ::_exit(90);
        const std::size_t used = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        struct rlimit cap {};
        cap.rlim_cur = cap.rlim_max = used + headroom;
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(91);
        int code = 20;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// What a capped child said: its wait status and the text its body gave back.
struct CappedAnswer {
    int status = 0;
    std::string said;
    bool exited_cleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    std::string how_it_ended() const {
        if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
};

// Runs `body` in a capped child as above and hands back the text it returned, read through a
// pipe once the child has ended.
inline CappedAnswer answer_in_child_with_memory_cap(std::size_t headroom,
                                                    const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    CappedAnswer out;
    out.status = in_child_with_memory_cap(headroom, [&]() -> int {
        ::close(fds[0]);
        const std::string text = body();
        (void)!::write(fds[1], text.data(), text.size());
        return 0;
    });
    ::close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.said.append(buf, n);
    ::close(fds[0]);
    return out;
}

}  // namespace kestrova::testing
