#include "platform/confine.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/proc.h"
#include "platform/syscall_table.h"

namespace kestrova::platform::confine {
namespace {

// The common variables, by exact name: the locale ones are LANG, LANGUAGE and the C library's
// categories. Any other name that begins with LC_ is no locale's and may hold anything.
constexpr std::string_view kKept[] = {"PATH",
                                      "HOME",
                                      "TZ",
                                      "LANG",
                                      "LANGUAGE",
                                      "LC_ALL",
                                      "LC_CTYPE",
                                      "LC_COLLATE",
                                      "LC_MESSAGES",
                                      "LC_MONETARY",
                                      "LC_NUMERIC",
                                      "LC_TIME",
                                      "LC_ADDRESS",
                                      "LC_IDENTIFICATION",
                                      "LC_MEASUREMENT",
                                      "LC_NAME",
                                      "LC_PAPER",
                                      "LC_TELEPHONE"};

struct Built {
    std::vector<sock_filter> code;
    sock_fprog prog{};
    int error = 0;
};

scmp_filter_ctx new_context(std::uint32_t native) {
    scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
    if (ctx == nullptr) return nullptr;
    // A binary tree of the calls instead of a list: some three hundred are allowed.
    if (::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0 ||
        (native != SCMP_ARCH_NATIVE && ::seccomp_arch_add(ctx, native) != 0) ||
        (native != SCMP_ARCH_NATIVE && ::seccomp_arch_remove(ctx, SCMP_ARCH_NATIVE) != 0)) {
        ::seccomp_release(ctx);
        return nullptr;
    }
    return ctx;
}

struct Release {
    scmp_filter_ctx ctx;
    ~Release() {
        if (ctx != nullptr) ::seccomp_release(ctx);
    }
};

// The number of `call` in the native table: by the library's name for it, or, for a call newer
// than the library, by the number every table shares. -1 when neither knows it.
int native_number(std::string_view call) {
    const std::string name(call);
    const int nr = ::seccomp_syscall_resolve_name(name.c_str());
    if (nr != __NR_SCMP_ERROR) return nr;
    return common_number(call);
}

scmp_arg_cmp to_cmp(const ArgTest& t) {
    switch (t.op) {
        case ArgTest::eq:
            return SCMP_CMP(t.arg, SCMP_CMP_EQ, t.value);
        case ArgTest::ne:
            return SCMP_CMP(t.arg, SCMP_CMP_NE, t.value);
        case ArgTest::masked_eq:
            break;
    }
    return SCMP_CMP(t.arg, SCMP_CMP_MASKED_EQ, t.mask, t.value);
}

// The native table: each set of the table as it says; what it does not name gets ENOSYS. The
// rules that hold only inside bubblewrap's view are left out of the other filter, where a
// checked call that so has no rule left is refused whole.
int add_native(scmp_filter_ctx ctx, bool inside_namespaces) {
    for (const CallSet& set : call_sets()) {
        if (set.kind == Kind::checked) continue;
        if (set.kind == Kind::refused && set.refusal == ENOSYS) continue;  // the default
        const std::uint32_t action = set.kind == Kind::refused
                                         ? SCMP_ACT_ERRNO(static_cast<std::uint32_t>(set.refusal))
                                         : SCMP_ACT_ALLOW;
        for (std::string_view call : set.calls) {
            const int nr = native_number(call);
            if (nr == -1) continue;  // in no table of this machine's kind
            if (int rc = ::seccomp_rule_add(ctx, action, nr, 0); rc != 0) return -rc;
        }
    }
    for (const CallSet& set : call_sets()) {
        if (set.kind != Kind::checked || set.refusal == ENOSYS) continue;
        for (std::string_view call : set.calls) {
            bool ruled = false;
            for (const ArgRule& rule : argument_rules())
                ruled =
                    ruled || (rule.call == call && (inside_namespaces || !rule.inside_namespaces));
            const int nr = native_number(call);
            if (ruled || nr == -1) continue;
            if (int rc = ::seccomp_rule_add(
                    ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(set.refusal)), nr, 0);
                rc != 0)
                return -rc;
        }
    }
    for (const ArgRule& rule : argument_rules()) {
        const CallSet* set = set_of(rule.call);
        const int nr = native_number(rule.call);
        if (set == nullptr || nr == -1) continue;
        if (rule.inside_namespaces && !inside_namespaces) continue;
        const std::uint32_t action = rule.allowed
                                         ? SCMP_ACT_ALLOW
                                         : SCMP_ACT_ERRNO(static_cast<std::uint32_t>(set->refusal));
        scmp_arg_cmp cmp[2] = {to_cmp(rule.tests[0]), to_cmp(rule.tests[1])};
        if (int rc = ::seccomp_rule_add_array(ctx, action, nr, rule.count, cmp); rc != 0)
            return -rc;
    }
    return 0;
}

// The 32-bit tables: nothing runs there but the end of a program; the refusals keep their
// errno (a checked call is refused whole), so a socket or IPC call gets "permission denied"
// through every table. A call the library cannot name there gets the default.
int add_compat(scmp_filter_ctx ctx) {
    for (const CallSet& set : call_sets()) {
        if (set.kind != Kind::refused && set.kind != Kind::checked) continue;
        if (set.refusal == ENOSYS) continue;
        for (std::string_view call : set.calls) {
            const int nr = ::seccomp_syscall_resolve_name(std::string(call).c_str());
            if (nr == __NR_SCMP_ERROR) continue;
            if (int rc = ::seccomp_rule_add(
                    ctx, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(set.refusal)), nr, 0);
                rc != 0)
                return -rc;
        }
    }
    for (std::string_view call : compat_allowed()) {
        const int nr = ::seccomp_syscall_resolve_name(std::string(call).c_str());
        if (nr == __NR_SCMP_ERROR) continue;
        if (int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0); rc != 0) return -rc;
    }
    return 0;
}

