/*
 * Finds the sidecar executables near the program, starts them as child processes with a cleaned
 * environment, waits until their ports answer and kills them at the end. Both start functions take
 * the same path: locate, build the command, spawn, then poll in wait_for on the schedule of
 * next_pause. A child that timed out or ended early is still handed back, so that the caller can
 * put it in its slot and stop_sidecars can reap it. A start that fails gives an empty result.
 */
#include "desktop/startup/sidecars.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "agent_tools/libraries/shell/appimage_env.h"
#include "core/upstream.h"
#include "desktop/startup/listeners.h"
#include "platform/env.h"
#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The deadline is looked at only between attempts, so a wait can end late by about one attempt and
// one pause: 250 + 100 = 350 ms past its limit, apart from the time the listener lookup takes.
constexpr auto kConnectTimeout = 250ms;
constexpr auto kRetryPause = 100ms;
// A sidecar usually listens within a millisecond or two of its start, and the window waits for
// it: for its first moments it is looked at every kFirstPause (a look costs tens of
// microseconds), then every kQuickPause, then the pause grows to kRetryPause.
constexpr std::chrono::microseconds kFirstPause = 250us;
// Both spans count from the start of the wait: at most 40 looks 250 us apart fit in the first 10
// ms, and at most 45 looks 2 ms apart in the 90 ms after that.
constexpr auto kFirstLooks = 10ms;
constexpr std::chrono::microseconds kQuickPause = 2ms;
constexpr auto kQuickLooks = 100ms;

// Only the last phase uses `pause`. Coming from 2 ms it gives 4, 8, 16, 32, 64 and then 100 ms for
// good; when a slow first attempt has already used up 100 ms, it doubles from 250 us instead.
std::chrono::microseconds next_pause(std::chrono::microseconds pause, Clock::time_point since) {
    const auto waited = Clock::now() - since;
    if (waited < kFirstLooks) return kFirstPause;
    if (waited < kQuickLooks) return kQuickPause;
    return std::min<std::chrono::microseconds>(pause * 2, kRetryPause);
}

std::string lossy_path(const std::filesystem::path& p) {
    return platform::text::lossy(p.native());
}

// A child ended by a signal has no exit code, so `code` is empty and the signal number is told
// instead, as in "signal 6" after an abort.
std::string describe_exit(const platform::proc::ExitStatus& s) {
    if (s.code) return fmt::format("exit status {}", *s.code);
    return fmt::format("signal {}", s.signal);
}

long whole_seconds(std::chrono::milliseconds d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// A free loopback port: bound, read and released again before the child starts.
std::optional<uint16_t> free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to pick a free port, and getsockname then tells which one. No listen
    // is needed for that.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    std::optional<uint16_t> port;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    // Nothing holds the port from here on, so another program can take it before the child binds.
    // That is why start_server lets wait_for check who owns the listener.
    return port;
}

// The child's environment must not carry what an AppImage bundle injected into ours.
void scrub(platform::proc::Command& cmd) {
    tools::shell::scrub(cmd);
}

// Polls until the child ends, the port answers or the limit passes. With `listener_must_be_childs`
// an answer counts only when one of the child's socket inodes is among the listeners on the port;
// without it any answer does, which suits spawn_fixed_port_daemon because it has just seen the
// port unanswered.
Readiness wait_for(platform::proc::Child& child, uint16_t port, std::chrono::milliseconds limit,
                   bool listener_must_be_childs) {
    const auto since = Clock::now();
    const auto deadline = since + limit;
    std::chrono::microseconds pause = kFirstPause;
    while (Clock::now() < deadline) {
        // Asked before the port, so a child that has died is reported as Exited even if some other
        // program answers there.
        if (auto ended = child.try_wait(); ended && *ended) return Readiness::Exited;
        if (!listener_must_be_childs) {
            if (connect_once(port, kConnectTimeout)) return Readiness::Ready;
        } else {
            // The child's own listener is looked for first, so frequent looks never connect to
            // (and fill the queue of) another program that holds the port. Its descriptors are
            // read first: until it holds a socket, the listeners need not be asked for at all.
            const auto held = socket_inodes(child.pid());
            bool childs = false;
            if (!held.empty()) {
                for (const auto& l : loopback_listeners_quick(port)) {
                    childs = childs || std::find(held.begin(), held.end(), l.inode) != held.end();
                }
            }
            if (childs && connect_once(port, kConnectTimeout)) return Readiness::Ready;
        }
        std::this_thread::sleep_for(pause);
        pause = next_pause(pause, since);
    }
    // The child may have ended during the last pause; without this look that would be reported as
    // a timeout.
    if (auto ended = child.try_wait(); ended && *ended) return Readiness::Exited;
    return Readiness::TimedOut;
}

