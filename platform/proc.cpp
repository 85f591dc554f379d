#include "platform/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/box_protocol.h"
#include "platform/confine.h"
#include "platform/env.h"
#include "platform/landlock.h"
#include "platform/os.h"

extern char** environ;

namespace kestrova::platform::proc {
namespace {

int open_cloexec(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED) {
        s.code = info.si_status;
    } else {
        s.signal = info.si_status;
    }
    return s;
}

ExitStatus status_from_wait(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

// Moves a new descriptor above 2: a program started with a standard stream closed gets new
// descriptors in 0..2, and moving them into place in the child would then clobber each other.
int above_std(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

// The three standard streams of one spawn: the descriptor the child gets for each (or -1 to
// inherit) and the parent's ends of the pipes.
struct Streams {
    UniqueFd child_end[3];
    int child_fd[3] = {-1, -1, -1};
    UniqueFd parent_end[3];
};

[[nodiscard]] std::expected<void, int> prepare_stream(const Stdio& s, int which, Streams& out) {
    switch (s.kind) {
        case Stdio::Kind::Inherit:
            out.child_fd[which] = which;
            return {};
        case Stdio::Kind::Fd:
            out.child_fd[which] = s.fd;
            return {};
        case Stdio::Kind::Null: {
            int fd = above_std(open_cloexec("/dev/null", which == 0 ? O_RDONLY : O_WRONLY));
            if (fd < 0) return std::unexpected(errno);
            out.child_end[which].reset(fd);
            out.child_fd[which] = fd;
            return {};
        }
        case Stdio::Kind::Pipe: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
            // stdin: the child reads p[0]; stdout/stderr: the child writes p[1].
            int child = above_std(which == 0 ? p[0] : p[1]);
            int parent = which == 0 ? p[1] : p[0];
            if (child < 0) {
                int err = errno;
                ::close(parent);
                return std::unexpected(err);
            }
            out.child_end[which].reset(child);
            out.parent_end[which].reset(parent);
            out.child_fd[which] = child;
            return {};
        }
    }
    return {};
}

std::optional<std::string_view> env_lookup(const std::vector<std::string>& env,
                                           std::string_view name) {
    for (const auto& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return std::string_view(e).substr(name.size() + 1);
    }
    return std::nullopt;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What the forked child reports through the close-on-exec pipe when it cannot exec.
struct ChildFailure {
    int stage;
    int error;
};

[[noreturn]] void child_fail(int report_fd, SpawnError::Stage stage, int err) {
    ChildFailure f{static_cast<int>(stage), err};
    ssize_t ignored = ::write(report_fd, &f, sizeof f);
    (void)ignored;
    ::_exit(127);
}

// What the child of a forked spawn (die-with-parent, confined or boxed) needs to reach its
// exec. For a boxed command it executes the supervisor program instead, with `box_argv`,
// handing it the descriptors in `keep`.
struct ForkedChild {
    const Command* command;
    pid_t parent;
    int report_fd;
    const int* child_fd;
    int cwd_fd;
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* box_path;  // the supervisor program of a boxed command, else null
    char* const* box_argv;
    const int* keep;
    std::size_t keep_count;
};

void reset_signals(const sigset_t& mask) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// Puts the child's standard streams in place: each given descriptor becomes 0, 1 or 2.
void place_streams(int report_fd, const int child_fd[3]) {
    for (int i = 0; i < 3; ++i) {
        int fd = child_fd[i];
        if (fd == i) {
            // Inherited as it is, or given already in place: it must survive the exec.
            int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        } else if (::dup2(fd, i) < 0) {
            child_fail(report_fd, SpawnError::Stage::Prepare, errno);
        }
    }
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void child_after_fork(const ForkedChild& c) {
    const Command& command = *c.command;
    const bool box = c.box_path != nullptr;
    // A session of its own: no controlling terminal, and its own process group.
    if (command.leads_group() && ::setsid() < 0)
        child_fail(c.report_fd, SpawnError::Stage::Prepare, errno);
    if (box || command.dies_with_parent()) {
        // A box's supervisor is asked to end everything when the spawning thread ends
        // (whatever the command says): not SIGKILL, it must still end what runs below it.
        if (::prctl(PR_SET_PDEATHSIG, box ? SIGTERM : SIGKILL) != 0)
            child_fail(c.report_fd, SpawnError::Stage::Prepare, errno);
        // The spawning thread may already have gone before the death signal was armed.
        if (::getppid() != c.parent) child_fail(c.report_fd, SpawnError::Stage::Prepare, ESRCH);
    }
    // The supervisor starts with every signal blocked: it takes the ones it waits for with
    // sigwaitinfo, and no other can end it before it has ended what runs below it.
    sigset_t mask;
    if (box) {
        sigfillset(&mask);
    } else {
        sigemptyset(&mask);
    }
    reset_signals(mask);

    place_streams(c.report_fd, c.child_fd);
    if (c.cwd_fd >= 0 && ::fchdir(c.cwd_fd) != 0)
        child_fail(c.report_fd, SpawnError::Stage::Cwd, errno);
    if (!box && command.landlock_ruleset() >= 0) {
        if (int err = landlock::restrict_self(command.landlock_ruleset()); err != 0)
            child_fail(c.report_fd, SpawnError::Stage::Prepare, err);
    }
    // Nothing of ours beyond the standard streams may reach the program. The report pipe is
    // close-on-exec already, so marking everything is enough and keeps it open until exec.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (box) {
        // The supervisor gets what it hands on: the report pipe, the rule set, the filter and
        // the writable grants.
        for (std::size_t i = 0; i < c.keep_count; ++i)
            if (c.keep[i] >= 0) ::fcntl(c.keep[i], F_SETFD, 0);
        ::execve(c.box_path, c.box_argv, c.envp);
        child_fail(c.report_fd, SpawnError::Stage::Prepare, errno);
    }
    ::execve(c.path, c.argv, c.envp);
    child_fail(c.report_fd, SpawnError::Stage::Exec, errno);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVA_PROC_PLAIN_FORK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVA_PROC_PLAIN_FORK 1
#endif
#endif

// Starts the child that runs child_after_fork. A fork copies the page tables of this whole
// process, which costs milliseconds once the toolkit and its libraries are loaded; the child
// shares our memory instead, on a stack of its own, and we stay suspended until its exec (or its
// exit). All signals are blocked across the start, so no handler of ours runs in the child before
// it has reset them. Sanitizer builds keep the plain fork: their runtimes do not follow a child
// that shares the parent's memory. Only async-signal-safe calls: a supervisor starts its program
// with it too.
std::expected<pid_t, int> start_child(const ForkedChild& c) {
#ifdef KESTROVA_PROC_PLAIN_FORK
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) child_after_fork(c);
    return pid;
#else
    constexpr size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return std::unexpected(errno);
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(
        +[](void* arg) -> int { child_after_fork(*static_cast<const ForkedChild*>(arg)); },
        static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
        const_cast<ForkedChild*>(&c));
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::munmap(stack, kStack);
    if (pid < 0) return std::unexpected(err);
    return pid;
#endif
}

// The supervisor program of boxed children (platform/box_main.cpp): beside this program's own
// file, as it is installed; else, for test programs built elsewhere, where the build made it.
// Empty when it is in neither place.
const std::string& box_program() {
    static const std::string found = [] {
        for (const std::string& place : box_program_places())
            if (::access(place.c_str(), X_OK) == 0) return place;
        return std::string();
    }();
    return found;
}

// Whether the folder granted by `g` is still at its path: a check's folder moved or swapped
// for another (a link, a copy) while the call ran makes bubblewrap fail to bind it there.
bool still_granted(const WritableGrant& g) {
    struct stat at {
    }, held{};
    return ::stat(g.at.c_str(), &at) == 0 && ::fstat(g.fd, &held) == 0 &&
           at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

// The filter of boxed children as the bytes of its program, in a sealed memory file made once
// and kept for the program's life: the supervisor reads it from the descriptor it is handed.
// One for children inside bubblewrap's view, one for the others.
std::expected<int, int> filter_descriptor(bool inside_namespaces) {
    static int fds[2] = {-1, -1};
    static int errors[2] = {0, 0};
    static std::once_flag once[2];
    const int which = inside_namespaces ? 1 : 0;
    int& fd = fds[which];
    int& error = errors[which];
    std::call_once(once[which], [&fd, &error, inside_namespaces] {
        auto made = confine::socket_filter(inside_namespaces);
        if (!made) {
            error = made.error();
            return;
        }
        UniqueFd file(static_cast<int>(
            ::syscall(SYS_memfd_create, "kestrova-box-filter", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
        if (!file) {
            error = errno;
            return;
        }
        const std::size_t size = (*made)->len * sizeof(sock_filter);
        if (::write(file.get(), (*made)->filter, size) != static_cast<ssize_t>(size)) {
            error = errno != 0 ? errno : EIO;
            return;
        }
        ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        fd = file.release();
    });
    if (fd < 0) return std::unexpected(error);
    return fd;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc != 0 && errno != EINTR ? errno : 0;
}

Command& Command::env(std::string name, std::string value) {
    for (auto& [n, s] : env_) {
        if (n == name) {
            s = {EnvSetting::State::Set, std::move(value)};
            return *this;
        }
    }
    env_.emplace_back(std::move(name), EnvSetting{EnvSetting::State::Set, std::move(value)});
    return *this;
}

Command& Command::env_remove(std::string name) {
    for (auto& [n, s] : env_) {
        if (n == name) {
            s = {EnvSetting::State::Removed, {}};
            return *this;
        }
    }
    env_.emplace_back(std::move(name), EnvSetting{EnvSetting::State::Removed, {}});
    return *this;
}

EnvSetting Command::env_setting(std::string_view name) const {
    for (const auto& [n, s] : env_)
        if (n == name) return s;
    return {};
}

std::vector<std::string> Command::build_env() const {
    std::vector<std::string> out;
    auto touched = [&](std::string_view entry) {
        std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& [n, s] : env_)
            if (n == name) return true;
        return false;
    };
    if (!env_clear_) {
        // Copied under the program's environment lock: start-up may be changing a variable on
        // another thread at this moment.
        for (std::string& entry : os::block()) {
            if (touched(entry)) continue;
            if (confined_ &&
                !confine::kept_variable(std::string_view(entry).substr(0, entry.find('=')),
                                        own_variables_))
                continue;
            out.push_back(std::move(entry));
        }
    }
    for (const auto& [n, s] : env_)
        if (s.state == EnvSetting::State::Set) out.push_back(n + "=" + s.value);
    return out;
}

std::vector<std::string> box_program_places() {
    std::vector<std::string> places;
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) places.push_back((self.parent_path() / "kestrova-box").string());
#ifdef KESTROVA_BOX_PROGRAM
    places.emplace_back(KESTROVA_BOX_PROGRAM);
#endif
    return places;
}

bool SpawnError::not_found() const {
    return stage == Stage::Exec && error == ENOENT;
}

std::string SpawnError::describe(const Command& command) const {
    switch (stage) {
        case Stage::Cwd:
            return fmt::format("cannot enter {}: {}", command.working_dir().value_or(".").string(),
                               os::error_text(error));
        case Stage::Prepare:
            return fmt::format("cannot start {}: {}", command.program(), os::error_text(error));
        case Stage::Box:
            return fmt::format("cannot start {}: the box's program kestrova-box is not at {}",
                               command.program(), fmt::join(box_program_places(), " nor at "));
        case Stage::View:
            return fmt::format(
                "cannot start {}: {} changed while it was being checked", command.program(),
                changed.empty() ? std::string("a granted folder") : changed.string());
        case Stage::Exec:
            break;
    }
    return fmt::format("cannot run {}: {}", command.program(), os::error_text(error));
}

std::expected<std::string, int> find_program(std::string_view program, std::string_view path_value,
                                             const std::filesystem::path& cwd) {
    if (program.empty()) return std::unexpected(ENOENT);
    if (program.find('/') != std::string_view::npos) return std::string(program);
    int seen = ENOENT;
    std::size_t pos = 0;
    while (pos <= path_value.size()) {
        std::size_t end = path_value.find(':', pos);
        if (end == std::string_view::npos) end = path_value.size();
        std::string_view dir = path_value.substr(pos, end - pos);
        pos = end + 1;
        std::string candidate;
        if (dir.empty()) {
            candidate = (cwd / std::string(program)).string();
        } else if (dir.front() != '/') {
            candidate = (cwd / std::string(dir) / std::string(program)).string();
        } else {
            candidate = fmt::format("{}/{}", dir, program);
        }
        struct stat st;
        if (::stat(candidate.c_str(), &st) != 0) {
            // A missing file, or a folder on the way that is not one: keep looking.
            if (errno != ENOENT && errno != ENOTDIR) seen = errno;
            continue;
        }
        if (!S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
            seen = EACCES;
            continue;
        }
        return candidate;
    }
    return std::unexpected(seen);
}

std::expected<Child, SpawnError> spawn(const Command& command) {
    using Stage = SpawnError::Stage;
    auto fail = [](Stage stage, int err) { return std::unexpected(SpawnError{stage, err}); };

    std::vector<std::string> env = command.build_env();

    UniqueFd cwd_fd;
    std::filesystem::path lookup_dir = command.working_dir().value_or(".");
    if (command.working_dir_handle() >= 0) {
        // Relative PATH entries are looked up in the folder the handle holds, not by a name
        // that may since lead elsewhere.
        int fd = ::fcntl(command.working_dir_handle(), F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return fail(Stage::Cwd, errno);
        cwd_fd.reset(fd);
        lookup_dir = fmt::format("/proc/self/fd/{}", fd);
    } else if (command.working_dir()) {
        int fd = open_cloexec(command.working_dir()->c_str(), O_PATH | O_DIRECTORY);
        if (fd < 0) return fail(Stage::Cwd, errno);
        cwd_fd.reset(fd);
    }

    auto path_value = env_lookup(env, "PATH").value_or(kDefaultPath);
    auto found = find_program(command.program(), path_value, lookup_dir);
    if (!found) return fail(Stage::Exec, found.error());
    const std::string* bwrap = nullptr;

    Streams streams;
    const Stdio kinds[3] = {command.stdin_kind(), command.stdout_kind(), command.stderr_kind()};
    for (int i = 0; i < 3; ++i) {
        if (auto r = prepare_stream(kinds[i], i, streams); !r)
            return fail(Stage::Prepare, r.error());
    }

    std::vector<std::string> argv_store;
    argv_store.reserve(command.arguments().size() + 1);
    argv_store.push_back(command.program());
    argv_store.insert(argv_store.end(), command.arguments().begin(), command.arguments().end());
    std::vector<char*> argv = c_array(argv_store);
    std::vector<char*> envp = c_array(env);

    // A boxed command starts the supervisor program, which starts the program (inside the
    // namespaces where it asked for them and they can be made): its arguments say what it is
    // handed, by descriptor number, and then the program's path and arguments.
    std::vector<std::string> box_store;
    std::vector<char*> box_argv;
    std::vector<int> keep;
    if (command.confined()) {
        const std::string& box = box_program();
        if (box.empty()) return fail(Stage::Box, ENOENT);
        if (command.wants_namespaces()) bwrap = confine::namespace_launcher();
        auto filter = filter_descriptor(bwrap != nullptr);
        if (!filter) return fail(Stage::Prepare, filter.error());
        // The supervisor starts the program in the folder it entered: a program found through
        // a relative PATH entry is named from there, not through a handle it does not keep.
        std::string path = *found;
        if (cwd_fd && path.starts_with(lookup_dir.string() + "/"))
            path = "./" + path.substr(lookup_dir.string().size() + 1);
        box_store = {box, "supervise", fmt::format("--parent={}", ::getpid()),
                     fmt::format("--filter={}", *filter)};
        keep = {*filter};
        if (command.landlock_ruleset() >= 0) {
            box_store.push_back(fmt::format("--landlock={}", command.landlock_ruleset()));
            keep.push_back(command.landlock_ruleset());
        }
        if (bwrap != nullptr) {
            box_store.push_back("--bwrap=" + *bwrap);
            for (const WritableGrant& g : command.writable_grants()) {
                box_store.push_back(fmt::format("--bind={}:{}", g.fd, g.at.string()));
                keep.push_back(g.fd);
            }
        }
        box_store.emplace_back("--");
        box_store.push_back(std::move(path));
        box_store.insert(box_store.end(), argv_store.begin(), argv_store.end());
    }

    pid_t pid = -1;
    if (!command.dies_with_parent() && command.landlock_ruleset() < 0 && !command.confined()) {
        // posix_spawn starts the child without copying our address space, which keeps the
        // cost of a spawn flat however large this process grows.
        posix_spawn_file_actions_t fa;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        // setsid also makes the child the leader of a new group; asking for a group as well
        // would fail, as a session leader cannot change its group.
        if (command.leads_group()) flags |= POSIX_SPAWN_SETSID;
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, flags);
        for (int i = 0; i < 3; ++i) {
            // dup2 onto itself clears close-on-exec in the C library's spawn.
            posix_spawn_file_actions_adddup2(&fa, streams.child_fd[i], i);
        }
        if (cwd_fd) posix_spawn_file_actions_addfchdir_np(&fa, cwd_fd.get());
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        int rc = ::posix_spawn(&pid, found->c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return fail(Stage::Exec, rc);
    } else {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return fail(Stage::Prepare, errno);
        UniqueFd report_read(report[0]), report_write(report[1]);
        pid_t parent = ::getpid();
        if (command.confined()) {
            box_store.insert(box_store.begin() + 3, fmt::format("--report={}", report_write.get()));
            keep.push_back(report_write.get());
            box_argv = c_array(box_store);
        }
        const ForkedChild forked{&command,
                                 parent,
                                 report_write.get(),
                                 streams.child_fd,
                                 cwd_fd.get(),
                                 found->c_str(),
                                 argv.data(),
                                 envp.data(),
                                 command.confined() ? box_store.front().c_str() : nullptr,
                                 box_argv.data(),
                                 keep.data(),
                                 keep.size()};
        auto started = start_child(forked);
        if (!started) return fail(Stage::Prepare, started.error());
        pid = *started;
        // The child has made its session by the time the report pipe closes at its exec, so a
        // group kill right after spawn cannot miss it. (Setting its group from this side would
        // make it a group leader before its setsid, which would then fail.)
        report_write.reset();
        ChildFailure f{};
        const bool told = read_exact(report_read.get(), &f, sizeof f);
        // A boxed program's start is told by a record either way; a pipe that closes without
        // one means the box could not be made.
        if (command.confined() && !told) f = {static_cast<int>(Stage::Prepare), EIO};
        if ((told || command.confined()) && f.stage != box::kStarted) {
            int raw;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
            SpawnError e{static_cast<Stage>(f.stage), f.error};
            // Inside the namespaces that is bubblewrap failing to make the view, which it does
            // when a granted folder is no longer at its path: the failure names that folder.
            if (!told && bwrap != nullptr) {
                for (const WritableGrant& g : command.writable_grants()) {
                    if (still_granted(g)) continue;
                    e = {Stage::View, EIO, g.at};
                    break;
                }
            }
            return std::unexpected(std::move(e));
        }
    }

    Child child;
    child.pid_ = pid;
    child.group_ = command.leads_group();
    child.supervised_ = command.confined();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) child.pidfd_.reset(pidfd);
    child.stdin_ = std::move(streams.parent_end[0]);
    child.stdout_ = std::move(streams.parent_end[1]);
    child.stderr_ = std::move(streams.parent_end[2]);
    return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      supervised_(o.supervised_),
      reaped_(o.reaped_),
      status_(o.status_),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0 && !reaped_) kill_and_reap();
        pid_ = std::exchange(o.pid_, -1);
        group_ = o.group_;
        supervised_ = o.supervised_;
        reaped_ = o.reaped_;
        status_ = o.status_;
        pidfd_ = std::move(o.pidfd_);
        stdin_ = std::move(o.stdin_);
        stdout_ = std::move(o.stdout_);
        stderr_ = std::move(o.stderr_);
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) kill_and_reap();
}

std::expected<std::optional<ExitStatus>, int> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(ECHILD);
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(errno);
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    status_ = status_from_siginfo(info);
    return status_;
}

std::expected<std::optional<ExitStatus>, int> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto st = try_wait();
        if (!st || *st) return st;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<ExitStatus>{};
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (pidfd_) {
            // The pidfd becomes readable when the child ends: no polling interval to wait out.
            pollfd p{pidfd_.get(), POLLIN, 0};
            int ms = static_cast<int>(std::min<long long>(left, INT_MAX));
            if (::poll(&p, 1, ms) < 0 && errno != EINTR) return std::unexpected(errno);
        } else {
            std::this_thread::sleep_for(
                std::min(std::chrono::milliseconds(left), std::chrono::milliseconds(10)));
        }
    }
}