int build(Built& out, bool inside_namespaces) {
    Release native{new_context(SCMP_ARCH_NATIVE)};
    if (native.ctx == nullptr) return ENOMEM;
    if (int rc = add_native(native.ctx, inside_namespaces); rc != 0) return rc;
#if defined(__x86_64__)
    const std::vector<std::uint32_t> compat = {SCMP_ARCH_X86, SCMP_ARCH_X32};
#elif defined(__aarch64__)
    const std::vector<std::uint32_t> compat = {SCMP_ARCH_ARM};
#else
    const std::vector<std::uint32_t> compat;
#endif
    // Those are the other entry tables this kernel may run for a 64-bit program of ours. A table
    // the filter does not name would kill the caller instead of refusing the call.
    scmp_filter_ctx ctx = native.ctx;
    if (!compat.empty()) {
        Release others{new_context(compat[0])};
        if (others.ctx == nullptr) return ENOMEM;
        for (std::uint32_t arch : compat) {
            if (int rc = ::seccomp_arch_add(others.ctx, arch); rc != 0 && rc != -EEXIST) return -rc;
        }
        if (int rc = add_compat(others.ctx); rc != 0) return rc;
        // The merge takes both contexts into the first.
        if (int rc = ::seccomp_merge(native.ctx, others.ctx); rc != 0) return -rc;
        others.ctx = nullptr;
    }
    // libseccomp writes the program to a descriptor; a memory file gives it back as bytes.
    proc::UniqueFd fd(static_cast<int>(::syscall(SYS_memfd_create, "call-filter", MFD_CLOEXEC)));
    if (!fd) return errno;
    if (int rc = ::seccomp_export_bpf(ctx, fd.get()); rc != 0) return -rc;
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0 ||
        size / static_cast<off_t>(sizeof(sock_filter)) > BPF_MAXINSNS)
        return EINVAL;
    out.code.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (::pread(fd.get(), out.code.data(), static_cast<std::size_t>(size), 0) != size) return EIO;
    out.prog.len = static_cast<unsigned short>(out.code.size());
    out.prog.filter = out.code.data();
    return 0;
}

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

bool kept_variable(std::string_view name, const std::vector<std::string>& own) {
    for (std::string_view kept : kKept)
        if (name == kept) return true;
    for (const std::string& o : own)
        if (name == o) return true;
    return false;
}

std::expected<const sock_fprog*, int> socket_filter(bool inside_namespaces) {
    static Built built[2];
    static std::once_flag once[2];
    const int which = inside_namespaces ? 1 : 0;
    std::call_once(once[which], [which] { built[which].error = build(built[which], which == 1); });
    if (built[which].error != 0) return std::unexpected(built[which].error);
    return &built[which].prog;
}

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

namespace {

std::atomic<bool> g_without_namespaces{false};

// Whether bubblewrap at `bwrap` makes here the box's namespaces and view, with a writable grant
// by handle: it runs `true` so.
bool makes_namespaces(const std::string& bwrap) {
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    proc::UniqueFd grant(::open(temp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto path = os::get("PATH").value_or(std::string(proc::kDefaultPath));
    const auto truth = proc::find_program("true", path, "/");
    if (!grant || !truth) return false;
    proc::Command probe(bwrap);
    // The grant comes as the standard input: a spawn passes no other descriptor.
    probe
        .args({"--unshare-all", "--unshare-user", "--die-with-parent", "--new-session",
               "--as-pid-1", "--cap-drop", "ALL", "--ro-bind", "/", "/", "--proc", "/proc", "--dev",
               "/dev", "--bind-fd", "0", temp.string(), "--", *truth})
        .env_clear()
        .set_stdin(proc::Stdio::from_fd(grant.get()))
        .set_stdout(proc::Stdio::null())
        .set_stderr(proc::Stdio::null());
    auto child = proc::spawn(probe);
    if (!child) return false;
    auto status = child->wait_for(std::chrono::seconds(20));
    if (!status || !*status) return false;
    auto ended = child->wait();
    return ended && ended->code == 0;
}

}  // namespace

const std::string* namespace_launcher() {
    static std::optional<std::string> found;
    static std::once_flag once;
    if (g_without_namespaces.load()) return nullptr;
    std::call_once(once, [] {
        const auto path = os::get("PATH").value_or(std::string(proc::kDefaultPath));
        auto bwrap = proc::find_program("bwrap", path, "/");
        if (bwrap && makes_namespaces(*bwrap)) found = std::move(*bwrap);
    });
    return found ? &*found : nullptr;
}

bool set_without_namespaces(bool on) {
    return g_without_namespaces.exchange(on);
}

}  // namespace kestrova::platform::confine
