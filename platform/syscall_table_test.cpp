// The filter built from the reviewed table, tried call by call in real children that load it.

#include "platform/syscall_table.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/fsverity.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/confine.h"
#include "platform/proc.h"

namespace kestrova::platform::confine {
namespace {

// The errno of a call made in a process of its own (0 when it succeeded); a signal that ended
// that process as 1000 + the signal.
constexpr int kSignalled = 1000;

int in_own_process(long (*call)(long nr, const long* args), long nr, const long* args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A fault ends the process by its signal, whatever handler a sanitizer installed.
        ::signal(SIGSEGV, SIG_DFL);
        const long r = call(nr, args);
        ::_exit(r < 0 && r > -4096 ? static_cast<int>(-r) : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return kSignalled + WTERMSIG(status);
    return WEXITSTATUS(status);
}

long native_call(long nr, const long* a) {
    const long r = ::syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
    return r < 0 ? -errno : r;
}

#if defined(__x86_64__)
// Through the 32-bit entry table, as a 32-bit program enters the kernel. A kernel that runs no
// 32-bit programs faults on the instruction itself: the process ends with SIGSEGV.
long i386_call(long nr, const long* a) {
    long r;
    asm volatile("int $0x80"
                 : "=a"(r)
                 : "a"(nr), "b"(a[0]), "c"(a[1]), "d"(a[2]), "S"(a[3]), "D"(a[4])
                 : "memory", "r8", "r9", "r10", "r11");
    return r;
}
#endif

// Arguments that make each call fail harmlessly where no filter stops it: bad pointers,
// descriptors, flags and commands. The System V "get" calls would make an object from them, so
// they ask for one that does not exist.
std::vector<long> harmless_args(std::string_view call) {
    if (call == "msgget" || call == "shmget" || call == "semget") return {-1, 0, 0, 0, 0, 0};
    return {-1, -1, -1, -1, -1, -1};
}

struct Row {
    std::string call;
    bool i386;
    int expected;
    int got;
};

// The native number of `call`, or -1.
int native_number(std::string_view call) {
    const int nr = ::seccomp_syscall_resolve_name(std::string(call).c_str());
    if (nr >= 0) return nr;
    return common_number(call);
}

int i386_number(std::string_view call) {
    const int nr = ::seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86, std::string(call).c_str());
    if (nr >= 0) return nr;
    return common_number(call);
}

// Loads the filter into a child and runs `body` there; what it writes to the pipe comes back.
template <typename Body>
std::string in_filtered_child(Body body, bool inside_namespaces = false) {
    auto filter = socket_filter(inside_namespaces);
    EXPECT_TRUE(filter) << "the filter could not be built: " << filter.error();
    if (!filter) return {};
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // A session of its own: no terminal a refused call could act on where no filter stops it.
        ::setsid();
        if (int err = load_filter(*filter); err != 0) {
            dprintf(out[1], "load %d\n", err);
            ::_exit(1);
        }
        body(out[1]);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    return text;
}

std::map<std::string, int> lines(const std::string& text) {
    std::map<std::string, int> out;
    std::istringstream in(text);
    std::string name;
    int value;
    while (in >> name >> value) out[name] = value;
    return out;
}

TEST(CallTable, NamesEveryCallOfTheKernelsTablesOnce) {
    std::map<std::string_view, int> named;
    for (const CallSet& set : call_sets()) {
        EXPECT_FALSE(set.why.empty()) << set.name;
        EXPECT_TRUE(set.kind != Kind::refused || set.refusal != 0) << set.name;
        for (std::string_view call : set.calls) ++named[call];
    }
    for (const auto& [call, times] : named) EXPECT_EQ(times, 1) << call << " is named twice";
    // Every call of the tables this library knows, through the newest kernel's.
    std::vector<std::pair<std::uint32_t, int>> tables = {{SCMP_ARCH_X86_64, 0},
                                                         {SCMP_ARCH_X86, 0},
                                                         {SCMP_ARCH_X32, 0x40000000},
                                                         {SCMP_ARCH_AARCH64, 0}};
    for (const auto& [arch, base] : tables) {
        for (int nr = 0; nr < 1024; ++nr) {
            char* name = ::seccomp_syscall_resolve_num_arch(arch, base + nr);
            if (name == nullptr) continue;
            EXPECT_NE(set_of(name), nullptr) << name << " (" << nr << ") is in no set";
            std::free(name);
        }
    }
    for (std::string_view call : {"setxattrat", "removexattrat", "getxattrat", "listxattrat",
                                  "file_setattr", "mseal", "listmount", "open_tree_attr"})
        EXPECT_NE(set_of(call), nullptr) << call;
    // Each checked call has rules, and each rule's call is a checked one.
    for (const CallSet& set : call_sets()) {
        if (set.kind != Kind::checked) continue;
        for (std::string_view call : set.calls) {
            bool allowed = false, refused = false;
            for (const ArgRule& rule : argument_rules()) {
                if (rule.call != call) continue;
                (rule.allowed ? allowed : refused) = true;
            }
            // A set refused with ENOSYS leaves the rest to the filter's default.
            EXPECT_TRUE(allowed && (refused || set.refusal == ENOSYS))
                << call << " has no rule that allows or refuses it";
        }
    }
    for (const ArgRule& rule : argument_rules()) {
        const CallSet* set = set_of(rule.call);
        ASSERT_NE(set, nullptr) << rule.call;
        EXPECT_EQ(set->kind, Kind::checked) << rule.call;
    }
}

TEST(CallTable, TheFilterStaysWithinTheKernelsLimit) {
    for (bool inside : {false, true}) {
        auto filter = socket_filter(inside);
        ASSERT_TRUE(filter) << filter.error();
        EXPECT_GT((*filter)->len, 0U);
        EXPECT_LE((*filter)->len, BPF_MAXINSNS);
        std::cout << "[   NOTE   ] the filter " << (inside ? "inside" : "without")
                  << " namespaces has " << (*filter)->len << " instructions\n";
    }
}

// Every refused call of the table, each in a process of its own below one that loaded the
// filter, gets its set's errno: through the native table, and, where the kernel runs 32-bit
// programs, through the 32-bit one, where every call the table allows natively gets ENOSYS.
// A number past the table's end gets ENOSYS in both.
TEST(CallTable, RefusesEveryRefusedCallWithItsErrno) {
    std::vector<Row> rows;
    for (const CallSet& set : call_sets()) {
        if (set.kind != Kind::refused) continue;
        for (std::string_view call : set.calls) {
            if (native_number(call) >= 0)
                rows.push_back({std::string(call), false, set.refusal, -1});
#if defined(__x86_64__)
            if (i386_number(call) >= 0) {
                // A call this library cannot name in that table gets the table's default.
                const bool named = ::seccomp_syscall_resolve_name_arch(
                                       SCMP_ARCH_X86, std::string(call).c_str()) >= 0;
                rows.push_back({std::string(call), true, named ? set.refusal : ENOSYS, -1});
            }
#endif
        }
    }
#if defined(__x86_64__)
    // Allowed natively, not in the 32-bit table: a checked call is refused there whole.
    for (const char* call : {"getpid", "getppid", "read", "open", "fork", "prlimit64", "clone"}) {
        const CallSet* set = set_of(call);
        ASSERT_NE(set, nullptr) << call;
        rows.push_back({call, true, set->kind == Kind::checked ? set->refusal : ENOSYS, -1});
    }
#endif
    const std::string text = in_filtered_child([&](int out) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto args = harmless_args(rows[i].call);
#if defined(__x86_64__)
            if (rows[i].i386) {
                dprintf(out, "%zu %d\n", i,
                        in_own_process(i386_call, i386_number(rows[i].call), args.data()));
                continue;
            }
#endif
            dprintf(out, "%zu %d\n", i,
                    in_own_process(native_call, native_number(rows[i].call), args.data()));
        }
        const long none[6] = {0, 0, 0, 0, 0, 0};
        dprintf(out, "past_end %d\n", in_own_process(native_call, 1000, none));
        dprintf(out, "past_common_end %d\n", in_own_process(native_call, 470, none));
#if defined(__x86_64__)
        dprintf(out, "i386_past_end %d\n", in_own_process(i386_call, 1000, none));
#endif
    });
    const auto got = lines(text);
    bool i386 = true;
#if defined(__x86_64__)
    const std::string getpid_row = [&] {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].i386 && rows[i].call == "getpid") return std::to_string(i);
        return std::string();
    }();
    if (got.count(getpid_row) && got.at(getpid_row) == kSignalled + SIGSEGV) {
        i386 = false;
        std::cout << "[   NOTE   ] this kernel runs no 32-bit programs: the 32-bit rows show "
                     "nothing here\n";
    }
