#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Who listens on a loopback port, from the kernel's socket tables, and the plain connect probe.
namespace kestrova::desktop {

struct Listener {
    uid_t uid = 0;
    ino_t inode = 0;
};

// The listening sockets in one /proc/net/tcp (or tcp6, when `v6`) text that a connection to
// 127.0.0.1:`port` could reach: bound to 127.0.0.1 or to any address (for IPv6: "::" or
// ::ffff:127.0.0.1).
std::vector<Listener> parse_table(std::string_view text, bool v6, uint16_t port);

// The same read from this process's network namespace.
std::vector<Listener> loopback_listeners(uint16_t port);

// The same answer asked of the kernel's socket diagnostics, which look at listening sockets only:
// the text tables above list every connection of the machine (thousands of closed ones on a busy
// one, tens of milliseconds to read). Nothing when that interface cannot be used here.
std::optional<std::vector<Listener>> loopback_listeners_by_diag(uint16_t port);

// The diagnostics' answer, or the text tables' where they cannot be asked.
std::vector<Listener> loopback_listeners_quick(uint16_t port);

// True when process `pid` holds the socket with this inode among its descriptors.
bool process_holds_socket(pid_t pid, ino_t inode);

// The inodes of the sockets process `pid` holds among its descriptors (none when it cannot be
// read).
std::vector<ino_t> socket_inodes(pid_t pid);

// One TCP connection attempt to 127.0.0.1:`port`, given up after `timeout`; the connection is
// closed at once.
bool connect_once(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace kestrova::desktop
