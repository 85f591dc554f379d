#include "platform/syscall_table.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace kestrova::platform::confine {
namespace {

// What real checks were seen to call: strace -f of `cargo check --offline` (and `cargo run`) on a
// workspace with a proc macro and a build script that runs cc and ar itself, of tsc with
// --incremental --noEmit, of cc linking a program, and of git status, log, diff, show, grep and
// blame; then the same under this filter, where only clone3 was refused (and glibc went on with
// clone). The same crate checked with GNU ld and with mold forced (`-C link-arg=-fuse-ld=...`),
// in bubblewrap's namespaces and without them, added GNU ld's chmod of its outputs and mold's
// fchmod (0755 both, under umask 022), and the ioctl commands TCGETS, TIOCGWINSZ and FIONBIO
// (the only ones any of these gave); with them allowed inside the namespaces, under this filter
// nothing but clone3 was refused there. Each call with the programs that made it ("build
// script" is the crate's, "lld" rustc's linker, "ld" GNU ld):
//   access: ar build script cargo cc git ld lld node rustc; arch_prctl: ar build script cargo cc
//   git ld lld node rustc; brk: ar build script cargo cc git ld lld node rustc; capget: node;
//   chdir: cargo git; chmod: ld; clone: build script cargo git lld node rustc; clone3: build script
//   cargo git lld node rustc; close: ar build script cargo cc git ld lld node rustc; dup: ar; dup2:
//   cargo rustc; epoll_create1: cargo node; epoll_ctl: cargo node; epoll_pwait: node; epoll_wait:
//   cargo; eventfd2: cargo node; execve: ar build script cargo cc git ld lld node rustc; exit:
//   cargo git node rustc; exit_group: ar build script cargo cc git ld lld node rustc; faccessat2:
//   cc ld; fchown: cargo; fcntl: ar cargo cc ld node rustc; flock: cargo rustc; fstat: cargo lld
//   node rustc; fsync: cargo; ftruncate: cargo lld; futex: ar cargo cc git ld lld node rustc;
//   getcwd: cargo cc git ld node rustc; getdents64: ar cargo git node rustc; getegid: node;
//   geteuid: cargo git node; getgid: node; getpid: cargo git node rustc; getrandom: ar build script
//   cargo cc git ld lld node rustc; getrusage: cc ld; gettid: build script cargo lld node rustc;
//   getuid: cargo node; ioctl: cargo cc git ld lld node rustc; linkat: cargo rustc; lseek: ar cargo
//   cc git ld lld rustc; lstat: cargo lld; madvise: cargo git node rustc; mkdir: cargo rustc; mmap:
//   ar build script cargo cc git ld lld node rustc; mprotect: ar build script cargo cc git ld lld
//   node rustc; munmap: ar build script cargo cc git ld lld node rustc; newfstatat: ar build script
//   cargo cc git ld lld node rustc; open: rustc; openat: ar build script cargo cc git ld lld node
//   rustc; pipe2: cargo cc node rustc; pkey_alloc: node; poll: build script cargo lld rustc; prctl:
//   cargo rustc; pread64: ar build script cargo cc git ld lld node rustc; prlimit64: ar build
//   script cargo cc git ld lld node rustc; pwrite64: cargo; read: ar build script cargo cc git ld
//   lld node rustc; readlink: ar cargo cc git ld lld node rustc; recvfrom: cargo rustc; rename:
//   cargo git lld rustc; restart_syscall: cargo; rseq: ar build script cargo cc git ld lld node
//   rustc; rt_sigaction: build script cargo cc git lld node rustc; rt_sigprocmask: build script
//   cargo git lld node rustc; rt_sigreturn: cargo rustc; sched_getaffinity: build script cargo lld
//   node rustc; sched_yield: cargo rustc; set_robust_list: ar build script cargo cc git ld lld node
//   rustc; set_tid_address: ar build script cargo cc git ld lld node rustc; sigaltstack: build
//   script cargo lld rustc; socketpair: cargo rustc; stat: cargo lld; statfs: cargo; statx: cargo
//   node rustc; sysinfo: cargo cc ld node; tgkill: cargo rustc; umask: ld; uname: cargo node;
//   unlink: ar cargo cc git lld rustc; unlinkat: rustc; utimensat: cargo; vfork: cc; wait4: build
//   script cargo cc rustc; write: ar build script cargo cc git ld node rustc.

// ---- harmless: acts on the caller alone ----

constexpr std::string_view kMemory[] = {"brk",
                                        "mmap",
                                        "munmap",
                                        "mprotect",
                                        "mremap",
                                        "msync",
                                        "mincore",
                                        "madvise",
                                        "mlock",
                                        "mlock2",
                                        "munlock",
                                        "mlockall",
                                        "munlockall",
                                        "mbind",
                                        "set_mempolicy",
                                        "get_mempolicy",
                                        "pkey_alloc",
                                        "pkey_free",
                                        "pkey_mprotect",
                                        "membarrier",
                                        "memfd_create",
                                        "memfd_secret",
                                        "map_shadow_stack",
                                        "mseal",
                                        "remap_file_pages",
                                        "set_mempolicy_home_node"};

constexpr std::string_view kThreads[] = {
    "futex",           "futex_waitv",     "futex_wake", "futex_wait",     "futex_requeue",
    "set_robust_list", "set_tid_address", "rseq",       "arch_prctl",     "set_thread_area",
    "get_thread_area", "sched_yield",     "gettid",     "restart_syscall"};

constexpr std::string_view kOwnSignals[] = {
    "rt_sigaction",  "rt_sigprocmask",   "rt_sigreturn", "rt_sigpending", "rt_sigtimedwait",
    "rt_sigsuspend", "sigaltstack",      "pause",        "signalfd",      "signalfd4",
    "alarm",         "getitimer",        "setitimer",    "timer_create",  "timer_settime",
    "timer_gettime", "timer_getoverrun", "timer_delete"};

constexpr std::string_view kTime[] = {
    "nanosleep", "clock_nanosleep", "clock_gettime",  "clock_getres",    "gettimeofday",
    "time",      "times",           "timerfd_create", "timerfd_settime", "timerfd_gettime"};

constexpr std::string_view kDescriptors[] = {
    "read",       "write",       "readv",        "writev",        "pread64",
    "pwrite64",   "preadv",      "pwritev",      "preadv2",       "pwritev2",
    "close",      "close_range", "dup",          "dup2",          "dup3",
    "lseek",      "pipe",        "pipe2",        "poll",          "ppoll",
    "select",     "pselect6",    "epoll_create", "epoll_create1", "epoll_ctl",
    "epoll_wait", "epoll_pwait", "epoll_pwait2", "eventfd",       "eventfd2",
    "splice",     "tee",         "vmsplice",     "sendfile",      "copy_file_range",
    "fstat",      "fstatfs",     "fsync",        "fdatasync",     "sync_file_range",
    "syncfs",     "sync",        "readahead",    "fadvise64",     "fallocate",
    "ftruncate",  "flock",       "getdents",     "getdents64",    "cachestat",
    "io_setup",   "io_destroy",  "io_getevents", "io_pgetevents", "io_submit",
    "io_cancel"};

constexpr std::string_view kHeldSockets[] = {
    "sendto",   "recvfrom",    "sendmsg",     "recvmsg",    "sendmmsg",  "recvmmsg",
    "shutdown", "getsockname", "getpeername", "getsockopt", "setsockopt"};

constexpr std::string_view kSelf[] = {"getpid",
                                      "getppid",
                                      "getuid",
                                      "geteuid",
                                      "getgid",
                                      "getegid",
                                      "getresuid",
                                      "getresgid",
                                      "getgroups",
                                      "getpgrp",
                                      "getpgid",
                                      "getsid",
                                      "setuid",
                                      "setgid",
                                      "setreuid",
                                      "setregid",
                                      "setresuid",
                                      "setresgid",
                                      "setfsuid",
                                      "setfsgid",
                                      "setgroups",
                                      "capget",
                                      "capset",
                                      "umask",
                                      "personality",
                                      "prctl",
                                      "setpgid",
                                      "setsid",
                                      "chdir",
                                      "fchdir",
                                      "getcwd",
                                      "uname",
                                      "sysinfo",
                                      "getrusage",
                                      "getcpu",
                                      "getrandom",
                                      "getrlimit",
                                      "setrlimit",
                                      "seccomp",
                                      "landlock_create_ruleset",
                                      "landlock_add_rule",
                                      "landlock_restrict_self",
                                      "lsm_get_self_attr",
                                      "lsm_list_modules"};

constexpr std::string_view kChildren[] = {"fork", "vfork", "exit", "exit_group", "wait4", "waitid"};

constexpr std::string_view kSchedulingReads[] = {
    "sched_getaffinity",      "sched_getscheduler",     "sched_getparam",        "sched_getattr",
    "sched_get_priority_max", "sched_get_priority_min", "sched_rr_get_interval", "ioprio_get"};

constexpr std::string_view kMetadataReads[] = {
    "stat",     "lstat",      "newfstatat", "statx",     "access",     "faccessat",   "faccessat2",
    "readlink", "readlinkat", "statfs",     "fgetxattr", "flistxattr", "file_getattr"};

// ---- covered: Landlock, its scopes or the namespaces decide ----

constexpr std::string_view kPaths[] = {
    "open",      "openat",  "openat2", "creat",   "truncate",  "rename", "renameat",
    "renameat2", "link",    "linkat",  "symlink", "symlinkat", "unlink", "unlinkat",
    "mkdir",     "mkdirat", "rmdir",   "mknod",   "mknodat",   "execve", "execveat"};

constexpr std::string_view kTimes[] = {"utime", "utimes", "futimesat", "utimensat"};

constexpr std::string_view kSignals[] = {"kill",
                                         "tkill",
                                         "tgkill",
                                         "rt_sigqueueinfo",
                                         "rt_tgsigqueueinfo",
                                         "pidfd_open",
                                         "pidfd_send_signal"};

// ---- checked: allowed only with the arguments below ----

constexpr std::string_view kDevices[] = {"ioctl"};

constexpr std::string_view kDescriptorControl[] = {"fcntl"};

constexpr std::string_view kModes[] = {"chmod", "fchmod", "fchmodat", "fchmodat2"};

constexpr std::string_view kPairs[] = {"socketpair"};

constexpr std::string_view kNewProcess[] = {"clone"};

constexpr std::string_view kOnSelf[] = {
    "prlimit64",      "setpriority",   "getpriority", "sched_setaffinity", "sched_setscheduler",
    "sched_setparam", "sched_setattr", "ioprio_set",  "migrate_pages",     "move_pages"};

// ---- refused ----

constexpr std::string_view kSockets[] = {
    "socket",     "socketcall", "connect",        "accept",         "accept4",
    "bind",       "listen",     "io_uring_setup", "io_uring_enter", "io_uring_register",
    "pidfd_getfd"};

constexpr std::string_view kIpc[] = {"shmget",
                                     "shmat",
                                     "shmdt",
                                     "shmctl",
                                     "msgget",
                                     "msgsnd",
                                     "msgrcv",
                                     "msgctl",
                                     "semget",
                                     "semop",
                                     "semtimedop",
                                     "semtimedop_time64",
                                     "semctl",
                                     "ipc",
                                     "mq_open",
                                     "mq_unlink",
                                     "mq_timedsend",
                                     "mq_timedreceive",
                                     "mq_notify",
                                     "mq_getsetattr",
                                     "mq_timedsend_time64",
                                     "mq_timedreceive_time64"};

constexpr std::string_view kFileMeta[] = {
    "chown",        "fchown",     "lchown",        "fchownat",    "chown32",     "fchown32",
    "lchown32",     "setxattr",   "lsetxattr",     "fsetxattr",   "removexattr", "lremovexattr",
    "fremovexattr", "setxattrat", "removexattrat", "file_setattr"};

constexpr std::string_view kPathAttributeReads[] = {"getxattr",   "lgetxattr",  "listxattr",
                                                    "llistxattr", "getxattrat", "listxattrat"};

constexpr std::string_view kKeys[] = {"add_key", "request_key", "keyctl"};

constexpr std::string_view kWatches[] = {"inotify_init",     "inotify_init1", "inotify_add_watch",
                                         "inotify_rm_watch", "fanotify_init", "fanotify_mark"};

constexpr std::string_view kMounts[] = {
    "mount",   "umount",    "umount2",        "pivot_root", "chroot",   "unshare",
    "setns",   "open_tree", "open_tree_attr", "move_mount", "fsopen",   "fsconfig",
    "fsmount", "fspick",    "mount_setattr",  "statmount",  "listmount"};

constexpr std::string_view kOtherProcesses[] = {
    "ptrace",          "process_vm_readv", "process_vm_writev", "kcmp",
    "process_madvise", "process_mrelease", "get_robust_list"};

constexpr std::string_view kKernel[] = {"bpf",
                                        "perf_event_open",
                                        "userfaultfd",
                                        "open_by_handle_at",
                                        "name_to_handle_at",
                                        "kexec_load",
                                        "kexec_file_load",
                                        "init_module",
                                        "finit_module",
                                        "delete_module",
                                        "reboot",
                                        "swapon",
                                        "swapoff",
                                        "acct",
                                        "quotactl",
                                        "quotactl_fd",
                                        "syslog",
                                        "vhangup",
                                        "iopl",
                                        "ioperm",
                                        "modify_ldt",
                                        "vm86",
                                        "vm86old",
                                        "settimeofday",
                                        "stime",
                                        "clock_settime",
                                        "clock_settime64",
                                        "adjtimex",
                                        "clock_adjtime",
                                        "clock_adjtime64",
                                        "sethostname",
                                        "setdomainname",
                                        "lsm_set_self_attr"};

constexpr std::string_view kClone3[] = {"clone3"};

constexpr std::string_view kObsolete[] = {
    "_sysctl",         "uselib",         "ustat",      "sysfs",   "create_module",
    "get_kernel_syms", "query_module",   "nfsservctl", "getpmsg", "putpmsg",
    "afs_syscall",     "tuxcall",        "security",   "vserver", "epoll_ctl_old",
    "epoll_wait_old",  "lookup_dcookie", "uretprobe"};

// The calls only the 32-bit x86 table has (its old forms and its 64-bit-time forms).
constexpr std::string_view kOnly32Bit[] = {"_llseek",
                                           "_newselect",
                                           "bdflush",
                                           "break",
                                           "clock_getres_time64",
                                           "clock_gettime64",
                                           "clock_nanosleep_time64",
                                           "fadvise64_64",
                                           "fcntl64",
                                           "fstat64",
                                           "fstatat64",
                                           "fstatfs64",
                                           "ftime",
                                           "ftruncate64",
                                           "futex_time64",
                                           "getegid32",
                                           "geteuid32",
                                           "getgid32",
                                           "getgroups32",
                                           "getresgid32",
                                           "getresuid32",
                                           "getuid32",
                                           "gtty",
                                           "idle",
                                           "io_pgetevents_time64",
                                           "lock",
                                           "lstat64",
                                           "mmap2",
                                           "mpx",
                                           "nice",
                                           "oldfstat",
                                           "oldlstat",
                                           "oldolduname",
                                           "oldstat",
                                           "olduname",
                                           "ppoll_time64",
                                           "prof",
                                           "profil",
                                           "pselect6_time64",
                                           "readdir",
                                           "recvmmsg_time64",
                                           "rt_sigtimedwait_time64",
                                           "sched_rr_get_interval_time64",
                                           "sendfile64",
                                           "setfsgid32",
                                           "setfsuid32",
                                           "setgid32",
                                           "setgroups32",
                                           "setregid32",
                                           "setresgid32",
                                           "setresuid32",
                                           "setreuid32",
                                           "setuid32",
                                           "sgetmask",
                                           "sigaction",
                                           "signal",
                                           "sigpending",
                                           "sigprocmask",
                                           "sigreturn",
                                           "sigsuspend",
                                           "ssetmask",
                                           "stat64",
                                           "statfs64",
                                           "stty",
                                           "timer_gettime64",
                                           "timer_settime64",
                                           "timerfd_gettime64",
                                           "timerfd_settime64",
                                           "truncate64",
                                           "ugetrlimit",
                                           "ulimit",
                                           "utimensat_time64",
                                           "waitpid"};

constexpr CallSet kSets[] = {
    {"memory", Kind::harmless, 0,
     "Maps, protects, advises and locks the caller's own memory (locking within its own limit); "
     "a memory file is anonymous and reaches no path. Every program.",
     kMemory},
    {"threads", Kind::harmless, 0,
     "Threads of the caller and their waits: a futex reaches only memory the caller maps. Every "
     "program; cargo, rustc and node run many threads.",
     kThreads},
    {"own signals and timers", Kind::harmless, 0,
     "Handlers, masks, waits and timers of the caller's own signals.", kOwnSignals},
    {"time", Kind::harmless, 0, "Reads clocks and sleeps; setting a clock is refused below.",
     kTime},
    {"descriptors", Kind::harmless, 0,
     "Acts on a descriptor the caller holds: a file's descriptor is had only through an open "
     "Landlock judged (and ftruncate needs the truncate right it granted at that open), the "
     "others are the caller's pipes, events and polls. sync flushes what is written anyway.",
     kDescriptors},
    {"held sockets", Kind::harmless, 0,
     "Sends and receives on a socket the caller holds, and the only one it can hold is an end of "
     "a connected unix pair (cargo, node), which reaches nothing but its other end: an address "
     "given to a send is refused by a stream socket and passed over by a seqpacket one.",
     kHeldSockets},
    {"the caller itself", Kind::harmless, 0,
     "Reads or changes the caller's own identity, credentials, limits, folder and attributes: "
     "with no new privileges it can only keep or narrow what it holds (a seccomp filter or a "
     "Landlock domain of its own narrows it further). getrlimit and setrlimit name no process; "
     "prlimit64, which can, is checked below.",
     kSelf},
    {"children", Kind::harmless, 0,
     "Starts and reaps the caller's own children and ends it: every toolchain starts programs "
     "(cargo rustc, rustc cc, cc cc1, as and the linker, git its helpers). clone is checked "
     "below.",
     kChildren},
    {"scheduling reads", Kind::harmless, 0,
     "Reads a process's scheduling and affinity: cargo, rustc, node and lld read their threads' "
     "affinity by thread id (pthread_getattr_np); a number, as /proc shows it. Changes are "
     "checked below.",
     kSchedulingReads},
    {"metadata reads", Kind::harmless, 0,
     "Reads a path's kind, size, times, link target and file system, and the extended "
     "attributes of a file the caller holds open (opened as Landlock allowed). Landlock does not "
     "cover them, so any path's kind and times can be read; they change nothing.",
     kMetadataReads},
    {"paths", Kind::covered, 0,
     "Opens, makes, renames, links, removes and runs files by path: Landlock's rule set decides "
     "which (read, write, run, make, remove, rename across folders, truncate).",
     kPaths},
    {"times", Kind::covered, 0,
     "Sets a file's times: cargo sets them by path on what it writes in target/. Landlock has no "
     "right for them; the read-only view of the namespaces covers files outside the grants, and "
     "without namespaces they stay open.",
     kTimes},
    {"signals", Kind::covered, 0,
     "Signals a process or takes a pidfd of it: cargo, node and sh signal their children. "
     "Landlock's signal scope (ABI 6) keeps them inside the child's own domain, and a pid "
     "namespace inside its own processes.",
     kSignals},
    {"devices", Kind::checked, ENOSYS,
     "Controls a descriptor the caller holds, by command, and only with the commands real "
     "checks were seen to give (strace -f of cargo check with rustc's own linker, GNU ld and "
     "mold, of tsc and of git; each with why): TCGETS and TIOCGWINSZ, whether a stream is a "
     "terminal and how wide (cargo, rustc, cc, node, git: the box's program leads a session "
     "without a terminal, so these only read); FIONBIO, a descriptor's own blocking mode "
     "(cargo's and node's pipes); FIONREAD, how much a pipe holds; FIOCLEX and FIONCLEX, a "
     "descriptor's close-on-exec flag (Rust's and libuv's way of setting it). Every other "
     "command gets ENOSYS, as from a kernel that does not know it: file attributes "
     "(FS_IOC_GETFLAGS/SETFLAGS, FS_IOC_FSGETXATTR/FSSETXATTR, which Landlock does not judge "
     "and which set a project file append-only, synchronous or skipped by backups), versions, "
     "encryption policies and verity among them.",
     kDevices},
    {"descriptor control", Kind::checked, EPERM,
     "Every fcntl command on a descriptor the caller holds (flags, locks, pipe sizes, seals) "
     "but F_SETLEASE: a lease on a project file makes every other program that opens it for "
     "writing (the user's editor) wait until the lease holder lets go or the kernel breaks it, "
     "45 seconds later. No toolchain takes one.",
     kDescriptorControl},
    {"mode changes", Kind::checked, EPERM,
     "A file's mode, inside bubblewrap's read-only view only, and only without set-user-ID, "
     "set-group-ID and sticky bits and without a write bit for group or others (the box's "
     "children run with umask 022: a linker asks for 0755). Outside the grants the view "
     "answers \"read-only file system\"; inside them a build script's linker makes its own "
     "output executable as by hand (GNU ld by chmod, mold by fchmod; rustc's lld creates it "
     "with its mode). Without the namespaces Landlock has no right for modes, so a child "
     "could make any file it may open (or take an O_PATH handle of) readable by others or "
     "executable: every mode change is refused there.",
     kModes},
    {"socket pairs", Kind::checked, EACCES,
     "Only a unix stream or seqpacket pair, connected to itself: cargo passes a child's pidfd "
     "through one and node gives its children their streams on one. A datagram pair (which the "
     "kernel also makes for a raw one) could send to any address it names.",
     kPairs},
    {"new processes", Kind::checked, EPERM,
     "A new process or thread (every toolchain), but in no new namespace: a namespace made "
     "inside would let the child mount and remap what it sees.",
     kNewProcess},
    {"on the caller only", Kind::checked, EPERM,
     "Limits, priority, affinity, scheduling, I/O priority and memory placement, by pid: only on "
     "the caller itself (pid 0; setpriority and getpriority only for PRIO_PROCESS and 0, "
     "ioprio_set only for IOPRIO_WHO_PROCESS and 0). On another process of the user they lower "
     "its limits (a CPU limit kills it), its priority or its CPUs. glibc names the caller by 0, "
     "and rustc, cargo and node read their limits that way.",
     kOnSelf},
    {"sockets", Kind::refused, EACCES,
     "Makes a socket (also through the 32-bit socketcall and io_uring), takes one from another "
     "process, or names an address: the session bus, an agent or a listener on the loopback "
     "would be reached. Refused as socket(2) refuses a family it may not make.",
     kSockets},
    {"System V and POSIX IPC", Kind::refused, EACCES,
     "Shared memory, message queues and semaphores are found by number or by a name outside the "
     "file system, so Landlock cannot keep them inside: any process of the user could read or "
     "change another program's. Also the 32-bit ipc multiplexer.",
     kIpc},
    {"file owners and attributes", Kind::refused, EPERM,
     "Changes a file's owner or extended attributes, by path or by descriptor: Landlock has no "
     "right for them, so a child could open any file it may read (or take an O_PATH handle of "
     "any) and change what it says about itself. No check was seen to need one: sqlite in "
     "cargo ignores its refused fchown (made only as root).",
     kFileMeta},
    {"extended attributes by path", Kind::refused, ENOTSUP,
     "Reads or lists the extended attributes of any path, which Landlock does not judge: a "
     "download's origin (user.xdg.origin.url) or a tag of any file of the home would reach the "
     "answer. Refused as by a file system without them; the descriptor forms stay, on files "
     "the child could open.",
     kPathAttributeReads},
    {"keyrings", Kind::refused, EPERM,
     "Kernel keyrings are not namespaced: a child would read the keys of the user's session and "
     "persistent keyrings, where some systems keep Kerberos tickets. No toolchain uses them.",
     kKeys},
    {"watches", Kind::refused, EPERM,
     "A watch reports the names of files made, opened and listed under any folder the child may "
     "read, by other programs too. A check watches nothing.",
     kWatches},
    {"mounts and namespaces", Kind::refused, EPERM,
     "Changes or reads what the child's file system view is made of, or enters a namespace: the "
     "box is made before the child starts, and no toolchain mounts.",
     kMounts},
    {"other processes", Kind::refused, EPERM,
     "Reads, writes, compares or advises another process's memory and descriptors. No toolchain "
     "traces.",
     kOtherProcesses},
    {"the kernel and the machine", Kind::refused, EPERM,
     "Loads programs or modules into the kernel, profiles it, handles page faults, opens files "
     "by handle past every path check, restarts, swaps, accounts, sets clocks and names, reads "
     "the kernel's log, or reaches I/O ports. No toolchain needs one.",
     kKernel},
    {"clone3", Kind::refused, ENOSYS,
     "Its flags are in memory the filter cannot read, so a new namespace could not be refused: "
     "as on a kernel without it, glibc, Rust and libuv then start threads and programs with "
     "clone, whose flags are checked.",
     kClone3},
    {"obsolete", Kind::refused, ENOSYS,
     "Removed from Linux or never made, kept by the tables as numbers; or (uretprobe) only for "
     "the kernel's own probes.",
     kObsolete},
    {"32-bit only", Kind::refused, ENOSYS,
     "Only in the 32-bit x86 table, which the box does not run.", kOnly32Bit},
};

constexpr std::uint64_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                         CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP |
                                         0x80 /* CLONE_NEWTIME */;

constexpr std::uint64_t kPrioProcess = PRIO_PROCESS;
constexpr std::uint64_t kIoprioWhoProcess = 1;

// A rule of one test; of two.
constexpr ArgRule one(std::string_view call, bool allowed, ArgTest t) {
    return {call, allowed, 1, {t, {}}};
}
constexpr ArgRule two(std::string_view call, bool allowed, ArgTest a, ArgTest b) {
    return {call, allowed, 2, {a, b}};
}
constexpr ArgTest is(unsigned arg, std::uint64_t value) {
    return {arg, ArgTest::eq, 0, value};
}
constexpr ArgTest is_not(unsigned arg, std::uint64_t value) {
    return {arg, ArgTest::ne, 0, value};
}
constexpr ArgTest masked(unsigned arg, std::uint64_t mask, std::uint64_t value) {
    return {arg, ArgTest::masked_eq, mask, value};
}

constexpr ArgRule kRules[] = {
    // The kernel reads the type from the low four bits; the flags above them do not matter.
    // Every other type is refused by what it is not, one value of those bits at a time.
    two("socketpair", true, is(0, AF_UNIX), masked(1, 0xf, SOCK_STREAM)),
    two("socketpair", true, is(0, AF_UNIX), masked(1, 0xf, SOCK_SEQPACKET)),
    one("socketpair", false, is_not(0, AF_UNIX)),
    one("socketpair", false, masked(1, 0xf, 0)),
    one("socketpair", false, masked(1, 0xf, 2)),
    one("socketpair", false, masked(1, 0xf, 3)),
    one("socketpair", false, masked(1, 0xf, 4)),
    one("socketpair", false, masked(1, 0xf, 6)),
    one("socketpair", false, masked(1, 0xf, 7)),
    one("socketpair", false, masked(1, 0xf, 8)),
    one("socketpair", false, masked(1, 0xf, 9)),
    one("socketpair", false, masked(1, 0xf, 10)),
    one("socketpair", false, masked(1, 0xf, 11)),
    one("socketpair", false, masked(1, 0xf, 12)),
    one("socketpair", false, masked(1, 0xf, 13)),
    one("socketpair", false, masked(1, 0xf, 14)),
    one("socketpair", false, masked(1, 0xf, 15)),
    one("clone", true, masked(0, kNewNamespaces, 0)),
    one("clone", false, masked(0, CLONE_NEWNS, CLONE_NEWNS)),
    one("clone", false, masked(0, CLONE_NEWUSER, CLONE_NEWUSER)),
    one("clone", false, masked(0, CLONE_NEWPID, CLONE_NEWPID)),
    one("clone", false, masked(0, CLONE_NEWNET, CLONE_NEWNET)),
    one("clone", false, masked(0, CLONE_NEWIPC, CLONE_NEWIPC)),
    one("clone", false, masked(0, CLONE_NEWUTS, CLONE_NEWUTS)),
    one("clone", false, masked(0, CLONE_NEWCGROUP, CLONE_NEWCGROUP)),
    one("clone", false, masked(0, 0x80, 0x80)),
    // By pid, the first argument: 0 is the caller. Any other value, its own pid too, is refused.
    one("prlimit64", true, is(0, 0)),
    one("prlimit64", false, is_not(0, 0)),
    one("sched_setaffinity", true, is(0, 0)),
    one("sched_setaffinity", false, is_not(0, 0)),
    one("sched_setscheduler", true, is(0, 0)),
    one("sched_setscheduler", false, is_not(0, 0)),
    one("sched_setparam", true, is(0, 0)),
    one("sched_setparam", false, is_not(0, 0)),
    one("sched_setattr", true, is(0, 0)),
    one("sched_setattr", false, is_not(0, 0)),
    one("migrate_pages", true, is(0, 0)),
    one("migrate_pages", false, is_not(0, 0)),
    one("move_pages", true, is(0, 0)),
    one("move_pages", false, is_not(0, 0)),
    // By kind and id: the process (not its group or its user), and 0.
    two("setpriority", true, is(0, kPrioProcess), is(1, 0)),
    one("setpriority", false, is_not(0, kPrioProcess)),
    one("setpriority", false, is_not(1, 0)),
    two("getpriority", true, is(0, kPrioProcess), is(1, 0)),
    one("getpriority", false, is_not(0, kPrioProcess)),
    one("getpriority", false, is_not(1, 0)),
    two("ioprio_set", true, is(0, kIoprioWhoProcess), is(1, 0)),
    one("ioprio_set", false, is_not(0, kIoprioWhoProcess)),
    one("ioprio_set", false, is_not(1, 0)),
    // By command, the second argument, compared whole: a command with bits above the 32 the
    // kernel reads names no rule and gets ENOSYS.
    one("ioctl", true, is(1, TCGETS)),
    one("ioctl", true, is(1, TIOCGWINSZ)),
    one("ioctl", true, is(1, FIONBIO)),
    one("ioctl", true, is(1, FIONREAD)),
    one("ioctl", true, is(1, FIOCLEX)),
    one("ioctl", true, is(1, FIONCLEX)),
    one("fcntl", false, is(1, F_SETLEASE)),
};

// The mode bits a boxed child may never set: set-user-ID, set-group-ID, sticky, and write for
// group or others.
constexpr std::uint64_t kUnsafeModeBits = S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;

struct ModeArg {
    std::string_view call;
    unsigned arg;
};
constexpr ModeArg kModeArgs[] = {{"chmod", 1}, {"fchmod", 1}, {"fchmodat", 2}, {"fchmodat2", 2}};

// Rules that allow every value of `arg` whose low 32 bits (all the kernel reads of an int
// argument) are not `value` and whose high ones are 0: one rule per bit where a value first
// differs from it, so that no two rules hold at once and a value with high bits set, which a
// test of the whole 64 bits would let pass as another command, meets none (and gets ENOSYS).
void allow_all_but(std::vector<ArgRule>& out, std::string_view call, unsigned arg,
                   std::uint32_t value) {
    for (unsigned bit = 0; bit < 32; ++bit) {
        const std::uint64_t mask = ~std::uint64_t{0} << bit;
        const std::uint64_t above = value & (mask << 1);
        const std::uint64_t flipped = ~std::uint64_t{value} & (std::uint64_t{1} << bit);
        out.push_back(one(call, true, masked(arg, mask, above | flipped)));
    }
}

const std::vector<ArgRule>& all_rules() {
    static const std::vector<ArgRule> rules = [] {
        std::vector<ArgRule> r(std::begin(kRules), std::end(kRules));
        allow_all_but(r, "fcntl", 1, F_SETLEASE);
        // The mode is read from its low bits (umode_t); the bits above them do nothing.
        for (const ModeArg& m : kModeArgs) {
            ArgRule allowed = one(m.call, true, masked(m.arg, kUnsafeModeBits, 0));
            allowed.inside_namespaces = true;
            r.push_back(allowed);
            for (std::uint64_t bit : {S_ISUID, S_ISGID, S_ISVTX, S_IWGRP, S_IWOTH}) {
                ArgRule refused = one(m.call, false, masked(m.arg, bit, bit));
                refused.inside_namespaces = true;
                r.push_back(refused);
            }
        }
        return r;
    }();
    return rules;
}

// What a 32-bit program may do: end, after its first call got ENOSYS.
constexpr std::string_view kCompatAllowed[] = {"exit", "exit_group"};

struct Common {
    std::string_view name;
    int number;
};

// The calls from Linux 6.6 on; earlier ones the library knows by name.
constexpr Common kCommon[] = {
    {"cachestat", 451},         {"fchmodat2", 452},        {"map_shadow_stack", 453},
    {"futex_wake", 454},        {"futex_wait", 455},       {"futex_requeue", 456},
    {"statmount", 457},         {"listmount", 458},        {"lsm_get_self_attr", 459},
    {"lsm_set_self_attr", 460}, {"lsm_list_modules", 461}, {"mseal", 462},
    {"setxattrat", 463},        {"getxattrat", 464},       {"listxattrat", 465},
    {"removexattrat", 466},     {"open_tree_attr", 467},   {"file_getattr", 468},
    {"file_setattr", 469}};

}  // namespace

std::span<const CallSet> call_sets() {
    return kSets;
}

std::span<const ArgRule> argument_rules() {
    return all_rules();
}

std::span<const std::string_view> compat_allowed() {
    return kCompatAllowed;
}

const CallSet* set_of(std::string_view call) {
    for (const CallSet& set : kSets) {
        for (std::string_view c : set.calls)
            if (c == call) return &set;
    }
    return nullptr;
}

int common_number(std::string_view call) {
    for (const Common& c : kCommon)
        if (c.name == call) return c.number;
    return -1;
}

}  // namespace kestrova::platform::confine