std::expected<ExitStatus, int> Child::wait() {
    if (reaped_ && status_) return *status_;
    if (pid_ <= 0) return std::unexpected(ECHILD);
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int err = errno;
        reaped_ = true;  // nothing left to reap, whoever did it
        if (status_) return *status_;
        return std::unexpected(err);
    }
    reaped_ = true;
    if (!status_) status_ = status_from_wait(raw);
    pidfd_.reset();
    return *status_;
}

int Child::signal(int sig) {
    if (pid_ <= 0 || reaped_) return ESRCH;
    return ::kill(pid_, sig) == 0 ? 0 : errno;
}

int Child::signal_group(int sig) {
    if (pid_ <= 0 || reaped_) return ESRCH;
    pid_t target = group_ ? -pid_ : pid_;
    return ::kill(target, sig) == 0 ? 0 : errno;
}

int Child::kill_tree() {
    if (pid_ <= 0 || reaped_) return ESRCH;
    // The supervisor must live to end what left the group; it ends itself when done.
    if (supervised_) {
        const int err = signal(SIGTERM);
        signal(SIGCONT);  // a stopped supervisor would never act on the request
        return err;
    }
    const int err = signal_group(SIGKILL);
    signal(SIGKILL);  // in case it left its group
    return err;
}

void Child::kill_and_reap() {
    if (pid_ <= 0 || reaped_) return;
    kill_tree();
    auto ignored = wait();
    (void)ignored;
}

pid_t Child::release() {
    pid_t p = std::exchange(pid_, -1);
    pidfd_.reset();
    return p;
}

}  // namespace kestrova::platform::proc
