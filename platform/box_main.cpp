// kestrova-box: the box's own processes (platform/confine.h), started by proc::spawn for every
// boxed child. Being a program of its own, and a small one, it costs the same to start from a
// program of any size (a fork of the program would copy the page tables of all its memory); built
// from platform/box_calls.cpp alone and linked statically, it loads no shared library and sets up
// no C++ runtime before main.
//
//   kestrova-box supervise OPTIONS -- PATH ARGV...
//     The supervisor, between the program and its caller: the child subreaper of everything the
//     program starts, which it kills and reaps when the program ends or the caller asks
//     (SIGTERM, SIGINT, SIGHUP, or the parent-death signal the spawn armed). It starts the
//     program itself, or, with --bwrap, bubblewrap around the box's first process below.
//   kestrova-box inside OPTIONS -- PATH ARGV...
//     The first process inside bubblewrap's namespaces (pid 1 there, whose end ends every other
//     process of the box): it checks that it is in the folder the caller opened, starts the
//     program under the Landlock rule set and the filter, and tells the supervisor how it ended.
//
// OPTIONS, each `--name=value`, descriptors by number (inherited across the exec):
//   --parent=PID         the process that must still be the supervisor's parent
//   --report=FD          the report pipe (platform/box_protocol.h)
//   --landlock=FD        the Landlock rule set the program restricts itself to
//   --filter=FD          the seccomp filter, as the bytes of a classic BPF program
//   --bwrap=PATH         bubblewrap, to start the box inside its namespaces
//   --bind=FD:PATH       a writable grant, bound at PATH inside (repeated)
//   --status=FD          inside: where the program's end is told (platform/box_protocol.h)
//   --cwd-id=DEV:INO     inside: the folder the program must run in

#include <fcntl.h>
#include <linux/filter.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/box_protocol.h"
#include "platform/confine.h"
#include "platform/landlock.h"
#include "platform/proc.h"

extern char** environ;

