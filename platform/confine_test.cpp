#include "platform/confine.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "testing/process_gone.h"
#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"

namespace kestrova::platform::confine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_to_end(proc::UniqueFd& fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct Ran {
    std::optional<int> code;
    int signal = 0;
    std::string out;
};

Ran run(proc::Command c) {
    c.set_stdout(proc::Stdio::pipe());
    auto child = proc::spawn(c);
    EXPECT_TRUE(child) << child.error().describe(c);
    if (!child) return {};
    Ran r;
    r.out = read_to_end(child->stdout_pipe());
    auto st = child->wait();
    EXPECT_TRUE(st);
    if (st) {
        r.code = st->code;
        r.signal = st->signal;
    }
    return r;
}

// "name errno" lines of the probe.
std::map<std::string, int> probe_lines(const std::string& text) {
    std::map<std::string, int> out;
    std::istringstream in(text);
    std::string name;
    int err;
    while (in >> name >> err) out[name] = err;
    return out;
}

std::vector<pid_t> pids_in(const fs::path& dir) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".pid") continue;
        out.push_back(static_cast<pid_t>(std::atol(testing::read_file(e.path()).c_str())));
    }
    return out;
}

TEST(SocketFilter, RefusesEveryEntryThatMakesASocket) {
    proc::Command plain(KESTROVA_CONFINE_PROBE);
    plain.arg("sockets");
    const auto before = probe_lines(run(plain).out);
    // The probe itself works: unconfined, the ordinary entries make sockets.
    for (const char* name :
         {"unix", "inet", "inet6", "netlink", "socketpair_stream", "socketpair_dgram"})
        EXPECT_EQ(before.at(name), 0) << name;

    proc::Command boxed(KESTROVA_CONFINE_PROBE);
    boxed.arg("sockets").confine();
    const Ran ran = run(boxed);
    EXPECT_EQ(ran.code, 0) << "refused, not killed";
    const auto after = probe_lines(ran.out);
    std::vector<std::string> expected = {
        "unix", "inet", "inet6", "netlink", "io_uring", "socketpair_dgram", "socketpair_inet"};
#if defined(__x86_64__)
    // The 32-bit table (a 64-bit program can enter it with int 0x80) and the x32 one: refused
    // by the filter before the kernel looks at whether it runs such programs at all.
    for (const char* name : {"i386_socket", "i386_socketcall", "x32_socket"})
        expected.push_back(name);
#endif
    // The one kind allowed: a connected unix stream pair, which reaches nothing else.
    EXPECT_EQ(after.at("socketpair_stream"), 0);
    for (const std::string& name : expected) {
        ASSERT_TRUE(after.count(name)) << name << " not tried:\n" << ran.out;
        EXPECT_EQ(after.at(name), EACCES) << name;
    }
}

TEST(Box, TheChildGetsOnlyTheMinimalEnvironment) {
    struct Var {
        const char* name;
        const char* value;
        bool kept;
    } const vars[] = {
        {"LANG", "C.UTF-8", true},
        {"LC_MESSAGES", "C", true},
        {"TZ", "UTC", true},
        {"BOX_TEST_TOOL_HOME", "/opt/tool", true},  // named as the toolchain's own
        {"BOX_TEST_API_KEY", "sk-box-test-secret", false},
        {"SSH_AUTH_SOCK", "/tmp/box-test-agent.sock", false},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/box-test-bus", false},
        {"DISPLAY", ":99", false},
        {"XDG_RUNTIME_DIR", "/tmp/box-test-runtime", false},
        {"TMPDIR", "/tmp/box-test-shared", false},
    };
    testing::EnvOverride env;
    for (const Var& v : vars) env.set(v.name, v.value);
    proc::Command c("/usr/bin/env");
    c.confine({"BOX_TEST_TOOL_HOME"}).env("BOX_TEST_SET", "by the command");
    const Ran ran = run(c);

    std::map<std::string, std::string> seen;
    std::istringstream in(ran.out);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const Var& v : vars) {
        if (v.kept) {
            EXPECT_EQ(seen[v.name], v.value) << v.name;
        } else {
            EXPECT_FALSE(seen.count(v.name)) << v.name << " reached the child";
        }
    }
    EXPECT_EQ(seen["BOX_TEST_SET"], "by the command");
    EXPECT_EQ(seen.count("PATH"), ::getenv("PATH") ? 1U : 0U);
    EXPECT_EQ(seen.count("HOME"), ::getenv("HOME") ? 1U : 0U);
    EXPECT_EQ(ran.out.find("sk-box-test-secret"), std::string::npos);
}