#endif
    std::size_t tried = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].i386 && !i386) continue;
        const std::string key = std::to_string(i);
        ASSERT_TRUE(got.count(key)) << rows[i].call << " not tried:\n" << text;
        EXPECT_EQ(got.at(key), rows[i].expected)
            << rows[i].call << (rows[i].i386 ? " through the 32-bit table" : "");
        ++tried;
    }
    EXPECT_GT(tried, 100U);
    EXPECT_EQ(got.at("past_end"), ENOSYS);
    EXPECT_EQ(got.at("past_common_end"), ENOSYS);
#if defined(__x86_64__)
    if (i386) {
        EXPECT_EQ(got.at("i386_past_end"), ENOSYS);
    }
#endif
}

// What a process the test started looks like to calls that name it.
struct Looks {
    rlimit files{};
    int nice = 0;
    cpu_set_t cpus{};
    int policy = 0;
    long io_priority = 0;
    bool operator==(const Looks& o) const {
        return files.rlim_cur == o.files.rlim_cur && files.rlim_max == o.files.rlim_max &&
               nice == o.nice && CPU_EQUAL(&cpus, &o.cpus) && policy == o.policy &&
               io_priority == o.io_priority;
    }
};

Looks looks_of(pid_t pid) {
    Looks l;
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &l.files), 0);
    errno = 0;
    l.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(::sched_getaffinity(pid, sizeof l.cpus, &l.cpus), 0);
    l.policy = ::sched_getscheduler(pid);
    l.io_priority = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid);
    return l;
}

