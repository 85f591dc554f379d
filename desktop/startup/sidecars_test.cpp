/*
 * Exercises the sidecar code against real processes, sockets and files. SidecarDir puts fake
 * executables, driven by settings such as "listen=never", into a folder; the code under test
 * starts them, Said collects what it reports, and a fake can write a record of its arguments,
 * environment and process id for the test to check. Listening and Bound are sockets of the test
 * itself, playing a foreign program on a port or giving a known inode to look for. Environment
 * changes act on the whole test process, so they last beyond a test unless it undoes them.
 */
#include "desktop/startup/sidecars.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "desktop/startup/listeners.h"
#include "desktop/startup/run.h"
#include "desktop/startup/test_support.h"
#include "platform/env.h"

namespace kestrova::desktop {
namespace {

using namespace std::chrono_literals;

// The Say points back at this object, so it must stay alive and in place while the Say is in use.
struct Said {
    std::vector<std::string> lines;
    Say say() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
};

// A loopback listener of the test itself.
struct Listening {
    int fd = -1;
    uint16_t port = 0;
    Listening() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the address is still 0, so the kernel picks one; `port` remains 0 when a
        // step fails, which a test can check for. Nobody accepts, but the kernel completes
        // connections into the backlog, so a probe still succeeds.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
    }
    ~Listening() { ::close(fd); }
};

// The listener is closed on return, so the port is free at that moment but not reserved.
uint16_t free_port() {
    Listening l;
    return l.port;
}

std::string port_conf(uint16_t port) {
    return "port=" + std::to_string(port);
}

// The copies are added from the least to the most preferred place and none is removed, so each new
// one must win over those already there.
TEST(Sidecars, LocateTriesReleaseThenBesideThenDebug) {
    SidecarDir d;
    EXPECT_FALSE(locate_sidecar("kestrova-trig", d.exe()));
    EXPECT_FALSE(locate_sidecar("kestrova-trig", std::nullopt));
    d.put("kestrova-trig", {}, d.root / "debug");
    EXPECT_EQ(locate_sidecar("kestrova-trig", d.exe()), d.bin / ".." / "debug" / "kestrova-trig");
    d.put("kestrova-trig", {});
    EXPECT_EQ(locate_sidecar("kestrova-trig", d.exe()), d.bin / "kestrova-trig");
    d.put("kestrova-trig", {}, d.root / "release");
    EXPECT_EQ(locate_sidecar("kestrova-trig", d.exe()), d.bin / ".." / "release" / "kestrova-trig");
}

TEST(Sidecars, LocalTokenIsTwoVersion4Uuids) {
    const std::string a = make_local_token(), b = make_local_token();
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Each UUID takes 32 characters without its dashes. Its version digit is at index 12 and its
    // variant digit at 16, where the top bits 10 allow only 8, 9, a or b; the second UUID repeats
    // this at 32 + 12 = 44 and 32 + 16 = 48.
    EXPECT_EQ(a[12], '4');
    EXPECT_EQ(a[44], '4');
    EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
    EXPECT_NE(std::string("89ab").find(a[48]), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(Sidecars, ServerGetsPortTokenAndCleanEnvironmentAndItsOutputIsForwarded) {
    SidecarDir d;
    d.put("kestrova-server", {"record=" + d.record("server").native(),
                              "stdout=first\\r\\nsecond\\n", "stderr=trouble\\n"});
    const std::string mount = (d.root / "mount").native();
    std::filesystem::create_directories(mount);
    // Makes this process look as if it ran from an AppImage mounted at `mount`: the library path
    // lies inside it and must not reach the child, while the runner variable points elsewhere and
    // must.
    platform::os::set("APPDIR", mount);
    platform::os::set("LD_LIBRARY_PATH", mount + "/usr/lib");
    platform::os::set("KESTROVA_SDK_RUNNER", "/somewhere/runner.mjs");
    platform::os::unset(std::string(kServerLogVar));
    Said said;
    const std::string token = make_local_token();
    auto s = start_server(token, {.exe = d.exe()}, said.say());
    // Cleared before the first ASSERT, which leaves the test on failure and would pass these
    // values on to later tests.
    platform::os::unset("APPDIR");
    platform::os::unset("LD_LIBRARY_PATH");
    ASSERT_TRUE(s.has_value());
    // One line means the server became ready: a timeout or an early end would add a second.
    ASSERT_EQ(said.lines.size(), 1u) << said.lines.back();
    EXPECT_EQ(said.lines[0], "[sidecar] starting " + (d.bin / "kestrova-server").native() +
                                 " on port " + std::to_string(s->port));

    auto rec = read_record(d.record("server"));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->args, (std::vector<std::string>{(d.bin / "kestrova-server").native(), "--port",
                                                   std::to_string(s->port)}));
    EXPECT_EQ(rec->env["KESTROVA_LOCAL_TOKEN"], token);
    EXPECT_EQ(rec->env[std::string(kServerLogVar)], "info");
    EXPECT_FALSE(rec->env["KESTROVA_API_URL"].empty());
    EXPECT_EQ(rec->env["KESTROVA_SDK_RUNNER"], "/somewhere/runner.mjs");
    EXPECT_EQ(rec->env.count("LD_LIBRARY_PATH"), 0u);  // the bundle's paths stay with us
    EXPECT_FALSE(
        platform::os::get("KESTROVA_LOCAL_TOKEN").has_value());  // never in our own environment

    // The two readers may call `collect` at the same time, so `got` needs a lock.
    std::mutex mu;
    std::vector<std::string> got;
    auto collect = [&](const nlohmann::ordered_json& p) {
        std::lock_guard lock(mu);
        got.push_back(p.dump());
    };
    // Attached only after the server has started, so lines written before this must have been kept
    // by the readers.
    s->out->attach(collect);
    s->err->attach(collect);
    ServerProcess server;
    TrigProcess trig;
    TasksdProcess tasksd;
    server.child = std::move(s->child);
    stop_sidecars(server, trig, tasksd);
    EXPECT_TRUE(gone(rec->pid));
    EXPECT_FALSE(server.child.has_value());
    stop_sidecars(server, trig, tasksd);  // a second stop has nothing left to do
    // A reader is done when its pipe ends, which needs the server gone; hence the stop first. The
    // lock below is taken after this wait, since a reader blocked in `collect` could not finish.
    ASSERT_TRUE(s->out->wait_finished(20s));
    ASSERT_TRUE(s->err->wait_finished(20s));
    std::lock_guard lock(mu);
    // The order between the two streams is not fixed, so it is left out of the comparison; a line
    // sent twice would still show.
    std::multiset<std::string> lines(got.begin(), got.end());
    EXPECT_EQ(lines, (std::multiset<std::string>{R"({"stream":"stdout","line":"first"})",
                                                 R"({"stream":"stdout","line":"second"})",
                                                 R"({"stream":"stderr","line":"trouble"})"}));
}

TEST(Sidecars, ServerOutputIsDrainedBeforeAnyoneListens) {
    // The fake writes 4 MiB before it listens: without a reader from the spawn on, it would block
    // in its write and never become ready.
    SidecarDir d;
    // 4194304 bytes are 64 times the 64 KiB a Linux pipe holds by default.
    d.put("kestrova-server",
          {"flood_bytes=4194304", "flood_before_listen=1", "stdout=\\xff not text\\n"});
    Said said;
    auto s = start_server(make_local_token(), {.exe = d.exe()}, said.say());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(said.lines.size(), 1u) << said.lines.back();
    ServerProcess server;
    TrigProcess trig;
    TasksdProcess tasksd;
    server.child = std::move(s->child);
    stop_sidecars(server, trig, tasksd);
    ASSERT_TRUE(s->out->wait_finished(20s));
    // The first line was not UTF-8, so nothing is held or sent, but everything was read.
    size_t sent = 0;
    s->out->attach([&](const nlohmann::ordered_json&) { ++sent; });
    EXPECT_EQ(sent, 0u);
}

TEST(Sidecars, ServerThatDiesOrNeverListens) {
    SidecarDir d;
    {
        d.put("kestrova-server", {"listen=never", "crash_after_ms=50"});
        Said said;
        auto s = start_server(make_local_token(), {.exe = d.exe()}, said.say());
        ASSERT_TRUE(s.has_value());  // kept, so the exit reaps it
        ASSERT_EQ(said.lines.size(), 2u);
        // Signal 6 is SIGABRT: the fake crashes rather than exits, so describe_exit has no code to
        // show.
        EXPECT_EQ(said.lines[1],
                  "[sidecar] kestrova-server exited before it became ready: signal 6");
    }
    {
        d.put("kestrova-server", {"listen=never", "record=" + d.record("slow").native()});
        Said said;
        // The limit is a full 1000 ms because whole_seconds rounds down; 999 ms would read "0s" in
        // the message.
        auto s =
            start_server(make_local_token(), {.exe = d.exe(), .server_limit = 1000ms}, said.say());
        ASSERT_TRUE(s.has_value());
        ASSERT_EQ(said.lines.size(), 2u);
        EXPECT_EQ(said.lines[1], "[sidecar] server did not become ready within 1s on port " +
                                     std::to_string(s->port));
        auto rec = read_record(d.record("slow"));
        ASSERT_TRUE(rec.has_value());
        // With 0 ms nothing is waited for: the child must be running at this very moment, as a
        // timeout does not kill it.
        EXPECT_FALSE(gone(rec->pid, 0ms));
        s->child.kill_and_reap();
        EXPECT_TRUE(gone(rec->pid));
    }
    {
        std::filesystem::remove(d.bin / "kestrova-server");
        Said said;
        EXPECT_FALSE(start_server(make_local_token(), {.exe = d.exe()}, said.say()));
        EXPECT_EQ(said.lines, std::vector<std::string>{
                                  "[sidecar] kestrova-server not found next to the app or in "
                                  "target/{release,debug} — falling back to the dev proxy (start "
                                  "the server manually)."});
    }
}

TEST(Sidecars, OnlyTheChildsOwnListenerMeansReady) {
    SidecarDir d;
    Listening squatter;
    ASSERT_NE(squatter.port, 0);
    d.put("kestrova-server", {"listen=never"});
    platform::proc::Command cmd((d.bin / "kestrova-server").native());
    auto quiet = platform::proc::spawn(cmd);
    ASSERT_TRUE(quiet.has_value());
    // The squatter's inode is not among the child's sockets, so no look counts and the whole 700
    // ms pass.
    EXPECT_EQ(wait_until_child_ready(*quiet, squatter.port, 700ms), Readiness::TimedOut);
    EXPECT_TRUE(wait_until_ready(squatter.port, 700ms));  // the plain probe is fooled

    const uint16_t port = free_port();
    // Started without start_server, so its port comes from the settings. At 200 ms the wait has
    // passed its quick looks and the pauses are growing; it should still return soon after, far
    // below the 20 s.
    d.put("kestrova-server-late", {port_conf(port), "listen_after_ms=200"});
    auto listening =
        platform::proc::spawn(platform::proc::Command((d.bin / "kestrova-server-late").native()));
    ASSERT_TRUE(listening.has_value());
    EXPECT_EQ(wait_until_child_ready(*listening, port, 20s), Readiness::Ready);
}

TEST(Sidecars, SocketInodesAreThoseTheProcessHolds) {
    Listening ours;
    ASSERT_NE(ours.port, 0);
    // The inode in the listener table is the link between port and process: the same number must
    // turn up among the sockets this process holds.
    const auto table = loopback_listeners(ours.port);
    ASSERT_EQ(table.size(), 1u);
    const auto mine = socket_inodes(::getpid());
    EXPECT_NE(std::find(mine.begin(), mine.end(), table[0].inode), mine.end());

    // A child holds none of our sockets, and a process that is gone holds nothing.
    SidecarDir d;
    d.put("kestrova-server", {"listen=never"});
    auto quiet =
        platform::proc::spawn(platform::proc::Command((d.bin / "kestrova-server").native()));
    ASSERT_TRUE(quiet.has_value());
    // The listener was made with SOCK_CLOEXEC, so it was closed when the child's program was
    // executed; a copy left open would show up here.
    const auto childs = socket_inodes(quiet->pid());
    EXPECT_EQ(std::find(childs.begin(), childs.end(), table[0].inode), childs.end());
    const pid_t pid = quiet->pid();
    quiet->kill_and_reap();
    EXPECT_TRUE(socket_inodes(pid).empty());
}

// A TCP socket of the test bound to `address` on a port of its own, listening or only bound.
struct Bound {
    int fd = -1;
    uint16_t port = 0;
    ino_t inode = 0;
    // An early return leaves `port` at 0, by which the test recognises a socket it could not set
    // up. `inode` is what fstat names for the socket, the same number the kernel's socket tables
    // list.
    Bound(int family, const char* address, bool listening) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_storage s{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            if (::inet_pton(AF_INET, address, &a->sin_addr) != 1) return;
            len = sizeof *a;
        } else {
            // Lets an IPv6 socket take IPv4 connections too, whatever the system's default;
            // without it "::" would not be certain to be reached from 127.0.0.1.
            const int off = 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            if (::inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return;
            len = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) return;
        if (listening && ::listen(fd, 8) != 0) return;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return;
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
        struct stat st {};
        if (::fstat(fd, &st) == 0) inode = st.st_ino;
    }
    ~Bound() {
        if (fd >= 0) ::close(fd);
    }
};

std::set<std::pair<uid_t, ino_t>> as_set(const std::vector<Listener>& ls) {
    std::set<std::pair<uid_t, ino_t>> out;
    for (const auto& l : ls) out.emplace(l.uid, l.inode);
    return out;
}

// The kernel's socket diagnostics must name exactly the listeners that the text tables name: those
// a connection to 127.0.0.1 reaches, with their owner and inode.
TEST(Sidecars, ListenersFromDiagnosticsAreThoseOfTheTextTables) {
    struct Case {
        int family;
        const char* address;
        bool listening;
        bool reached;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", true, true},  {AF_INET, "0.0.0.0", true, true},
        {AF_INET, "127.0.0.2", true, false}, {AF_INET, "127.0.0.1", false, false},
        {AF_INET6, "::", true, true},        {AF_INET6, "::ffff:127.0.0.1", true, true},
        {AF_INET6, "::1", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + std::string(c.listening ? " listening" : " bound"));
        Bound b(c.family, c.address, c.listening);
        // Only IPv6 may be missing; an IPv4 socket that could not be set up fails the test in the
        // next line.
        if (c.family == AF_INET6 && b.port == 0) continue;  // no IPv6 on this machine
        ASSERT_NE(b.port, 0);
        const auto asked = loopback_listeners_by_diag(b.port);
        ASSERT_TRUE(asked.has_value()) << "the socket diagnostics could not be asked";
        const auto read = loopback_listeners(b.port);
        EXPECT_EQ(as_set(*asked), as_set(read));
        // Two equal sets could both be empty or both wrong, so the test's own socket is checked
        // against what the case expects.
        EXPECT_EQ(as_set(*asked).contains({::geteuid(), b.inode}), c.reached);
        EXPECT_EQ(as_set(loopback_listeners_quick(b.port)), as_set(*asked));
    }
}

TEST(Sidecars, DaemonStartsOrIsReportedAndIsKilledOnStop) {
    SidecarDir d;
    const uint16_t port = free_port();
    Said said;
    EXPECT_FALSE(
        spawn_fixed_port_daemon("kestrova-trig", port, {"daemon"}, {.exe = d.exe()}, said.say()));
    EXPECT_EQ(said.lines.back(),
              "[sidecar] kestrova-trig not found next to the app or in target/{release,debug} — "
              "it will be unavailable.");

    d.put("kestrova-trig", {port_conf(port), "record=" + d.record("trig").native()});
    ::chmod((d.bin / "kestrova-trig").c_str(), 0644);
    // The file exists, so locate_sidecar picks it; without an execute bit the spawn fails, even
    // for root.
    EXPECT_FALSE(
        spawn_fixed_port_daemon("kestrova-trig", port, {"daemon"}, {.exe = d.exe()}, said.say()));
    EXPECT_EQ(said.lines.back(),
              "[sidecar] failed to spawn kestrova-trig: Permission denied (os error 13)");

    ::chmod((d.bin / "kestrova-trig").c_str(), 0755);
    said.lines.clear();
    auto trig =
        spawn_fixed_port_daemon("kestrova-trig", port, {"daemon"}, {.exe = d.exe()}, said.say());
    ASSERT_TRUE(trig.has_value());
    EXPECT_EQ(said.lines,
              std::vector<std::string>{"[sidecar] starting " + (d.bin / "kestrova-trig").native() +
                                       " (http " + std::to_string(port) + ")"});
    auto rec = read_record(d.record("trig"));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->args, (std::vector<std::string>{(d.bin / "kestrova-trig").native(), "daemon"}));
    EXPECT_EQ(rec->env.count("KESTROVA_LOCAL_TOKEN"), 0u);

    // A second daemon on a port that never answers, deaf to SIGTERM, is still stopped.
    const uint16_t port2 = free_port();
    d.put("kestrova-tasksd", {port_conf(port2), "listen=never", "ignore_sigterm=1",
                              "record=" + d.record("tasksd").native()});
    said.lines.clear();
    auto tasksd = spawn_fixed_port_daemon("kestrova-tasksd", port2, {},
                                          {.exe = d.exe(), .daemon_limit = 1000ms}, said.say());
    ASSERT_TRUE(tasksd.has_value());
    EXPECT_EQ(said.lines.back(),
              "[sidecar] kestrova-tasksd did not become ready within 1s — keeping the child so "
              "it's reaped on exit.");
    auto rec2 = read_record(d.record("tasksd"));
    ASSERT_TRUE(rec2.has_value());

    SidecarSlots slots;
    slots.trig.child = std::move(trig);
    slots.tasksd.child = std::move(tasksd);
    std::vector<std::string> order;
    // The second hook throws, yet both daemons must be gone afterwards and the exception must not
    // reach the test.
    on_exit(slots, {[&] { order.push_back("recording"); },
                    [&] {
                        order.push_back("web files");
                        throw std::runtime_error("a step that fails does not stop the exit");
                    }});
    EXPECT_EQ(order, (std::vector<std::string>{"recording", "web files"}));
    EXPECT_TRUE(gone(rec->pid));
    EXPECT_TRUE(gone(rec2->pid));
    // The slots are empty by now; a second exit must find no child to kill.
    on_exit(slots, {});
}

TEST(Sidecars, DaemonPortOfOurUserIsAdoptedAndOfAnotherIsNot) {
    SidecarDir d;
    d.put("kestrova-trig", {"record=" + d.record("trig").native()});
    {
        Listening ours;
        Said said;
        // Adopting gives no child either, so the caller has nothing to kill at exit.
        EXPECT_FALSE(spawn_fixed_port_daemon("kestrova-trig", ours.port, {"daemon"},
                                             {.exe = d.exe()}, said.say()));
        EXPECT_EQ(said.lines, std::vector<std::string>{"[sidecar] kestrova-trig already up on " +
                                                       std::to_string(ours.port) + " — adopting"});
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "a listener of another user needs root to switch to 'nobody'";
    }
    // Carries the port from the forked process and doubles as its signal that the listener is up.
    // The parent closes its own writing end, so if that process fails early the read returns 0
    // bytes instead of blocking.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        // The group goes first: once the user is no longer root, changing the group would be
        // refused. The socket is made after the switch, because it belongs to the user who creates
        // it.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(1);
        Listening theirs;
        uint16_t port = theirs.port;
        if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    uint16_t port = 0;
    ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(ready[0]);
    Said said;
    EXPECT_FALSE(
        spawn_fixed_port_daemon("kestrova-trig", port, {"daemon"}, {.exe = d.exe()}, said.say()));
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(said.lines,
              std::vector<std::string>{"[sidecar] kestrova-trig port " + std::to_string(port) +
                                       " is held by another user — not adopting"});
    EXPECT_FALSE(std::filesystem::exists(d.record("trig")));  // nothing was started either
}

TEST(Sidecars, DevOriginsFileIsRemoved) {
    SidecarDir d;
    const auto old_home = platform::os::get("HOME");
    platform::os::set("HOME", d.root.native());
    const auto file = d.root / ".kestrova" / "tasks" / "dev-origins";
    Said said;
    remove_dev_origins(said.say());  // missing: nothing to say
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "http://localhost:5173\n";
    remove_dev_origins(said.say());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(said.lines.empty());
    // unlink does not remove a directory, not even for root, so this is a dependable way to make
    // it fail with something other than ENOENT.
    std::filesystem::create_directories(file);
    remove_dev_origins(said.say());
    EXPECT_EQ(said.lines, std::vector<std::string>{"[tasksd] could not update " + file.native() +
                                                   ": Is a directory (os error 21)"});
    platform::os::unset("HOME");
    remove_dev_origins(said.say());  // no home: skipped
    EXPECT_EQ(said.lines.size(), 1u);
    if (old_home) platform::os::set("HOME", *old_home);
}

}  // namespace
}  // namespace kestrova::desktop