namespace {

namespace box = kestrova::platform::box;
namespace confine = kestrova::platform::confine;
namespace landlock = kestrova::platform::landlock;
using Stage = kestrova::platform::proc::SpawnError::Stage;

struct Options {
    pid_t parent = -1;
    int report = -1;
    int landlock = -1;
    int filter = -1;
    int status = -1;
    const char* bwrap = nullptr;
    std::vector<std::pair<int, std::string>> binds;
    bool has_cwd_id = false;
    unsigned long long cwd_dev = 0;
    unsigned long long cwd_ino = 0;
    char* path = nullptr;
    char** argv = nullptr;
};

long number(std::string_view text) {
    long v = 0;
    if (text.empty()) return -1;
    for (const char c : text) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool parse(int argc, char** argv, Options& o) {
    int i = 2;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        const auto eq = a.find('=');
        if (!a.starts_with("--") || eq == std::string_view::npos) return false;
        const std::string_view name = a.substr(2, eq - 2);
        const std::string_view value = a.substr(eq + 1);
        if (name == "parent") {
            o.parent = static_cast<pid_t>(number(value));
        } else if (name == "report") {
            o.report = static_cast<int>(number(value));
        } else if (name == "landlock") {
            o.landlock = static_cast<int>(number(value));
        } else if (name == "filter") {
            o.filter = static_cast<int>(number(value));
        } else if (name == "status") {
            o.status = static_cast<int>(number(value));
        } else if (name == "bwrap") {
            o.bwrap = argv[i] + 2 + name.size() + 1;
        } else if (name == "bind") {
            const auto colon = value.find(':');
            if (colon == std::string_view::npos) return false;
            const long fd = number(value.substr(0, colon));
            if (fd < 0) return false;
            o.binds.emplace_back(static_cast<int>(fd), std::string(value.substr(colon + 1)));
        } else if (name == "cwd-id") {
            const auto colon = value.find(':');
            if (colon == std::string_view::npos) return false;
            o.has_cwd_id = true;
            o.cwd_dev = static_cast<unsigned long long>(number(value.substr(0, colon)));
            o.cwd_ino = std::strtoull(std::string(value.substr(colon + 1)).c_str(), nullptr, 10);
        } else {
            return false;
        }
    }
    if (i + 2 >= argc) return false;
    o.path = argv[i + 1];
    o.argv = argv + i + 2;
    return true;
}

void write_report(int fd, int stage, int error) {
    if (fd < 0) return;
    const box::Report r{stage, error};
    ssize_t ignored = ::write(fd, &r, sizeof r);
    (void)ignored;
}

[[noreturn]] void fail(int report, Stage stage, int error) {
    write_report(report, static_cast<int>(stage), error);
    ::_exit(127);
}

// The filter's bytes, read once from the descriptor the spawn handed down.
sock_filter g_code[BPF_MAXINSNS];
sock_fprog g_filter{};

int read_filter(int fd) {
    if (fd < 0) return EBADF;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    if (st.st_size <= 0 || st.st_size > static_cast<off_t>(sizeof g_code) ||
        st.st_size % static_cast<off_t>(sizeof(sock_filter)) != 0)
        return EINVAL;
    std::size_t got = 0;
    const auto size = static_cast<std::size_t>(st.st_size);
    while (got < size) {
        const ssize_t n =
            ::pread(fd, reinterpret_cast<char*>(g_code) + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return EIO;
        got += static_cast<std::size_t>(n);
    }
    g_filter.len = static_cast<unsigned short>(size / sizeof(sock_filter));
    g_filter.filter = g_code;
    return 0;
}

// What the child of `launch` does before its exec: only async-signal-safe calls.
struct Start {
    const char* path;
    char* const* argv;
    int landlock;              // -1: none
    const sock_fprog* filter;  // null: none
    bool own_group;            // a process group of its own
    pid_t parent;
    int report;                    // the private pipe of `launch`
    Stage exec_stage;              // how a failed exec is told
    const std::vector<int>* keep;  // descriptors it passes on (null: none)
};

[[noreturn]] void after_clone(const Start& s) {
    // A group of its own inside the supervisor's session: whatever the program sends to its own
    // group never reaches the supervisor.
    if (s.own_group && ::setpgid(0, 0) != 0) fail(s.report, Stage::Prepare, errno);
    // A supervisor killed outright (the OOM killer, a kill -9) takes its program along.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(s.report, Stage::Prepare, errno);
    if (::getppid() != s.parent) fail(s.report, Stage::Prepare, ESRCH);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Whatever the user's own umask, the box's programs make files as with 022: a linker then
    // asks for 0755, the mode the filter lets it set inside the namespaces, and nothing the
    // check writes is writable by group or others.
    ::umask(022);
    if (s.landlock >= 0) {
        if (int err = landlock::restrict_self(s.landlock); err != 0)
            fail(s.report, Stage::Prepare, err);
    }
    if (s.filter != nullptr) {
        if (int err = confine::load_filter(s.filter); err != 0) fail(s.report, Stage::Prepare, err);
    }
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (s.keep != nullptr) {
        for (const int fd : *s.keep) {
            if (fd >= 0) ::fcntl(fd, F_SETFD, 0);
        }
    }
    ::execve(s.path, s.argv, environ);
    fail(s.report, s.exec_stage, errno);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVA_BOX_PLAIN_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVA_BOX_PLAIN_FORK 1
#endif
#endif

// Starts `s` and waits until it has executed or failed; its pid, with how it went in `report`
// (a box::Report). Sanitizer builds fork, as proc::spawn does; this process is small either way.
pid_t launch(Start s, box::Report& report) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        report = {static_cast<int>(Stage::Prepare), errno};
        return -1;
    }
    s.report = pipe_fds[1];
#ifdef KESTROVA_BOX_PLAIN_FORK
    const pid_t pid = ::fork();
    if (pid == 0) after_clone(s);
#else
    constexpr size_t kStack = 64 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    pid_t pid = -1;
    if (stack != MAP_FAILED) {
        pid = ::clone(
            +[](void* arg) -> int { after_clone(*static_cast<const Start*>(arg)); },
            static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
        ::munmap(stack, kStack);
    }
#endif
    const int err = errno;
    ::close(pipe_fds[1]);
    if (pid < 0) {
        ::close(pipe_fds[0]);
        report = {static_cast<int>(Stage::Prepare), err};
        return -1;
    }
    box::Report got{};
    std::size_t have = 0;
    while (have < sizeof got) {
        const ssize_t n =
            ::read(pipe_fds[0], reinterpret_cast<char*>(&got) + have, sizeof got - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    if (have == sizeof got) {
        report = got;
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    report = {box::kStarted, 0};
    return pid;
}

// Ends as the program ended: with its exit value, or by the same signal.
[[noreturn]] void end_like(int code, int status) {
    if (code == CLD_EXITED) ::_exit(status);
    const int sig = status;
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
}

std::string fd_arg(const char* name, int fd) {
    return std::string("--") + name + "=" + std::to_string(fd);
}

int supervise(const Options& o) {
    // First, while its files in /proc are still its own to write: the out-of-memory killer takes
    // the box's processes (which inherit it) before the program that started them.
    {
        const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, "1000", 4);
            (void)ignored;
            ::close(fd);
        }
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(o.report, Stage::Prepare, errno);
    // The parent-death signal the spawn armed lives on across the exec; armed again all the
    // same (an exec that gains privileges clears it). The spawning thread waits for the report,
    // so only the whole program can have gone meanwhile.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(o.report, Stage::Prepare, errno);
    if (o.parent <= 0 || ::getppid() != o.parent) fail(o.report, Stage::Prepare, ESRCH);
    // What it needs to end the box, held from now on: the kernel's list of its children, read
    // again from its start each time, so that a lowered limit of open files cannot keep it
    // from listing them.
    const int children = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    // Not dumpable: no process of the user that is not privileged can trace it or read its
    // memory.
    ::prctl(PR_SET_DUMPABLE, 0);
    if (int err = read_filter(o.filter); err != 0) fail(o.report, Stage::Prepare, err);
    // Every signal stays blocked (the spawn executed it so): the ones it waits for are taken
    // with sigwaitinfo, and no other can end it before it has ended what runs below it.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    sigset_t waited;
    sigemptyset(&waited);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, sig);

    pid_t pid = -1;
    int status_read = -1;
    box::Report report{};
    if (o.bwrap != nullptr) {
        int status_pipe[2];
        if (::pipe2(status_pipe, O_CLOEXEC) != 0) fail(o.report, Stage::Prepare, errno);
        status_read = status_pipe[0];
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) fail(o.report, Stage::Prepare, errno);
        self[n] = '\0';
        char cwd[4096];
        struct stat here {};
        if (::getcwd(cwd, sizeof cwd) == nullptr) fail(o.report, Stage::Cwd, errno);
        if (::stat(".", &here) != 0) fail(o.report, Stage::Cwd, errno);
        std::vector<std::string> args = {o.bwrap,
                                         "--unshare-all",
                                         "--unshare-user",
                                         "--die-with-parent",
                                         "--new-session",
                                         "--as-pid-1",
                                         "--cap-drop",
                                         "ALL",
                                         "--ro-bind",
                                         "/",
                                         "/",
                                         "--proc",
                                         "/proc",
                                         "--dev",
                                         "/dev"};
        std::vector<int> keep = {o.report, status_pipe[1], o.landlock, o.filter};
        for (const auto& [fd, at] : o.binds) {
            args.insert(args.end(), {"--bind-fd", std::to_string(fd), at});
            keep.push_back(fd);
        }
        args.insert(args.end(), {"--chdir", cwd, "--", self, "inside", fd_arg("report", o.report),
                                 fd_arg("status", status_pipe[1]), fd_arg("filter", o.filter),
                                 "--cwd-id=" + std::to_string(here.st_dev) + ":" +
                                     std::to_string(here.st_ino)});
        if (o.landlock >= 0) args.push_back(fd_arg("landlock", o.landlock));
        args.insert(args.end(), {"--", o.path});
        for (char** a = o.argv; *a != nullptr; ++a) args.emplace_back(*a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = launch(
            {o.bwrap, argv.data(), -1, nullptr, false, ::getpid(), -1, Stage::Prepare, &keep},
            report);
        ::close(status_pipe[1]);
        // Started, bubblewrap has the report pipe: the box's first process writes it.
        if (pid < 0) write_report(o.report, report.stage, report.error);
    } else {
        pid = launch(
            {o.path, o.argv, o.landlock, &g_filter, true, ::getpid(), -1, Stage::Exec, nullptr},
            report);
        write_report(o.report, report.stage, report.error);
    }
    if (pid < 0) ::_exit(127);
    // From now on it needs no descriptor but the two it reads: its copies of the program's
    // streams and of the report pipe go, so that they close with the last process of the box.
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    {
        int a = children, b = status_read;
        if (a > b) std::swap(a, b);
        unsigned from = 3;
        for (int keep : {a, b}) {
            if (keep < static_cast<int>(from)) continue;
            if (static_cast<unsigned>(keep) > from)
                ::syscall(SYS_close_range, from, static_cast<unsigned>(keep) - 1, 0U);
            from = static_cast<unsigned>(keep) + 1;
        }
        ::syscall(SYS_close_range, from, ~0U, 0U);
    }

    siginfo_t ended;
    std::memset(&ended, 0, sizeof ended);
    bool asked = false;
    while (!asked && ended.si_pid != pid) {
        siginfo_t sig;
        if (::sigwaitinfo(&waited, &sig) < 0) continue;
        if (sig.si_signo != SIGCHLD) {
            asked = true;
            break;
        }
        // Reap what has ended: the program, or an orphan that came to us and ended.
        for (;;) {
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WALL) != 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (info.si_pid == 0) break;
            if (info.si_pid == pid) ended = info;
        }
    }
    confine::end_descendants(pid, children);
    if (asked) {
        // Ended on request, as a killed child ends.
        ::kill(::getpid(), SIGKILL);
        ::_exit(128 + SIGKILL);
    }
    if (status_read >= 0) {
        // Every writer is gone with the box: what the first process inside told, if anything.
        box::Ended told{};
        if (::read(status_read, &told, sizeof told) == static_cast<ssize_t>(sizeof told))
            end_like(told.code, told.status);
    }
    end_like(ended.si_code, ended.si_status);
}

int inside(const Options& o) {
    // Where the caller opened it, not merely a folder of that name now.
    struct stat here {};
    if (!o.has_cwd_id) fail(o.report, Stage::Cwd, EINVAL);
    if (::stat(".", &here) != 0) fail(o.report, Stage::Cwd, errno);
    if (static_cast<unsigned long long>(here.st_dev) != o.cwd_dev ||
        static_cast<unsigned long long>(here.st_ino) != o.cwd_ino)
        fail(o.report, Stage::Cwd, ENOENT);
    ::prctl(PR_SET_DUMPABLE, 0);
    if (int err = read_filter(o.filter); err != 0) fail(o.report, Stage::Prepare, err);
    // As the first process of its pid namespace it gets no signal from inside that it does not
    // handle, and it handles none; it only waits.
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    box::Report report{};
    const pid_t pid =
        launch({o.path, o.argv, o.landlock, &g_filter, false, ::getpid(), -1, Stage::Exec, nullptr},
               report);
    write_report(o.report, report.stage, report.error);
    ::close(o.report);
    if (o.landlock >= 0) ::close(o.landlock);
    ::close(o.filter);
    if (pid < 0) ::_exit(127);
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_ALL, 0, &info, WEXITED | __WALL) != 0) {
            if (errno == EINTR) continue;
            ::_exit(127);
        }
        if (info.si_pid != pid) continue;
        // Its end ends every other process of the namespace.
        const box::Ended told{info.si_code, info.si_status};
        ssize_t ignored = ::write(o.status, &told, sizeof told);
        (void)ignored;
        ::_exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if ((mode != "supervise" && mode != "inside") || !parse(argc, argv, o)) {
        const char usage[] =
            "kestrova-box is started by Kestrova Rozoda for each boxed child; it takes no "
            "arguments of a person's\n";
        ssize_t ignored = ::write(2, usage, sizeof usage - 1);
        (void)ignored;
        return 2;
    }
    return mode == "supervise" ? supervise(o) : inside(o);
}
