#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/server_output.h"
#include "desktop/startup/say.h"
#include "platform/proc.h"

// The three sidecar executables that ship beside the program: the desktop server on a free loopback
// port, the trigger daemon on 8010 and the tasks daemon on 8056. The shell finds them, starts them
// (or adopts a daemon of the same user that already listens), waits for them to listen and kills
// what it started when it exits.
namespace kestrova::desktop {

inline constexpr uint16_t kTrigPort = 8010;
inline constexpr uint16_t kTasksdPort = 8056;
// The server's log level is passed in this variable ("info" unless the user set one).
inline constexpr std::string_view kServerLogVar = "KESTROVA_SERVER_LOG";

// A mutex-guarded optional child: filled at start-up when the shell spawned that sidecar, emptied
// only on exit.
struct ProcessSlot {
    std::mutex mu;
    std::optional<platform::proc::Child> child;
};
struct ServerProcess : ProcessSlot {};
struct TrigProcess : ProcessSlot {};
struct TasksdProcess : ProcessSlot {};

// The server child as the server start yields it: the child, the readers of its two output pipes
// (already reading, see OutputReader) and its port.
struct Spawned {
    platform::proc::Child child;
    std::shared_ptr<OutputReader> out;
    std::shared_ptr<OutputReader> err;
    uint16_t port = 0;
};

// Where start-up looks and how long it waits. The program uses the defaults; tests shorten the
// waits where the real ones would make them slow.
struct SidecarSettings {
    std::optional<std::filesystem::path> exe;  // the running executable
    std::chrono::milliseconds server_limit{15000};
    std::chrono::milliseconds daemon_limit{10000};
};

// D/../release/name, D/name, D/../debug/name with D the executable's folder: the first that exists
// (links followed, any kind of entry), as built, not canonicalised.
std::optional<std::filesystem::path> locate_sidecar(
    std::string_view name, const std::optional<std::filesystem::path>& exe);

// True as soon as a connection to 127.0.0.1:port succeeds (250 ms per attempt, 100 ms apart),
// false once `limit` has passed.
bool wait_until_ready(uint16_t port, std::chrono::milliseconds limit);

// How waiting for a child of ours to listen ended.
enum class Readiness { Ready, TimedOut, Exited };

// Like wait_until_ready, but an answer counts only when the listening socket is held by `child`
// (another program may have taken the port between our choice and the child's bind), and a child
// that ends meanwhile ends the wait at once.
Readiness wait_until_child_ready(platform::proc::Child& child, uint16_t port,
                                 std::chrono::milliseconds limit);

// Binds the child's life to the shell's: SIGKILL when the shell's main thread ends, and no start at
// all when the shell ended between the fork and that request.
void die_with_shell(platform::proc::Command& command);

// Starts the desktop server on a free loopback port with the local token in its environment only.
std::optional<Spawned> start_server(const std::string& local_token, const SidecarSettings& settings,
                                    const Say& say);

// Removes ~/.kestrova/tasks/dev-origins when there is a home folder.
void remove_dev_origins(const Say& say);

// Adopts the daemon when a process of this user already listens on `port`, else starts it. The
// child only when it was spawned here.
std::optional<platform::proc::Child> spawn_fixed_port_daemon(std::string_view name, uint16_t port,
                                                             const std::vector<std::string>& args,
                                                             const SidecarSettings& settings,
                                                             const Say& say);

// Kills and waits for the children in the three slots, server first; adopted daemons are not in
// them and keep running. A second call does nothing.
void stop_sidecars(ServerProcess& server, TrigProcess& trig, TasksdProcess& tasksd);

// The default CA places for TLS clients and for children, set once when unset.
void set_ssl_cert_defaults();

}  // namespace kestrova::desktop