// A script that leaves three processes behind, each in its own way: one in a session of its
// own (setsid -f), one orphaned by a double fork, one plainly in the background. Each writes its
// pid into the folder given first, waits the seconds given second, then leaves a marker.
constexpr const char* kEscapes = R"sh(d=$1; s=$2
setsid -f sh -c 'echo $$ > "$1/setsid.pid"; sleep "$2"; touch "$1/marker-setsid"' sh "$d" "$s"
( sh -c 'echo $$ > "$1/double.pid"; sleep "$2"; touch "$1/marker-double"' sh "$d" "$s" & )
sh -c 'echo $$ > "$1/background.pid"; sleep "$2"; touch "$1/marker-background"' sh "$d" "$s" &
while [ "$(ls "$d" | grep -c '\.pid$')" -lt 3 ]; do sleep 0.05; done
)sh";

std::vector<std::string> escape_args(const testing::ScratchDir& scratch, int seconds) {
    const fs::path script = scratch / "escapes.sh";
    testing::write_file(script, kEscapes);
    const fs::path pids = scratch / "pids";
    fs::create_directories(pids);
    return {script.string(), pids.string(), std::to_string(seconds)};
}

TEST(Supervisor, WhenTheProgramEndsEveryDescendantIsKilledFirst) {
    testing::ScratchDir scratch("kestrova-box");
    auto args = escape_args(scratch, 2);
    proc::Command c("/bin/sh");
    c.args({"-c", "sh \"$@\"; exit 3", "sh"}).args(args).confine();
    const Ran ran = run(c);
    EXPECT_EQ(ran.code, 3) << "the program's own exit value";
    const auto pids = pids_in(scratch / "pids");
    ASSERT_EQ(pids.size(), 3U);
    // Reaped by the supervisor before it ended: not even a zombie is left.
    for (pid_t pid : pids) EXPECT_TRUE(testing::process_gone(pid)) << pid;
    std::this_thread::sleep_for(3s);
    for (const char* m : {"marker-setsid", "marker-double", "marker-background"})
        EXPECT_FALSE(fs::exists(scratch / "pids" / m)) << m;
}

TEST(Supervisor, EndingTheChildEndsEverythingAndClosesItsOutput) {
    testing::ScratchDir scratch("kestrova-box");
    auto args = escape_args(scratch, 30);
    proc::Command c("/bin/sh");
    // The escapes keep the output pipe open too: a reader sees its end only when all are gone.
    c.args({"-c", "sh \"$@\"; echo started; sleep 30", "sh"})
        .args(args)
        .confine()
        .set_stdout(proc::Stdio::pipe());
    auto child = proc::spawn(c);
    ASSERT_TRUE(child) << child.error().describe(c);
    char buf[16];
    ASSERT_GT(::read(child->stdout_pipe().get(), buf, sizeof buf), 0);
    EXPECT_EQ(child->kill_tree(), 0);
    read_to_end(child->stdout_pipe());  // returns: every writer is gone
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->code) << "ended as a killed child";
    EXPECT_EQ(st->signal, SIGKILL);
    const auto pids = pids_in(scratch / "pids");
    EXPECT_EQ(pids.size(), 3U);
    for (pid_t pid : pids) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

TEST(Supervisor, HoldsNoOtherEndOfTheProgramsPipes) {
    // The supervisor is a fork that never execs: had it kept our end of the program's input,
    // closing that end would never give the program its end of file.
    proc::Command c("/bin/cat");
    c.confine().set_stdin(proc::Stdio::pipe());
    auto child = proc::spawn(c);
    ASSERT_TRUE(child) << child.error().describe(c);
    child->stdin_pipe() = proc::UniqueFd();
    auto st = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    if (!st->has_value()) child->kill_and_reap();
    ASSERT_TRUE(st->has_value()) << "cat never saw the end of its input";
    EXPECT_EQ((*st)->code, 0);
}

TEST(Supervisor, ReportsHowTheProgramEndedAndWhyItCouldNotStart) {
    proc::Command killed("/bin/sh");
    killed.args({"-c", "kill -TERM $$"}).confine();
    const Ran k = run(killed);
    EXPECT_FALSE(k.code);
    EXPECT_EQ(k.signal, SIGTERM);

    testing::ScratchDir scratch("kestrova-box");
    const fs::path junk = scratch / "junk";
    testing::write_file(junk, std::string(64, '\x01'));
    fs::permissions(junk, fs::perms::owner_all);
    proc::Command c(junk.string());
    c.confine();
    auto child = proc::spawn(c);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().stage, proc::SpawnError::Stage::Exec);
    EXPECT_EQ(child.error().error, ENOEXEC);
}

TEST(Supervisor, ListsItsChildrenFromTheKernelListAndFromAScan) {
    std::vector<proc::Child> sleepers;
    for (int i = 0; i < 3; ++i) {
        proc::Command c("sleep");
        c.arg("30");
        auto child = proc::spawn(c);
        ASSERT_TRUE(child);
        sleepers.push_back(std::move(*child));
    }
    for (bool scan : {false, true}) {
        pid_t pids[512];
        const std::size_t n = list_children(pids, 512, scan);
        for (const auto& s : sleepers)
            EXPECT_NE(std::find(pids, pids + n, s.pid()), pids + n) << (scan ? "scan" : "list");
    }
}

}  // namespace
}  // namespace kestrova::platform::confine