// The daemon's environment: everything start-up left in ours, without the bundle's variables, with
// the upstream address, bound to the shell's life.
void common_setup(platform::proc::Command& cmd) {
    scrub(cmd);
    cmd.env("KESTROVA_API_URL", core::api_base());
    die_with_shell(cmd);
}

// wait_for has already seen the end through try_wait, so this relies on a later try_wait giving
// the same status again.
void report_exit(platform::proc::Child& child, std::string_view name, const Say& say) {
    auto ended = child.try_wait();
    const std::string how = ended && *ended ? describe_exit(**ended) : "unknown status";
    say(fmt::format("[sidecar] {} exited before it became ready: {}", name, how));
}

}  // namespace

std::optional<std::filesystem::path> locate_sidecar(
    std::string_view name, const std::optional<std::filesystem::path>& exe) {
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    const std::filesystem::path dir = exe->parent_path();
    // From /t/debug/app the first try is /t/debug/../release/name, so a release build wins over
    // the one beside a debug program.
    for (const auto& candidate :
         {dir / ".." / "release" / name, dir / name, dir / ".." / "debug" / name}) {
        // Existence only: a file without execute permission is chosen too, and the spawn then
        // fails with an error the caller reports.
        if (::access(candidate.c_str(), F_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool wait_until_ready(uint16_t port, std::chrono::milliseconds limit) {
    const auto since = Clock::now();
    const auto deadline = since + limit;
    std::chrono::microseconds pause = kFirstPause;
    while (Clock::now() < deadline) {
        if (connect_once(port, kConnectTimeout)) return true;
        std::this_thread::sleep_for(pause);
        pause = next_pause(pause, since);
    }
    return false;
}

Readiness wait_until_child_ready(platform::proc::Child& child, uint16_t port,
                                 std::chrono::milliseconds limit) {
    return wait_for(child, port, limit, true);
}

void die_with_shell(platform::proc::Command& command) {
    command.die_with_parent(true);
}

// Gives a value whenever the spawn worked, ready or not; empty means no executable, no free port
// or a failed spawn.
std::optional<Spawned> start_server(const std::string& local_token, const SidecarSettings& settings,
                                    const Say& say) {
    auto path = locate_sidecar("kestrova-server", settings.exe);
    if (!path) {
        say("[sidecar] kestrova-server not found next to the app or in target/{release,debug} — "
            "falling back to the dev proxy (start the server manually).");
        return std::nullopt;
    }
    const auto port = free_loopback_port();
    if (!port) return std::nullopt;
    say(fmt::format("[sidecar] starting {} on port {}", lossy_path(*path), *port));

    platform::proc::Command cmd(path->native());
    cmd.arg("--port").arg(std::to_string(*port));
    auto level = platform::os::get(kServerLogVar);
    cmd.env(std::string(kServerLogVar),
            level && platform::text::is_valid_utf8(*level) ? *level : "info");
    cmd.set_stdin(platform::proc::Stdio::inherit());
    cmd.set_stdout(platform::proc::Stdio::pipe());
    cmd.set_stderr(platform::proc::Stdio::pipe());
    // Only the server's environment carries the token; the shell's own never does, so no other
    // child can inherit it.
    cmd.env("KESTROVA_LOCAL_TOKEN", local_token);
    common_setup(cmd);

    auto child = platform::proc::spawn(cmd);
    if (!child) {
        say(fmt::format("[sidecar] failed to spawn kestrova-server: {}",
                        platform::os::error_text(child.error().error)));
        return std::nullopt;
    }
    Spawned s;
    s.port = *port;
    // Read from now on, so a talkative server never stalls on a full pipe before the window exists.
    if (child->stdout_pipe()) s.out = OutputReader::start(child->stdout_pipe().release(), "stdout");
    if (child->stderr_pipe()) s.err = OutputReader::start(child->stderr_pipe().release(), "stderr");
    switch (wait_for(*child, *port, settings.server_limit, true)) {
        case Readiness::Ready:
            break;
        case Readiness::TimedOut:
            say(fmt::format("[sidecar] server did not become ready within {}s on port {}",
                            whole_seconds(settings.server_limit), *port));
            break;
        case Readiness::Exited:
            report_exit(*child, "kestrova-server", say);
            break;
    }
    s.child = std::move(*child);
    return s;
}

void remove_dev_origins(const Say& say) {
    auto home = platform::os::get("HOME");
    // With an empty HOME the path would become relative, and the unlink would hit
    // .kestrova/tasks/dev-origins under the current folder.
    if (!home || home->empty()) return;
    const std::filesystem::path file =
        std::filesystem::path(*home) / ".kestrova" / "tasks" / "dev-origins";
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        say(fmt::format("[tasksd] could not update {}: {}", lossy_path(file),
                        platform::os::error_text(errno)));
    }
}

std::optional<platform::proc::Child> spawn_fixed_port_daemon(std::string_view name, uint16_t port,
                                                             const std::vector<std::string>& args,
                                                             const SidecarSettings& settings,
                                                             const Say& say) {
    if (connect_once(port, kConnectTimeout)) {
        // Whoever answers gets the user's requests (and the tasks daemon's door token), so only a
        // listener of our own user is taken for the daemon.
        const auto held = loopback_listeners(port);
        // No listener found counts as not ours, and one foreign owner among several is enough to
        // refuse: adopting needs at least one listener, and each of them must belong to our user.
        bool ours = !held.empty();
        for (const auto& l : held) ours = ours && l.uid == ::geteuid();
        if (ours) {
            say(fmt::format("[sidecar] {} already up on {} — adopting", name, port));
        } else {
            say(fmt::format("[sidecar] {} port {} is held by another user — not adopting", name,
                            port));
        }
        return std::nullopt;
    }
    auto path = locate_sidecar(name, settings.exe);
    if (!path) {
        say(fmt::format(
            "[sidecar] {} not found next to the app or in target/{{release,debug}} — it "
            "will be unavailable.",
            name));
        return std::nullopt;
    }
    say(fmt::format("[sidecar] starting {} (http {})", lossy_path(*path), port));
    platform::proc::Command cmd(path->native());
    cmd.args(args);
    cmd.set_stdin(platform::proc::Stdio::inherit());
    cmd.set_stdout(platform::proc::Stdio::inherit());
    cmd.set_stderr(platform::proc::Stdio::inherit());
    common_setup(cmd);
    auto child = platform::proc::spawn(cmd);
    if (!child) {
        say(fmt::format("[sidecar] failed to spawn {}: {}", name,
                        platform::os::error_text(child.error().error)));
        return std::nullopt;
    }
    switch (wait_for(*child, port, settings.daemon_limit, false)) {
        case Readiness::Ready:
            break;
        case Readiness::TimedOut:
            say(
                fmt::format("[sidecar] {} did not become ready within {}s — keeping the child so "
                            "it's reaped on exit.",
                            name, whole_seconds(settings.daemon_limit)));
            break;
        case Readiness::Exited:
            report_exit(*child, name, say);
            break;
    }
    return std::move(*child);
}

void stop_sidecars(ServerProcess& server, TrigProcess& trig, TasksdProcess& tasksd) {
    std::optional<platform::proc::Child> taken[3];
    {
        // scoped_lock takes the three mutexes without deadlock, whatever order other code locks
        // them in. exchange leaves each slot empty, where a plain move would leave an optional
        // that still has a value and a second call would try to kill it again.
        std::scoped_lock lock(server.mu, trig.mu, tasksd.mu);
        taken[0] = std::exchange(server.child, std::nullopt);
        taken[1] = std::exchange(trig.child, std::nullopt);
        taken[2] = std::exchange(tasksd.child, std::nullopt);
    }
    // Outside the locks, so that nobody who needs a slot waits while a child is being reaped.
    for (auto& c : taken) {
        if (c) c->kill_and_reap();  // errors (a child that already ended) change nothing
    }
}

void set_ssl_cert_defaults() {
    platform::os::Guard env;
    // Each variable is judged alone, so a value the user set for one stays while the other gets
    // its default.
    if (!env.has("SSL_CERT_FILE")) env.set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    if (!env.has("SSL_CERT_DIR")) env.set("SSL_CERT_DIR", "/etc/ssl/certs");
}

}  // namespace kestrova::desktop
