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
//   change to any file's mode, owner or extended attributes, no keyring, no watch, no mount or
//   new namespace, and limits, priority and scheduling only of the caller itself ("operation
//   not permitted"); a call the table does not know gets ENOSYS. Only a connected pair of unix
//   stream or seqpacket sockets is allowed: it reaches nothing but itself, and the toolchains
//   start their children with one. The 32-bit and x32 tables allow nothing but exit;
// - starts a supervisor between us and the program that is the program's child subreaper:
//   when the program ends, or when the caller ends it, every process it started, also one
//   that left its session or process group, is killed and reaped before the supervisor ends.
//   The supervisor's parent-death signal asks the same when the thread that spawned it ends,
//   so the box ends with this program however it ends.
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
// it first refused.)
[[nodiscard]] std::expected<const sock_fprog*, int> socket_filter();

// Sets no-new-privileges and loads `filter` into the calling thread. Only async-signal-safe
// calls: it runs in a forked child. 0 or the errno.
int load_filter(const sock_fprog* filter) noexcept;

// Up to `max` children of the calling process (of its one thread), written to `out`; the
// count. From the kernel's list of the thread's children, or, where the kernel keeps none, from
// a scan of /proc. Only async-signal-safe calls. `scan` forces the scan.
std::size_t list_children(pid_t* out, std::size_t max, bool scan = false) noexcept;

// Kills every child of the calling process, and every process that becomes its child as the
// ones above it die (an orphan comes to its subreaper), and reaps them all; returns once it has
// no child left. `group` (when > 0) is killed as a whole first. Only async-signal-safe calls.
void end_descendants(pid_t group) noexcept;

}  // namespace kestrova::platform::confine