struct SchedAttr {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
};

// Limits, priority, affinity, scheduling and I/O priority change on the caller itself (pid 0)
// and are refused on another process: a child the test started stays as it was.
TEST(CallTable, ChangesLimitsAndSchedulingOnlyOfTheCallerItself) {
    const pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
        for (;;) ::pause();
    }
    const Looks before = looks_of(victim);
    cpu_set_t one{};
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before.cpus)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    const bool many_cpus = CPU_COUNT(&before.cpus) > 1;
    const std::string text = in_filtered_child([&](int out) {
        auto put = [&](const char* name, long r) {
            dprintf(out, "%s %d\n", name, r < 0 ? errno : 0);
        };
        const long v = victim;
        rlimit mine{}, four{4, 4};
        put("prlimit_self", ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &mine));
        put("prlimit_other", ::syscall(SYS_prlimit64, v, RLIMIT_NOFILE, &four, nullptr));
        put("getpriority_self", ::syscall(SYS_getpriority, PRIO_PROCESS, 0));
        put("getpriority_other", ::syscall(SYS_getpriority, PRIO_PROCESS, v));
        // The caller's own nice value again: a lower one would need a privilege.
        const int nice = ::getpriority(PRIO_PROCESS, 0);
        put("setpriority_self", ::syscall(SYS_setpriority, PRIO_PROCESS, 0, nice));
        put("setpriority_other", ::syscall(SYS_setpriority, PRIO_PROCESS, v, 19));
        put("setpriority_group", ::syscall(SYS_setpriority, PRIO_PGRP, 0, 19));
        cpu_set_t cpus{};
        ::sched_getaffinity(0, sizeof cpus, &cpus);
        put("setaffinity_self", ::syscall(SYS_sched_setaffinity, 0, sizeof cpus, &cpus));
        put("setaffinity_other", ::syscall(SYS_sched_setaffinity, v, sizeof one, &one));
        sched_param zero{};
        put("setscheduler_self", ::syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &zero));
        put("setscheduler_other", ::syscall(SYS_sched_setscheduler, v, SCHED_BATCH, &zero));
        put("setparam_self", ::syscall(SYS_sched_setparam, 0, &zero));
        put("setparam_other", ::syscall(SYS_sched_setparam, v, &zero));
        SchedAttr attr{sizeof(SchedAttr), SCHED_BATCH, 0, nice, 0, 0, 0, 0};
        put("setattr_self", ::syscall(SYS_sched_setattr, 0, &attr, 0));
        put("setattr_other", ::syscall(SYS_sched_setattr, v, &attr, 0));
        const long idle = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
        put("ioprio_self", ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, idle));
        put("ioprio_other", ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, v, idle));
        put("ioprio_group", ::syscall(SYS_ioprio_set, IOPRIO_WHO_PGRP, 0, idle));
        put("move_pages_other", ::syscall(SYS_move_pages, v, 0, nullptr, nullptr, nullptr, 0));
        unsigned long node = 1;
        put("migrate_pages_other", ::syscall(SYS_migrate_pages, v, 2, &node, &node));
        // A new namespace through clone: where it were made, the new process ends at once.
        const long made = ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0);
        if (made == 0) ::_exit(0);
        if (made > 0) ::waitpid(static_cast<pid_t>(made), nullptr, 0);
        put("clone_newuser", made);
        // An ordinary child still starts.
        const pid_t child = ::fork();
        if (child == 0) ::_exit(7);
        int status = 0;
        ::waitpid(child, &status, 0);
        put("fork", WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : -1);
    });
    const Looks after = looks_of(victim);
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    const auto got = lines(text);
    for (const char* self :
         {"prlimit_self", "getpriority_self", "setpriority_self", "setaffinity_self",
          "setscheduler_self", "setparam_self", "setattr_self", "ioprio_self", "fork"}) {
        ASSERT_TRUE(got.count(self)) << self << " not tried:\n" << text;
        EXPECT_EQ(got.at(self), 0) << self;
    }
    for (const char* other : {"prlimit_other", "getpriority_other", "setpriority_other",
                              "setpriority_group", "setaffinity_other", "setscheduler_other",
                              "setparam_other", "setattr_other", "ioprio_other", "ioprio_group",
                              "move_pages_other", "migrate_pages_other", "clone_newuser"}) {
        ASSERT_TRUE(got.count(other)) << other << " not tried:\n" << text;
        EXPECT_EQ(got.at(other), EPERM) << other;
    }
    EXPECT_TRUE(after == before) << "the test's child changed from the filtered one";
    EXPECT_EQ(after.files.rlim_cur, before.files.rlim_cur);
    EXPECT_EQ(after.nice, before.nice);
    if (many_cpus) {
        EXPECT_TRUE(CPU_EQUAL(&after.cpus, &before.cpus));
    }
    EXPECT_EQ(after.policy, before.policy);
}

