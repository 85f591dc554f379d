#pragma once

// The box every confined tool child runs in, whatever tool starts it (git, the type checkers
// and everything they start). `proc::Command::confine` asks for it; the spawn then:
// - gives the child a minimal environment: PATH, HOME, TZ, the locale's variables (LANG,
//   LANGUAGE and the C library's LC_ categories, by exact name) and the variables its caller
//   names as the toolchain's own, plus what the command sets itself. Nothing else of this
//   program's environment: no socket's address, display, runtime folder, key or token;
// - loads, right before the exec and with no new privileges, a seccomp filter that allows only
//   the system calls of the reviewed table in platform/syscall_table.h, each set of calls with
//   its reason: no socket of any family and no System V or POSIX IPC ("permission denied", so
//   that a program reports an ordinary error instead of reaching the session bus, an agent, a
//   listener on the loopback or another program's shared memory, queues and semaphores), no
//   change to any file's owner or extended attributes and no reading of extended attributes by
//   path, no lease, only the ioctl commands real checks give, no change of a file's mode
//   (inside bubblewrap's view one without special or group/other write bits), no keyring, no
//   watch, no mount or
//   new namespace, and limits, priority and scheduling only of the caller itself ("operation
//   not permitted"); a call the table does not know gets ENOSYS. Only a connected pair of unix
//   stream or seqpacket sockets is allowed: it reaches nothing but itself, and the toolchains
//   start their children with one. The 32-bit and x32 tables allow nothing but exit;
// - where the kernel lets an unprivileged program make a user namespace, and the command asks
//   for it (`Command::namespaces`: the children that run a project's own code), runs the
//   program inside bubblewrap (`bwrap`): every namespace of its own (user, pid, ipc, network,
//   uts, cgroup), `/` seen read-only with only the command's writable grants bound writable at
//   their real paths, a fresh /proc and /dev, a new session. The Landlock rule set and the filter
//   are applied inside, after bubblewrap has made that view (a process under Landlock may not
//   mount): a mode, owner, attribute or time of a file outside the grants cannot change, no
//   process outside the box can be named, no socket or System V object outside is reachable,
//   and the end of the box's first process ends every process in it;
// - starts a supervisor between us and the program that is the program's child subreaper:
//   when the program ends, or when the caller ends it, every process it started, also one
//   that left its session or process group, is killed and reaped before the supervisor ends.
//   The supervisor's parent-death signal asks the same when the thread that spawned it ends,
//   so the box ends with this program however it ends. The supervisor is a small program of
//   ours (`kestrova-box`, installed beside this one), started without copying this program's
//   memory; it opens what it reads to list its children before it starts anything, is not
//   dumpable, and gives itself, and so every process of the box, the out-of-memory killer's
//   first place (`oom_score_adj` 1000).
// The Landlock rule set that says what the child may read, run and write is the caller's
// (platform/landlock.h); on kernels that offer them, every rule set also keeps TCP, signals and
// abstract unix sockets inside the child's own domain.

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform::confine {

// Whether a variable of this program's environment reaches a confined child: the common
// ones above, or one of `own` (the toolchain's own variables); each by exact name.
[[nodiscard]] bool kept_variable(std::string_view name, const std::vector<std::string>& own);

// The whole filter, built from the table, as a classic BPF program, built once and kept for the
// program's life. The errno of libseccomp's or the kernel's failure otherwise. (Named for what
// it first refused.) `inside_namespaces`: the filter of a child inside bubblewrap's read-only
// view, which also allows what only that view keeps from reaching outside (a mode change
// without set-user-ID, set-group-ID, sticky or group/other write bits).
[[nodiscard]] std::expected<const sock_fprog*, int> socket_filter(bool inside_namespaces = false);

// Sets no-new-privileges and loads `filter` into the calling thread. Only async-signal-safe
// calls: it runs in a forked child. 0 or the errno.
int load_filter(const sock_fprog* filter) noexcept;

// Up to `max` children of the calling process (of its one thread), written to `out`; the
// count. From the kernel's list of the thread's children, or, where the kernel keeps none, from
// a scan of /proc. Only async-signal-safe calls. `scan` forces the scan.
std::size_t list_children(pid_t* out, std::size_t max, bool scan = false) noexcept;
// The same from `children_fd`, the kernel's list of the calling thread's children opened
// beforehand (read again from its start), so that a process that can no longer open files
// still lists them; the scan where it is -1.
std::size_t list_children_from(int children_fd, pid_t* out, std::size_t max) noexcept;

// Kills every child of the calling process, and every process that becomes its child as the
// ones above it die (an orphan comes to its subreaper), and reaps them all; returns once it has
// no child left. `group` (when > 0) is killed as a whole first. Only async-signal-safe calls.
// `children_fd`, when not -1, is the list opened beforehand (see list_children_from).
void end_descendants(pid_t group, int children_fd = -1) noexcept;

// Where the box's outer layer can be made: the bubblewrap program, when it is installed and,
// tried once (cached for the program's life), it could make every namespace of the box here.
// None where it cannot, or while the test switch below is on.
[[nodiscard]] const std::string* namespace_launcher();

// Test switch: make boxes as on a machine where no user namespace can be made. Gives the
// switch's old value.
bool set_without_namespaces(bool on);

}  // namespace kestrova::platform::confine
