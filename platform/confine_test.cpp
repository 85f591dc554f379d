#include "platform/confine.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "testing/datagram_sink.h"
#include "testing/process_gone.h"
#include "testing/scratch_dir.h"
#include "testing/scratch_home.h"
#include "testing/sysv_objects.h"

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

// The rows of the 32-bit x86 table among `names`, when the unconfined run shows that this kernel
// has that table: one that runs no 32-bit programs (ia32_emulation=0) faults on the entry
// itself, filter or not (the probe reports ENOSYS), and then shows nothing of the filter there.
std::vector<std::string> i386_rows(const std::map<std::string, int>& unconfined,
                                   std::vector<std::string> names) {
    for (const auto& name : names) {
        if (unconfined.count(name) && unconfined.at(name) == ENOSYS) {
            std::cout << "[   NOTE   ] this kernel has no 32-bit entry table: " << name
                      << " and the other rows of it show nothing here\n";
            return {};
        }
    }
    return names;
}

std::vector<pid_t> pids_in(const fs::path& dir) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".pid") continue;
        out.push_back(static_cast<pid_t>(std::atol(testing::read_file(e.path()).c_str())));
    }
    return out;
}

// Every box test runs both ways: inside the box's namespaces (where this machine can make them)
// and as on a machine that cannot make them.
class BoxWays : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (namespaces() && namespace_launcher() == nullptr)
            GTEST_SKIP() << "no user namespace can be made here: boxes run without them";
    }
    bool namespaces() const { return GetParam(); }
    // Boxes `c`; in the namespaced run inside the namespaces, with `writable` bound writable.
    proc::Command& boxed(proc::Command& c, std::vector<std::string> own = {},
                         std::vector<proc::WritableGrant> writable = {}) {
        c.confine(std::move(own));
        if (namespaces()) c.namespaces(std::move(writable));
        return c;
    }
    // A folder the box may write, held by a handle for as long as the test runs.
    proc::WritableGrant writable(const fs::path& dir) {
        held_.emplace_back(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return {held_.back().get(), fs::canonical(dir)};
    }

  private:
    std::vector<proc::UniqueFd> held_;
};

std::string way(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "namespaces" : "no_namespaces";
}

class SocketFilter : public BoxWays {};
class Box : public BoxWays {};
class Filter : public BoxWays {};
class Supervisor : public BoxWays {};
class Reach : public BoxWays {};
INSTANTIATE_TEST_SUITE_P(Ways, SocketFilter, ::testing::Bool(), way);
INSTANTIATE_TEST_SUITE_P(Ways, Box, ::testing::Bool(), way);
INSTANTIATE_TEST_SUITE_P(Ways, Filter, ::testing::Bool(), way);
INSTANTIATE_TEST_SUITE_P(Ways, Supervisor, ::testing::Bool(), way);
INSTANTIATE_TEST_SUITE_P(Ways, Reach, ::testing::Bool(), way);

TEST_P(SocketFilter, RefusesEveryEntryThatMakesASocket) {
    proc::Command plain(KESTROVA_CONFINE_PROBE);
    plain.arg("sockets");
    const auto before = probe_lines(run(plain).out);
    // The probe itself works: unconfined, the ordinary entries make sockets.
    for (const char* name :
         {"unix", "inet", "inet6", "netlink", "socketpair_stream", "socketpair_dgram"})
        EXPECT_EQ(before.at(name), 0) << name;

    proc::Command boxed(KESTROVA_CONFINE_PROBE);
    this->boxed(boxed.arg("sockets"));
    const Ran ran = run(boxed);
    EXPECT_EQ(ran.code, 0) << "refused, not killed";
    const auto after = probe_lines(ran.out);
    std::vector<std::string> expected = {
        "unix", "inet", "inet6", "netlink", "io_uring", "socketpair_dgram", "socketpair_inet"};
#if defined(__x86_64__)
    // The 32-bit table (a 64-bit program can enter it with int 0x80) and the x32 one: refused
    // by the filter before the kernel looks at whether it runs such programs at all.
    for (const std::string& name : i386_rows(before, {"i386_socket", "i386_socketcall"}))
        expected.push_back(name);
    expected.push_back("x32_socket");
#endif
    // The one kind allowed: a connected unix stream pair, which reaches nothing else.
    EXPECT_EQ(after.at("socketpair_stream"), 0);
    for (const std::string& name : expected) {
        ASSERT_TRUE(after.count(name)) << name << " not tried:\n" << ran.out;
        EXPECT_EQ(after.at(name), EACCES) << name;
    }
}

