// The calls the box's own program (platform/box_main.cpp) makes of the platform layer, apart
// from the rest of it: that program is built from these alone, linked statically, so that it
// starts with no shared library to load and no C++ runtime to set up, for every boxed child.
// Only async-signal-safe calls: they also run between a fork and an exec.

#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/confine.h"
#include "platform/landlock.h"

namespace kestrova::platform::landlock {

int restrict_self(int ruleset_fd) noexcept {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0U) != 0) return errno;
    return 0;
}

}  // namespace kestrova::platform::landlock

namespace kestrova::platform::confine {
namespace {

// Decimal digits of `v` after `at` in `buf`; the end of what was written.
char* put_number(char* at, long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 24);
    while (n > 0) *at++ = digits[--n];
    return at;
}

int open_read(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t read_some(int fd, char* buf, std::size_t n) {
    ssize_t r;
    do {
        r = ::read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t pread_some(int fd, char* buf, std::size_t n, off_t at) {
    ssize_t r;
    do {
        r = ::pread(fd, buf, n, at);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The kernel's list from `fd`, read from its start: the pids of the thread's children,
// separated by spaces. -1 when it cannot be read.
long from_children_list(int fd, pid_t* out, std::size_t max) {
    std::size_t count = 0;
    long value = -1;
    char buf[512];
    off_t at = 0;
    ssize_t n = pread_some(fd, buf, sizeof buf, at);
    if (n < 0) return -1;
    for (; count < max && n > 0; n = pread_some(fd, buf, sizeof buf, at)) {
        at += n;
        for (ssize_t i = 0; i < n && count < max; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                value = (value < 0 ? 0 : value * 10) + (buf[i] - '0');
            } else if (value >= 0) {
                out[count++] = static_cast<pid_t>(value);
                value = -1;
            }
        }
    }
    if (value >= 0 && count < max) out[count++] = static_cast<pid_t>(value);
    return static_cast<long>(count);
}

// The same from the list opened now. -1 when the kernel keeps no such list.
long from_children_file(pid_t* out, std::size_t max) {
    const int fd = open_read("/proc/thread-self/children");
    if (fd < 0) return -1;
    const long n = from_children_list(fd, out, max);
    ::close(fd);
    return n;
}

// The parent pid in the text of /proc/<pid>/stat: the fourth field, after the name in
// parentheses (which may itself hold spaces and parentheses) and the state.
long parent_in_stat(const char* text, std::size_t n) {
    std::size_t close = n;
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] == ')') close = i;
    if (close == n || close + 4 >= n) return -1;
    long v = 0;
    std::size_t i = close + 4;  // ") S " then the number
    if (text[i] < '0' || text[i] > '9') return -1;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

std::size_t from_proc_scan(pid_t* out, std::size_t max) {
    const pid_t self = ::getpid();
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    std::size_t count = 0;
    alignas(8) char entries[4096];
    for (long n;
         count < max && (n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n && count < max;) {
            struct Entry {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Entry*>(entries + at);
            at += e->reclen;
            long pid = 0;
            const char* c = e->name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || c == e->name) continue;
            char path[48] = "/proc/";
            char* end = put_number(path + 6, pid);
            std::memcpy(end, "/stat", 6);
            const int fd = open_read(path);
            if (fd < 0) continue;
            char text[1024];
            const ssize_t got = read_some(fd, text, sizeof text);
            ::close(fd);
            if (got > 0 && parent_in_stat(text, static_cast<std::size_t>(got)) == self)
                out[count++] = static_cast<pid_t>(pid);
        }
    }
    ::close(dir);
    return count;
}

}  // namespace

int load_filter(const sock_fprog* filter) noexcept {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, filter) != 0) return errno;
    return 0;
}

std::size_t list_children(pid_t* out, std::size_t max, bool scan) noexcept {
    if (!scan) {
        const long listed = from_children_file(out, max);
        if (listed >= 0) return static_cast<std::size_t>(listed);
    }
    return from_proc_scan(out, max);
}

std::size_t list_children_from(int children_fd, pid_t* out, std::size_t max) noexcept {
    if (children_fd >= 0) {
        const long listed = from_children_list(children_fd, out, max);
        if (listed >= 0) return static_cast<std::size_t>(listed);
    }
    return from_proc_scan(out, max);
}

void end_descendants(pid_t group, int children_fd) noexcept {
    if (group > 0) ::kill(-group, SIGKILL);
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    pid_t pids[256];
    for (;;) {
        // Our children cannot be reaped by anyone else, so their pids cannot have been reused.
        const std::size_t n =
            children_fd >= 0 ? list_children_from(children_fd, pids, sizeof pids / sizeof pids[0])
                             : list_children(pids, sizeof pids / sizeof pids[0]);
        for (std::size_t i = 0; i < n; ++i) ::kill(pids[i], SIGKILL);
        // __WALL: a child made with another exit signal than SIGCHLD is a child all the same.
        for (;;) {
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WALL) != 0) {
                if (errno == EINTR) continue;
                return;  // ECHILD: nothing is left
            }
            if (info.si_pid == 0) break;  // some still live, or are dying
        }
        // Until one more ends, or a while for a child that a list taken mid-change missed.
        const timespec pause{0, 10 * 1000 * 1000};
        ::sigtimedwait(&child_ended, nullptr, &pause);
    }
}

}  // namespace kestrova::platform::confine