namespace fs = std::filesystem;

// A new folder of the test's own in the temporary folder.
fs::path scratch_folder() {
    std::string name = (fs::temp_directory_path() / "kestrova-table-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name;
}

// A mode change is allowed only in the filter of a child inside bubblewrap's view, and there
// only without set-user-ID, set-group-ID or sticky bits and without write for group or others,
// through every form of the call; bits above the mode's are passed over as the kernel does.
TEST(CallTable, ChangesAModeOnlyInsideTheNamespacesAndOnlyToAPlainOne) {
    const fs::path dir = scratch_folder();
    const std::string file = (dir / "linked").string();
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    struct Try {
        const char* name;
        unsigned mode;
        bool allowed;
    };
    const Try tries[] = {{"plain_0755", 0755, true},
                         {"plain_0700", 0700, true},
                         {"plain_0444", 0444, true},
                         {"plain_0000", 0000, true},
                         {"high_bits", 0x10000 | 0755, true},
                         {"setuid", 04755, false},
                         {"setgid", 02755, false},
                         {"sticky", 01755, false},
                         {"group_write", 0775, false},
                         {"other_write", 0757, false},
                         {"every_bit", 07777, false}};
    for (bool inside : {true, false}) {
        const std::string text = in_filtered_child(
            [&](int out) {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                for (const Try& t : tries) {
                    auto put = [&](int form, long r) {
                        dprintf(out, "%s_%d %d\n", t.name, form, r < 0 ? errno : 0);
                    };
                    put(0, ::syscall(SYS_chmod, file.c_str(), t.mode));
                    put(1, ::syscall(SYS_fchmod, fd, t.mode));
                    put(2, ::syscall(SYS_fchmodat, AT_FDCWD, file.c_str(), t.mode));
                    // fchmodat2 is missing before Linux 6.6: ENOSYS with or without a filter.
                    put(3, ::syscall(452, AT_FDCWD, file.c_str(), t.mode, 0));
                }
            },
            inside);
        const auto got = lines(text);
        for (const Try& t : tries) {
            for (int i = 0; i < 4; ++i) {
                const std::string key = std::string(t.name) + "_" + std::to_string(i);
                ASSERT_TRUE(got.count(key)) << key << " not tried:\n" << text;
                if (i == 3 && got.at(key) == ENOSYS && t.allowed && inside) continue;
                EXPECT_EQ(got.at(key), t.allowed && inside ? 0 : EPERM)
                    << key << (inside ? " inside the namespaces" : " without them");
            }
        }
    }
    // The last allowed change made it 0755; no refused one came through after it.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    fs::remove_all(dir);
}

// ioctl passes only the commands real checks give; every other, a file's attributes, version,
// encryption and verity among them, gets ENOSYS, and so does an allowed command with bits above
// the 32 the kernel reads. The path forms of reading extended attributes get ENOTSUP and the
// descriptor forms stay; fcntl takes every command but F_SETLEASE.
TEST(CallTable, DecidesIoctlByCommandAndRefusesLeasesAndAttributesByPath) {
    const fs::path dir = scratch_folder();
    const std::string file = (dir / "f").string();
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
    for (bool inside : {true, false}) {
        const std::string text = in_filtered_child(
            [&](int out) {
                auto put = [&](const char* name, long r) {
                    dprintf(out, "%s %d\n", name, r < 0 ? errno : 0);
                };
                int p[2];
                if (::pipe(p) != 0) ::_exit(2);
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                int n = 0;
                termios t{};
                winsize w{};
                put("TCGETS", ::syscall(SYS_ioctl, p[0], TCGETS, &t));
                put("TIOCGWINSZ", ::syscall(SYS_ioctl, p[0], TIOCGWINSZ, &w));
                put("FIONREAD", ::syscall(SYS_ioctl, p[0], FIONREAD, &n));
                n = 0;
                put("FIONBIO", ::syscall(SYS_ioctl, p[0], FIONBIO, &n));
                put("FIOCLEX", ::syscall(SYS_ioctl, p[0], FIOCLEX, nullptr));
                put("FIONCLEX", ::syscall(SYS_ioctl, p[0], FIONCLEX, nullptr));
                put("TCGETS_high", ::syscall(SYS_ioctl, p[0], (1UL << 32) | TCGETS, &t));
                long flags = 0;
                fsxattr fsx{};
                char buf[256];
                put("FS_IOC_GETFLAGS", ::syscall(SYS_ioctl, fd, FS_IOC_GETFLAGS, &flags));
                put("FS_IOC_SETFLAGS", ::syscall(SYS_ioctl, fd, FS_IOC_SETFLAGS, &flags));
                put("FS_IOC_FSGETXATTR", ::syscall(SYS_ioctl, fd, FS_IOC_FSGETXATTR, &fsx));
                put("FS_IOC_FSSETXATTR", ::syscall(SYS_ioctl, fd, FS_IOC_FSSETXATTR, &fsx));
                put("FS_IOC_GETVERSION", ::syscall(SYS_ioctl, fd, FS_IOC_GETVERSION, &flags));
                put("FS_IOC_SETVERSION", ::syscall(SYS_ioctl, fd, FS_IOC_SETVERSION, &flags));
                put("FS_IOC_GET_ENCRYPTION_POLICY",
                    ::syscall(SYS_ioctl, fd, FS_IOC_GET_ENCRYPTION_POLICY, buf));
                put("FS_IOC_SET_ENCRYPTION_POLICY",
                    ::syscall(SYS_ioctl, fd, FS_IOC_SET_ENCRYPTION_POLICY, buf));
                put("FS_IOC_ENABLE_VERITY", ::syscall(SYS_ioctl, fd, FS_IOC_ENABLE_VERITY, buf));
                put("FS_IOC_MEASURE_VERITY", ::syscall(SYS_ioctl, fd, FS_IOC_MEASURE_VERITY, buf));
                put("getxattr", ::syscall(SYS_getxattr, file.c_str(), "user.x", buf, sizeof buf));
                put("lgetxattr", ::syscall(SYS_lgetxattr, file.c_str(), "user.x", buf, sizeof buf));
                put("listxattr", ::syscall(SYS_listxattr, file.c_str(), buf, sizeof buf));
                put("llistxattr", ::syscall(SYS_llistxattr, file.c_str(), buf, sizeof buf));
                put("flistxattr", ::syscall(SYS_flistxattr, fd, buf, sizeof buf));
                const long got = ::syscall(SYS_fgetxattr, fd, "user.x", buf, sizeof buf);
                // No such attribute, or no attributes on this file system: the kernel answered.
                put("fgetxattr", got < 0 && (errno == ENODATA || errno == ENOTSUP) ? 0 : got);
                put("F_SETLEASE", ::syscall(SYS_fcntl, fd, F_SETLEASE, F_RDLCK));
                put("F_SETLEASE_high", ::syscall(SYS_fcntl, fd, (1UL << 32) | F_SETLEASE, F_RDLCK));
                put("F_GETLEASE", ::syscall(SYS_fcntl, fd, F_GETLEASE));
                put("F_GETFL", ::syscall(SYS_fcntl, fd, F_GETFL));
                put("F_SETFD", ::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC));
                put("F_DUPFD_CLOEXEC", ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 10));
            },
            inside);
        const auto got = lines(text);
        const std::map<std::string, int> want = {
            {"TCGETS", ENOTTY},  // allowed: a pipe is no terminal, as the kernel says
            {"TIOCGWINSZ", ENOTTY},
            {"FIONREAD", 0},
            {"FIONBIO", 0},
            {"FIOCLEX", 0},
            {"FIONCLEX", 0},
            {"TCGETS_high", ENOSYS},
            {"FS_IOC_GETFLAGS", ENOSYS},
            {"FS_IOC_SETFLAGS", ENOSYS},
            {"FS_IOC_FSGETXATTR", ENOSYS},
            {"FS_IOC_FSSETXATTR", ENOSYS},
            {"FS_IOC_GETVERSION", ENOSYS},
            {"FS_IOC_SETVERSION", ENOSYS},
            {"FS_IOC_GET_ENCRYPTION_POLICY", ENOSYS},
            {"FS_IOC_SET_ENCRYPTION_POLICY", ENOSYS},
            {"FS_IOC_ENABLE_VERITY", ENOSYS},
            {"FS_IOC_MEASURE_VERITY", ENOSYS},
            {"getxattr", ENOTSUP},
            {"lgetxattr", ENOTSUP},
            {"listxattr", ENOTSUP},
            {"llistxattr", ENOTSUP},
            {"flistxattr", 0},
            {"fgetxattr", 0},
            {"F_SETLEASE", EPERM},
            {"F_SETLEASE_high", ENOSYS},
            {"F_GETLEASE", 0},
            {"F_GETFL", 0},
            {"F_SETFD", 0},
            {"F_DUPFD_CLOEXEC", 0},
        };
        for (const auto& [name, err] : want) {
            ASSERT_TRUE(got.count(name)) << name << " not tried:\n" << text;
            EXPECT_EQ(got.at(name), err) << name << (inside ? " inside" : " without namespaces");
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrova::platform::confine