TEST_P(Box, TheChildGetsOnlyTheMinimalEnvironment) {
    struct Var {
        const char* name;
        const char* value;
        bool kept;
    } const vars[] = {
        {"LANG", "C.UTF-8", true},
        {"LANGUAGE", "en", true},
        {"LC_ALL", "C.UTF-8", true},
        {"LC_MESSAGES", "C", true},
        {"LC_TELEPHONE", "C", true},
        {"TZ", "UTC", true},
        // Named like a locale category, but none is: it may hold anything.
        {"LC_API_TOKEN", "sk-box-test-lc-secret", false},
        {"LC_", "sk-box-test-lc-secret", false},
        {"LC_ALLX", "sk-box-test-lc-secret", false},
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
    boxed(c, {"BOX_TEST_TOOL_HOME"}).env("BOX_TEST_SET", "by the command");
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
    EXPECT_EQ(ran.out.find("sk-box-test-lc-secret"), std::string::npos);
}

TEST(BoxVariables, KeepsTheLocaleVariablesByExactName) {
    for (const char* name :
         {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_MONETARY",
          "LC_NUMERIC", "LC_TIME", "LC_ADDRESS", "LC_IDENTIFICATION", "LC_MEASUREMENT", "LC_NAME",
          "LC_PAPER", "LC_TELEPHONE"})
        EXPECT_TRUE(kept_variable(name, {})) << name;
    for (const char* name : {"LC_API_TOKEN", "LC_", "LC_ALL_", "lc_all", "LANGUAGES", "LC_TERMINAL",
                             "LC_CTYPEX", "XLC_ALL"})
        EXPECT_FALSE(kept_variable(name, {})) << name;
    EXPECT_TRUE(kept_variable("LC_API_TOKEN", {"LC_API_TOKEN"})) << "named as the toolchain's own";
}

TEST_P(Filter, RefusesEverySystemVEntry) {
    // The probe itself works: unconfined it changes each object.
    std::map<std::string, int> before;
    {
        testing::SysvObjects objects;
        if (!objects.made()) GTEST_SKIP() << "this kernel offers no System V IPC";
        proc::Command plain(KESTROVA_CONFINE_PROBE);
        plain.arg("sysv").args(objects.ids());
        before = probe_lines(run(plain).out);
        for (const char* name : {"shmat", "msgrcv", "semop", "shmget", "msgget", "semget"})
            EXPECT_EQ(before.at(name), 0) << name;
        EXPECT_NE(objects.changed(), "");
    }
    testing::SysvObjects objects;
    ASSERT_TRUE(objects.made());
    proc::Command boxed(KESTROVA_CONFINE_PROBE);
    this->boxed(boxed.arg("sysv").args(objects.ids()));
    const Ran ran = run(boxed);
    EXPECT_EQ(ran.code, 0) << "refused, not killed";
    EXPECT_EQ(objects.changed(), "") << "changed through the box:\n" << ran.out;
    const auto after = probe_lines(ran.out);
    std::vector<std::string> expected = {"shm_walk", "msg_walk",   "shmctl", "shmat",  "shmdt",
                                         "shmget",   "msgrcv",     "msgsnd", "msgctl", "msgget",
                                         "semop",    "semtimedop", "semctl", "semget"};
#if defined(__x86_64__)
    for (const std::string& name : i386_rows(before, {"i386_ipc", "i386_semctl"}))
        expected.push_back(name);
    expected.insert(expected.end(), {"x32_semop", "x32_msgrcv"});
#endif
    for (const std::string& name : expected) {
        ASSERT_TRUE(after.count(name)) << name << " not tried:\n" << ran.out;
        EXPECT_EQ(after.at(name), EACCES) << name;
    }
}

// The kernel turns a unix SOCK_RAW pair into a datagram pair, which can send to any address it
// names: only stream and seqpacket pairs are made, and no datagram reaches the sockets served.
TEST_P(SocketFilter, MakesOnlyStreamAndSeqpacketPairs) {
    testing::ScratchDir scratch("kestrova-box");
    const std::string path = (scratch / "log.sock").string();
    const std::string name = "kestrova-box-pairs-" + std::to_string(::getpid());
    const auto at_path = testing::DatagramSink::at_path(path);
    const auto abstract = testing::DatagramSink::abstract(name);
    ASSERT_TRUE(at_path.bound() && abstract.bound());

    proc::Command plain(KESTROVA_CONFINE_PROBE);
    plain.args({"pairs", path, name});
    const auto before = probe_lines(run(plain).out);
    EXPECT_EQ(before.at("pair_raw"), 0) << "unconfined, a raw pair is made";
    EXPECT_EQ(before.at("send_raw"), 0);
    EXPECT_TRUE(at_path.received() && abstract.received());
    while (at_path.received() || abstract.received()) {
    }

    proc::Command boxed(KESTROVA_CONFINE_PROBE);
    this->boxed(boxed.args({"pairs", path, name}));
    const Ran ran = run(boxed);
    EXPECT_EQ(ran.code, 0) << "refused, not killed";
    const auto after = probe_lines(ran.out);
    // A connected pair reaches nothing but itself: a stream socket refuses an address, a
    // seqpacket one passes it over and sends to its own other end.
    EXPECT_EQ(after.at("pair_stream"), 0);
    EXPECT_EQ(after.at("send_stream"), EISCONN);
    EXPECT_EQ(after.at("pair_seqpacket"), 0);
    std::vector<std::string> refused = {"pair_dgram", "pair_raw", "pair_rdm", "pair_packet",
                                        "pair_raw_cloexec"};
#if defined(__x86_64__)
    for (const std::string& name : i386_rows(before, {"i386_pair_raw"})) refused.push_back(name);
    refused.push_back("x32_pair_raw");
#endif
    for (const std::string& pair : refused) {
        ASSERT_TRUE(after.count(pair)) << pair << " not tried:\n" << ran.out;
        EXPECT_EQ(after.at(pair), EACCES) << pair;
    }
    EXPECT_FALSE(at_path.received()) << "a datagram reached the socket at a path:\n" << ran.out;
    EXPECT_FALSE(abstract.received()) << "a datagram reached the abstract socket:\n" << ran.out;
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

TEST_P(Supervisor, WhenTheProgramEndsEveryDescendantIsKilledFirst) {
    testing::ScratchDir scratch("kestrova-box");
    auto args = escape_args(scratch, 2);
    proc::Command c("/bin/sh");
    boxed(c.args({"-c", "sh \"$@\"; exit 3", "sh"}).args(args), {}, {writable(scratch / "pids")});
    const Ran ran = run(c);
    EXPECT_EQ(ran.code, 3) << "the program's own exit value";
    const auto pids = pids_in(scratch / "pids");
    ASSERT_EQ(pids.size(), 3U);
    // Reaped by the supervisor before it ended: not even a zombie is left. (Inside the
    // namespaces the pids written are the namespace's own; the output they held closed.)
    if (!namespaces()) {
        for (pid_t pid : pids) EXPECT_TRUE(testing::process_gone(pid)) << pid;
    }
    std::this_thread::sleep_for(3s);
    for (const char* m : {"marker-setsid", "marker-double", "marker-background"})
        EXPECT_FALSE(fs::exists(scratch / "pids" / m)) << m;
}

TEST_P(Supervisor, EndingTheChildEndsEverythingAndClosesItsOutput) {
    testing::ScratchDir scratch("kestrova-box");
    auto args = escape_args(scratch, 30);
    proc::Command c("/bin/sh");
    // The escapes keep the output pipe open too: a reader sees its end only when all are gone.
    boxed(c.args({"-c", "sh \"$@\"; echo started; sleep 30", "sh"}).args(args), {},
          {writable(scratch / "pids")})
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
    if (!namespaces()) {
        for (pid_t pid : pids) EXPECT_TRUE(testing::process_gone(pid)) << pid;
    }
}

// The box ends with its caller: when the thread that spawned it ends without ending it (as when
// the program itself ends), the supervisor ends everything below it, whatever the command asked.
TEST_P(Supervisor, EndsEverythingWhenTheSpawningThreadEnds) {
    testing::ScratchDir scratch("kestrova-box");
    auto args = escape_args(scratch, 30);
    pid_t supervisor = -1;
    proc::UniqueFd out;
    const proc::WritableGrant grant = writable(scratch / "pids");
    std::thread caller([&] {
        proc::Command c("/bin/sh");
        boxed(c.args({"-c", "sh \"$@\"; echo started; sleep 30", "sh"}).args(args), {}, {grant})
            .set_stdout(proc::Stdio::pipe());
        auto child = proc::spawn(c);
        ASSERT_TRUE(child) << child.error().describe(c);
        char buf[16];
        ASSERT_GT(::read(child->stdout_pipe().get(), buf, sizeof buf), 0);
        // Gone without a word to the child: the test reaps it below.
        out = std::move(child->stdout_pipe());
        supervisor = child->release();
    });
    caller.join();
    ASSERT_GT(supervisor, 0);
    const auto pids = pids_in(scratch / "pids");
    EXPECT_EQ(pids.size(), 3U);
    if (namespaces()) {
        // The pids are the namespace's own: the escapes held the output, which closes when
        // they are gone (they would leave their markers after 30 s).
        read_to_end(out);
        for (const char* m : {"marker-setsid", "marker-double", "marker-background"})
            EXPECT_FALSE(fs::exists(scratch / "pids" / m)) << m;
    } else {
        for (pid_t pid : pids) EXPECT_TRUE(testing::becomes_gone(pid)) << "still running: " << pid;
    }
    const bool ended = testing::becomes_gone(supervisor);
    if (!ended) ::kill(supervisor, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(supervisor, &status, 0), supervisor);
    EXPECT_TRUE(ended) << "the supervisor ran on";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (!ended && !namespaces()) {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
    }
}

TEST_P(Supervisor, HoldsNoOtherEndOfTheProgramsPipes) {
    // Had the supervisor kept our end of the program's input, closing that end would never give
    // the program its end of file.
    proc::Command c("/bin/cat");
    boxed(c).set_stdin(proc::Stdio::pipe());
    auto child = proc::spawn(c);
    ASSERT_TRUE(child) << child.error().describe(c);
    child->stdin_pipe() = proc::UniqueFd();
    auto st = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    if (!st->has_value()) child->kill_and_reap();
    ASSERT_TRUE(st->has_value()) << "cat never saw the end of its input";
    EXPECT_EQ((*st)->code, 0);
}

TEST_P(Supervisor, ReportsHowTheProgramEndedAndWhyItCouldNotStart) {
    proc::Command killed("/bin/sh");
    boxed(killed.args({"-c", "kill -TERM $$"}));
    const Ran k = run(killed);
    EXPECT_FALSE(k.code);
    EXPECT_EQ(k.signal, SIGTERM);

    testing::ScratchDir scratch("kestrova-box");
    const fs::path junk = scratch / "junk";
    testing::write_file(junk, std::string(64, '\x01'));
    fs::permissions(junk, fs::perms::owner_all);
    proc::Command c(junk.string());
    boxed(c);
    auto child = proc::spawn(c);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().stage, proc::SpawnError::Stage::Exec);
    EXPECT_EQ(child.error().error, ENOEXEC);
}

// Whatever the caller's umask, the box's programs make files as with 022; inside the namespaces
// one may then make its own file executable, as a linker does, and without them it may not.
TEST_P(Box, MakesFilesAsWithUmask022AndChangesTheirModeOnlyInsideTheNamespaces) {
    testing::ScratchDir scratch("kestrova-box-mode");
    const mode_t before = ::umask(002);
    proc::Command c("/bin/sh");
    c.args({"-c", "umask; : > made; chmod 755 made; echo $?"}).cwd(scratch.path());
    boxed(c, {}, {writable(scratch.path())});
    const Ran r = run(c);
    ::umask(before);
    EXPECT_EQ(r.out, namespaces() ? "0022\n0\n" : "0022\n1\n");
    EXPECT_EQ(fs::status(scratch / "made").permissions(),
              namespaces() ? static_cast<fs::perms>(0755) : static_cast<fs::perms>(0644));
}

// A folder granted writable that is no longer at its path when the box is made (moved away, or
// swapped for a link to another folder) keeps bubblewrap from making the view: the failure
// names it. (A new folder made at its path instead gets the granted one bound over it.)
TEST_P(Box, AGrantedFolderMovedBeforeTheStartIsNamed) {
    if (!namespaces()) GTEST_SKIP() << "only bubblewrap binds a grant at its path";
    testing::ScratchDir scratch("kestrova-box-moved");
    for (const char* how : {"moved", "linked"}) {
        const fs::path granted = scratch / how;
        fs::create_directories(granted);
        const proc::WritableGrant grant = writable(granted);
        fs::rename(granted, scratch / (std::string(how) + "-away"));
        if (std::string_view(how) == "linked") {
            fs::create_directories(scratch / "other");
            fs::create_directory_symlink(scratch / "other", granted);
        }
        proc::Command c("/bin/true");
        boxed(c, {}, {grant});
        auto child = proc::spawn(c);
        ASSERT_FALSE(child) << how;
        EXPECT_EQ(child.error().stage, proc::SpawnError::Stage::View) << how;
        EXPECT_EQ(child.error().changed, grant.at) << how;
        EXPECT_NE(child.error().describe(c).find(grant.at.string() + " changed"), std::string::npos)
            << child.error().describe(c);
    }
}

// A child of the test's own that sleeps until it is ended.
auto sleeping_child() {
    proc::Command c("sleep");
    c.arg("30");
    return proc::spawn(c);
}

TEST(ChildList, ListsItsChildrenFromTheKernelListAndFromAScan) {
    std::vector<proc::Child> sleepers;
    for (int i = 0; i < 3; ++i) {
        auto child = sleeping_child();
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

// The list the supervisor opened at its start is read again from its start, and sees children
// made since.
TEST(ChildList, ReadsAListOpenedBeforeFromItsStartEachTime) {
    proc::UniqueFd list(::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
    if (!list) GTEST_SKIP() << "this kernel keeps no list of a thread's children";
    std::vector<proc::Child> sleepers;
    for (int i = 0; i < 2; ++i) {
        auto child = sleeping_child();
        ASSERT_TRUE(child);
        sleepers.push_back(std::move(*child));
        pid_t pids[512];
        const std::size_t n = list_children_from(list.get(), pids, 512);
        for (const auto& s : sleepers) EXPECT_NE(std::find(pids, pids + n, s.pid()), pids + n);
    }
}

// A process of the test's own, and a file outside what the box may write: a boxed program
// tries to change that process's limits, priority and affinity, and the file's mode and owner.
// Inside the namespaces the process cannot be named and the file system is read-only.
TEST_P(Reach, AnotherProcessAndFilesOutsideAreOutOfReach) {
    testing::ScratchDir scratch("kestrova-box");
    const fs::path file = scratch / "id_ed25519";
    testing::write_file(file, "secret\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    proc::Command sleeper("sleep");
    sleeper.arg("60");
    auto victim = proc::spawn(sleeper);
    ASSERT_TRUE(victim);
    const std::string limits_before =
        testing::read_file("/proc/" + std::to_string(victim->pid()) + "/limits");
    cpu_set_t affinity_before;
    ASSERT_EQ(::sched_getaffinity(victim->pid(), sizeof affinity_before, &affinity_before), 0);

    // The probe itself works: unconfined, every attempt goes through (on a copy of the file).
    const fs::path copy = scratch / "copy";
    testing::write_file(copy, "copy\n");
    proc::Command plain_sleeper("sleep");
    plain_sleeper.arg("60");
    auto plain_victim = proc::spawn(plain_sleeper);
    ASSERT_TRUE(plain_victim);
    proc::Command plain(KESTROVA_CONFINE_PROBE);
    plain.args({"others", std::to_string(plain_victim->pid()), copy.string()});
    for (const auto& [name, err] : probe_lines(run(plain).out)) EXPECT_EQ(err, 0) << name;

    proc::Command c(KESTROVA_CONFINE_PROBE);
    boxed(c.args({"others", std::to_string(victim->pid()), file.string()}));
    const Ran ran = run(c);
    EXPECT_EQ(ran.code, 0);
    const auto after = probe_lines(ran.out);
    // The filter judges first, with the namespaces or without them: another process's limits,
    // priority and affinity and any file's mode and owner are not the box's to change. Inside the
    // namespaces the process could not be named (ESRCH) nor the file changed (EROFS) either.
    for (const char* name :
         {"prlimit_nofile", "prlimit_cpu", "setpriority", "affinity", "chmod", "chown"}) {
        ASSERT_TRUE(after.count(name)) << name << " not tried:\n" << ran.out;
        EXPECT_EQ(after.at(name), EPERM) << name;
    }
    EXPECT_EQ(testing::read_file("/proc/" + std::to_string(victim->pid()) + "/limits"),
              limits_before);
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(victim->pid())), 0);
    cpu_set_t affinity_after;
    ASSERT_EQ(::sched_getaffinity(victim->pid(), sizeof affinity_after, &affinity_after), 0);
    EXPECT_TRUE(CPU_EQUAL(&affinity_before, &affinity_after));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The program lowers its supervisor's open-file limit to nothing (its parent outside the
// namespaces; inside them the box's first process) and leaves a process behind: the box still
// ends, and nothing is left.
TEST_P(Supervisor, EndsEverythingWhenItsOpenFileLimitIsLowered) {
    testing::ScratchDir scratch("kestrova-box");
    fs::create_directories(scratch / "pids");
    proc::Command c(KESTROVA_CONFINE_PROBE);
    boxed(c.args({"supervisor", (scratch / "pids").string()}), {}, {writable(scratch / "pids")})
        .set_stdout(proc::Stdio::pipe());
    auto child = proc::spawn(c);
    ASSERT_TRUE(child) << child.error().describe(c);
    // The process left behind sleeps a minute: the box must end long before.
    auto st = child->wait_for(20s);
    ASSERT_TRUE(st);
    if (!st->has_value()) child->kill_and_reap();
    ASSERT_TRUE(st->has_value()) << "the box did not end";
    // The output pipe closes: the process left behind, which held it too, is gone.
    const std::string out = read_to_end(child->stdout_pipe());
    // The filter refuses the lowering itself; the box must end all the same.
    EXPECT_EQ(probe_lines(out)["prlimit_parent"], EPERM) << out;
    const auto left = pids_in(scratch / "pids");
    ASSERT_EQ(left.size(), 1U) << "nothing was left behind to end";
    // Outside the namespaces its pid names it here too.
    if (!namespaces()) {
        EXPECT_TRUE(testing::process_gone(left[0])) << "still running: " << left[0];
    }
}

// The box's supervisor is a program of its own, as small from a large caller as from a small
// one; and the box's processes are the first the out-of-memory killer takes.
TEST_P(Supervisor, IsASmallProgramOfItsOwnWhateverTheCallersSize) {
    constexpr std::size_t kHeld = std::size_t{256} << 20;
    std::vector<char> held(kHeld);
    volatile char* touch = held.data();
    for (std::size_t i = 0; i < held.size(); i += 4096) touch[i] = 1;
    proc::Command c("/bin/sh");
    boxed(c.args({"-c", "cat /proc/self/oom_score_adj; sleep 30"})).set_stdout(proc::Stdio::pipe());
    auto child = proc::spawn(c);
    ASSERT_TRUE(child) << child.error().describe(c);
    char buf[16] = {};
    ASSERT_GT(::read(child->stdout_pipe().get(), buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), "1000\n");
    const std::string status =
        testing::read_file("/proc/" + std::to_string(child->pid()) + "/status");
    EXPECT_NE(status.find("Name:\tkestrova-box\n"), std::string::npos) << status;
    const auto rss = status.find("VmRSS:");
    ASSERT_NE(rss, std::string::npos) << status;
    EXPECT_LT(std::atol(status.c_str() + rss + 6), 64L * 1024) << "kB resident: " << status;
    child->kill_and_reap();
}

}  // namespace
}  // namespace kestrova::platform::confine
