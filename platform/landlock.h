#pragma once

// Confining a child's file-system access with the kernel's Landlock: a rule set names, by
// directory and file handles, what the child may read, execute and write beneath each; the
// kernel then refuses every other open, exec, creation, removal and rename of that child and
// of everything it starts, whatever path text it uses and whatever is renamed meanwhile.
//
// A rule set is built here (in the parent) and handed to `proc::Command::landlock`; the child
// restricts itself with `restrict_self` between its fork and its exec.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/proc.h"

namespace kestrova::platform::landlock {

// The Landlock ABI version the kernel offers; 0 when it offers none (too old, not built in, or
// not enabled at boot).
int abi_version();

// What a rule grants beneath a folder (or on one file).
enum Access : unsigned {
    Read = 1U << 0,     // read files; list folders
    Execute = 1U << 1,  // execute files (give Read too: the loader reads what it maps)
    Write = 1U << 2,    // write and truncate files; for a folder also create, remove and rename
                        // files and folders beneath it
};

class Ruleset {
  public:
    // A rule set that handles every file-system right this ABI version knows, so that
    // whatever no rule grants is refused; where the kernel offers them, also binding and
    // connecting TCP ports (ABI 4; no rule ever grants them) and the scopes that keep signals
    // and abstract unix sockets inside the child's own domain (ABI 6). Fails with the errno of
    // the kernel's refusal (EOPNOTSUPP or ENOSYS when Landlock is missing).
    [[nodiscard]] static std::expected<Ruleset, int> create();

    // Grants `access` (a mask of `Access`) beneath the folder, or on the file, that `fd` holds
    // (an O_PATH handle will do). The errno of the kernel's refusal otherwise.
    [[nodiscard]] std::expected<void, int> allow(int fd, unsigned access);
    // The same for a path of the system or the user's own toolchain (never one a project
    // controls: give those by handle), links followed: `/bin` grants where it leads. ENOENT
    // when nothing is there: a folder the system lacks is simply not granted.
    [[nodiscard]] std::expected<void, int> allow_path(const std::filesystem::path& path,
                                                      unsigned access);

    int fd() const { return fd_.get(); }
    int abi() const { return abi_; }

  private:
    Ruleset(proc::UniqueFd fd, int abi) : fd_(std::move(fd)), abi_(abi) {}
    proc::UniqueFd fd_;
    int abi_ = 0;
};

// Restricts the calling thread (and what it executes from now on) to the rule set: sets
// no-new-privileges, then enforces it. Only async-signal-safe calls: it runs in a forked child.
// 0 or the errno.
int restrict_self(int ruleset_fd) noexcept;

}  // namespace kestrova::platform::landlock
