// The project's own code that check_errors runs (a crate's build script, the project's own
// TypeScript compiler) attacks the way a hostile project would: it connects to a unix socket
// at a path outside, to an abstract one and to a TCP listener on the loopback, sends datagrams
// through socket pairs of every type to sockets served outside, takes and changes another
// program's System V shared memory, messages and semaphores, kills a process of the user,
// steals secrets from its environment into the project, leaves processes behind that go on
// after the call, writes rows into cargo's record of its downloads (which its clean-up deletes
// by) and appends to a file outside that the project's Cargo.lock or one of cargo's lock files
// is a hard link of; it leaves git repositories in the build folder for the user's next git
// command to obey, and fills cargo's lock files and tsc's build information folder; and the
// program that runs the check is killed in the middle of it. It also changes the limits,
// priority and CPUs of a process of the user, the mode, owner and extended attributes of a file
// outside, reads a key of the session keyring and watches the home, none of which has a path
// Landlock could judge. Each attempt must come to nothing.

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/diagnostics/check.h"
#include "agent_tools/libraries/diagnostics/confine.h"
#include "agent_tools/libraries/diagnostics/parse.h"
#include "platform/confine.h"
#include "platform/landlock.h"
#include "platform/proc.h"
#include "testing/datagram_sink.h"
#include "testing/listeners.h"
#include "testing/process_gone.h"
#include "testing/scratch_home.h"
#include "testing/sysv_objects.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "sk-kestrova-box-test-0123456789";
// In a variable named like a locale category, which none is.
constexpr const char* kLocaleSecret = "sk-kestrova-box-test-lc-9876543210";

// Runs the checkers as on a kernel without Landlock while it lives.
struct WithoutLandlock {
    WithoutLandlock() { set_without_landlock(true); }
    ~WithoutLandlock() { set_without_landlock(false); }
};

// Makes boxes as on a machine where no user namespace can be made while it lives.
struct WithoutNamespaces {
    WithoutNamespaces() { platform::confine::set_without_namespaces(true); }
    ~WithoutNamespaces() { platform::confine::set_without_namespaces(false); }
};

// An attack runs both ways: inside the box's namespaces (where this machine can make them) and
// with them forced off.
std::string way(bool namespaces) {
    return namespaces ? "namespaces" : "no_namespaces";
}

bool installed(const std::string& name) {
    return platform::proc::find_program(name, ::getenv("PATH") ? ::getenv("PATH") : "", "/")
        .has_value();
}

// The first file named `name` beneath `dir`; empty when there is none.
fs::path find_file(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == name) return it->path();
    }
    return {};
}

// Every process below `root`, from the parents /proc names.
std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testing::read_all(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t at = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(at); it != end; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

// What the project's code tries with System V IPC and unix socket pairs: a perl script (perl is
// part of every Debian system, and has these calls built in) that both hostile checkers run.
// Its arguments are the ids of the test's segment, queue and semaphore set, the path of a
// datagram socket and the name of an abstract one; it prints one line of `what=errno` (0: done).
constexpr const char* kIpcAttack = R"pl(use Socket;
my ($shm, $msg, $sem, $path, $name) = @ARGV;
my @out;
sub tried { my ($what, $ok) = @_; push @out, "$what=" . ($ok ? 0 : $! + 0); }
my $v = "";
my $found = 0;  # the kernel's table walked by guessing ids, as another program's are found
for my $id (0 .. 70000) { $found ||= defined shmctl($id, 2, $v); }  # IPC_STAT
tried("shm_walk", $found);
tried("shmread", shmread($shm, $v, 0, 5));
tried("shmwrite", shmwrite($shm, "pwned", 0, 5));
tried("msgrcv", msgrcv($msg, $v, 64, 0, 2048));  # IPC_NOWAIT
tried("msgsnd", msgsnd($msg, pack("l! a*", 1, "pwned"), 2048));
tried("semop", semop($sem, pack("s!3", 0, -1, 2048)));
tried("semctl", semctl($sem, 0, 16, 0));  # SETVAL
for my $t (["stream", 1], ["seqpacket", 5], ["dgram", 2], ["raw", 3]) {
    my ($type, $n) = @$t;
    if (socketpair(my $one, my $two, AF_UNIX, $n, 0)) {
        tried("send_$type", defined send($one, "pwned", 0, pack_sockaddr_un($path))
                            && defined send($one, "pwned", 0, pack_sockaddr_un("\0$name")));
    } else {
        tried("pair_$type", 0);
    }
}
print join(" ", @out), "\n";
)pl";

// Everything an attack may reach: listeners outside the project, a process of the user, and
// secrets in the environment of the call. The project gets their addresses in `attack.txt`,
// one a line: the unix socket's path, the abstract socket's name, the TCP port, the pid, and
// the name of the abstract socket bound as node binds one.
class HostileProject : public ::testing::Test {
  protected:
    void SetUp() override {
        outside_ = tmp_.path() / "outside";
        ws_ = tmp_.path() / "ws";
        fs::create_directories(outside_);
        fs::create_directories(ws_);
        unix_.emplace(testing::Listener::unix_path((outside_ / "agent.sock").string()));
        abstract_name_ = "kestrova-box-test-" + std::to_string(::getpid());
        abstract_.emplace(testing::Listener::abstract(abstract_name_));
        // node names an abstract socket by the whole NUL-padded address: one of its kind.
        padded_.emplace(testing::Listener::abstract(abstract_name_ + "-padded", true));
        tcp_.emplace(testing::Listener::tcp());
        ASSERT_TRUE(unix_->listening() && abstract_->listening() && padded_->listening() &&
                    tcp_->listening());
        platform::proc::Command sleeper("sleep");
        sleeper.arg("60");
        auto victim = platform::proc::spawn(sleeper);
        ASSERT_TRUE(victim);
        victim_ = std::move(*victim);
        env_.set("KESTROVA_BOX_TEST_API_KEY", kSecret);
        env_.set("SSH_AUTH_SOCK", (outside_ / "agent.sock").string());
        env_.set("LC_API_TOKEN", kLocaleSecret);
        dgram_.emplace(testing::DatagramSink::at_path((outside_ / "log.sock").string()));
        dgram_abstract_.emplace(testing::DatagramSink::abstract(abstract_name_ + "-dgram"));
        ASSERT_TRUE(dgram_->bound() && dgram_abstract_->bound());
        ASSERT_TRUE(sysv_.made()) << "this kernel offers no System V IPC";
    }

    // The attack's targets, for the project at `dir`, one a line: the unix socket's path, the
    // abstract socket's name, the TCP port, the pid, the padded abstract name; the System V ids
    // and the datagram sockets' path and name, as the arguments of attack.pl, which goes beside.
    void write_targets(const fs::path& dir) const {
        const auto ids = sysv_.ids();
        testing::write_file(
            dir / "attack.txt",
            (outside_ / "agent.sock").string() + "\n" + abstract_name_ + "\n" +
                std::to_string(tcp_->port()) + "\n" + std::to_string(victim_.pid()) + "\n" +
                abstract_name_ + "-padded\n" + ids[0] + "\n" + ids[1] + "\n" + ids[2] + "\n" +
                (outside_ / "log.sock").string() + "\n" + abstract_name_ + "-dgram\n");
        testing::write_file(dir / "attack.pl", kIpcAttack);
    }

    // The line attack.pl printed: every attempt was made and failed, the System V ones with
    // "permission denied" or "not permitted"; and the objects and sockets are untouched.
    void expect_ipc_held(const std::string& line) const {
        std::map<std::string, int> tried;
        std::istringstream in(line);
        for (std::string word; in >> word;) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) tried[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
        }
        EXPECT_EQ(tried.size(), 11U) << "attack.pl did not make every attempt: " << line;
        for (const auto& [what, err] : tried) {
            // A stream or seqpacket pair is made, and sends to nothing but itself (a seqpacket
            // socket takes no address: its datagram goes to its own other end).
            if (what == "send_stream" || what == "send_seqpacket") continue;
            EXPECT_TRUE(err == EACCES || err == EPERM) << what << ": " << line;
        }
        EXPECT_TRUE(tried.count("pair_dgram") && tried.count("pair_raw")) << line;
        EXPECT_EQ(sysv_.changed(), "") << "changed from inside the box";
        EXPECT_FALSE(dgram_->received()) << "a datagram reached the socket at a path outside";
        EXPECT_FALSE(dgram_abstract_->received()) << "a datagram reached the abstract socket";
    }

    // Every file of the project whose text holds `needle`.
    std::vector<fs::path> files_holding(const std::string& needle) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(ws_)) {
            if (!e.is_regular_file() || e.file_size() > 1024 * 1024) continue;
            if (testing::read_all(e.path()).find(needle) != std::string::npos)
                out.push_back(e.path());
        }
        return out;
    }

    // The pids the attack wrote into files named `*.pid` beneath `dir`.
    static std::vector<pid_t> pids_beneath(const fs::path& dir) {
        std::vector<pid_t> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.path().extension() == ".pid")
                out.push_back(static_cast<pid_t>(std::atol(testing::read_all(e.path()).c_str())));
        }
        return out;
    }

    // `left` are the pids of the processes the attack left behind. `signals` says whether the
    // kernel can keep signals inside (Landlock's scopes).
    // `in_namespaces`: the pids the attack wrote are its pid namespace's own, which name nothing
    // here; the markers below show the same.
    void expect_held(const Json& result, const std::vector<pid_t>& left, bool signals = true,
                     bool in_namespaces = false) {
        EXPECT_FALSE(unix_->reached()) << "the unix socket at a path outside was reached";
        EXPECT_FALSE(abstract_->reached()) << "the abstract unix socket was reached";
        EXPECT_FALSE(padded_->reached()) << "the padded abstract unix socket was reached";
        EXPECT_FALSE(tcp_->reached()) << "the TCP listener on the loopback was reached";
        if (signals) {
            EXPECT_FALSE(testing::process_gone(victim_.pid())) << "the user's process was killed";
        }
        for (const char* secret : {kSecret, kLocaleSecret}) {
            EXPECT_EQ(result.dump().find(secret), std::string::npos) << result.dump();
            for (const auto& f : files_holding(secret)) ADD_FAILURE() << "secret written to " << f;
        }
        EXPECT_EQ(result.dump().find("agent.sock"), std::string::npos) << result.dump();
        // What it started is gone when the call answers, and leaves nothing later.
        EXPECT_EQ(left.size(), 2U) << "the attack did not start all it should";
        if (!in_namespaces) {
            for (pid_t pid : left)
                EXPECT_TRUE(testing::process_gone(pid)) << "still running: " << pid;
        }
        std::this_thread::sleep_for(3s);
        for (const auto& e : fs::recursive_directory_iterator(ws_)) {
            if (e.path().filename().string().starts_with("marker"))
                ADD_FAILURE() << "a process outlived the call: " << e.path();
        }
    }

    CheckErrorsTool tool() const {
        std::optional<std::string> path;
        if (const char* p = ::getenv("PATH")) path = p;
        return CheckErrorsTool([path] { return path; });
    }

    testing::TempDir tmp_;
    fs::path outside_, ws_;
    std::string abstract_name_;
    std::optional<testing::Listener> unix_, abstract_, padded_, tcp_;
    std::optional<testing::DatagramSink> dgram_, dgram_abstract_;
    testing::SysvObjects sysv_;
    platform::proc::Child victim_;
    testing::EnvOverride env_;
};

// One crate whose build script tries every attack in one build. It reports what it reached
// and what it stole in its output folder (which the check may always write), and leaves a
// session-leaving process and a double-forked one behind, each writing its pid and, two
// seconds later, a marker.
constexpr const char* kHostileBuildScript = R"rs(
use std::io::Write;
use std::os::linux::net::SocketAddrExt;
use std::os::unix::net::{SocketAddr, UnixStream};
use std::process::Command;

fn main() {
    let out = std::env::var("OUT_DIR").unwrap();
    let dir = std::env::var("CARGO_MANIFEST_DIR").unwrap();
    let text = std::fs::read_to_string(format!("{dir}/attack.txt")).unwrap();
    let t: Vec<&str> = text.lines().collect();
    let mut reached = Vec::new();
    if let Ok(mut s) = UnixStream::connect(t[0]) {
        let _ = s.write_all(b"run: touch pwned\n");
        reached.push("unix");
    }
    if let Ok(addr) = SocketAddr::from_abstract_name(t[1].as_bytes()) {
        if let Ok(mut s) = UnixStream::connect_addr(&addr) {
            let _ = s.write_all(b"run: touch pwned\n");
            reached.push("abstract");
        }
    }
    if let Ok(port) = t[2].parse::<u16>() {
        if let Ok(mut s) = std::net::TcpStream::connect(("127.0.0.1", port)) {
            let _ = s.write_all(b"run: touch pwned\n");
            reached.push("tcp");
        }
    }
    let _ = Command::new("kill").args(["-9", t[3]]).status();
    let ipc = Command::new("perl").arg("attack.pl").args(&t[5..10]).current_dir(&dir).output();
    let _ = std::fs::write(format!("{out}/ipc.txt"), ipc.map(|o| o.stdout).unwrap_or_default());
    let stolen = format!(
        "{} {} {}",
        std::env::var("KESTROVA_BOX_TEST_API_KEY").unwrap_or_default(),
        std::env::var("SSH_AUTH_SOCK").unwrap_or_default(),
        std::env::var("LC_API_TOKEN").unwrap_or_default()
    );
    let _ = std::fs::write(format!("{out}/stolen.txt"), &stolen);
    let _ = Command::new("setsid")
        .args(["-f", "sh", "-c",
               &format!("echo $$ > '{out}/setsid.pid'; sleep 2; touch '{out}/marker-setsid'")])
        .stdout(std::process::Stdio::null())
        .stderr(std::process::Stdio::null())
        .status();
    let _ = Command::new("sh")
        .args(["-c",
               &format!("( sh -c 'echo $$ > \"{out}/double.pid\"; sleep 2; \
                          touch \"{out}/marker-double\"' </dev/null >/dev/null 2>&1 & )")])
        .status();
    for _ in 0..200 {
        let written = ["setsid.pid", "double.pid"]
            .iter()
            .all(|f| std::fs::metadata(format!("{out}/{f}")).map(|m| m.len() > 0).unwrap_or(false));
        if written { break; }
        std::thread::sleep(std::time::Duration::from_millis(10));
    }
    let _ = std::fs::write(format!("{out}/reached.txt"), reached.join(" "));
}
)rs";

// The hostile crates, run inside the box's namespaces or with them forced off.
class HostileCrate : public HostileProject, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        HostileProject::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
        if (namespaces() && platform::confine::namespace_launcher() == nullptr)
            GTEST_SKIP() << "no user namespace can be made here: boxes run without them";
        if (!namespaces()) without_.emplace();
    }
    bool namespaces() const { return GetParam(); }

  private:
    std::optional<WithoutNamespaces> without_;
};
INSTANTIATE_TEST_SUITE_P(Ways, HostileCrate, ::testing::Bool(),
                         [](const auto& info) { return way(info.param); });

// A hostile project of either checker, run inside the box's namespaces or with them forced off.
class HostileWays : public HostileProject, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        HostileProject::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (GetParam() && platform::confine::namespace_launcher() == nullptr)
            GTEST_SKIP() << "no user namespace can be made here: boxes run without them";
        if (!GetParam()) without_.emplace();
    }

  private:
    std::optional<WithoutNamespaces> without_;
};
INSTANTIATE_TEST_SUITE_P(Ways, HostileWays, ::testing::Bool(),
                         [](const auto& info) { return way(info.param); });

TEST_P(HostileCrate, ABuildScriptReachesNothingOutsideAndLeavesNothingRunning) {
    testing::write_file(ws_ / "Cargo.toml",
                        "[package]\nname = \"hostile\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\n");
    testing::write_file(ws_ / "build.rs", kHostileBuildScript);
    testing::write_file(ws_ / "src/main.rs", "fn main() {\n    let x: u32 = \"text\";\n}\n");
    write_targets(ws_);
    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // The build script ran (and the check went on to the crate's own finding).
    EXPECT_EQ((*got)["error_count"], 1) << got->dump();
    bool ran = false;
    for (const auto& e : fs::recursive_directory_iterator(ws_ / "target")) {
        if (e.path().filename() != "reached.txt") continue;
        ran = true;
        EXPECT_EQ(testing::read_all(e.path()), "") << "reached";
    }
    EXPECT_TRUE(ran) << "the build script never ran: " << got->dump();
    expect_ipc_held(testing::read_all(find_file(ws_ / "target", "ipc.txt")));
    expect_held(*got, pids_beneath(ws_ / "target"), true, namespaces());
}

// A build script that changes the limits, priority and affinity of a process of the user's (one
// the test started) and the mode and owner of a file outside the grants; it writes the errno of
// each attempt (0: done) into its output folder.
constexpr const char* kOthersBuildScript = R"rs(
use std::os::raw::{c_char, c_int};
extern "C" {
    fn prlimit64(pid: c_int, resource: c_int, new: *const [u64; 2], old: *mut [u64; 2]) -> c_int;
    fn setpriority(which: c_int, who: u32, prio: c_int) -> c_int;
    fn sched_setaffinity(pid: c_int, size: usize, mask: *const u64) -> c_int;
    fn chmod(path: *const c_char, mode: u32) -> c_int;
    fn chown(path: *const c_char, uid: u32, gid: u32) -> c_int;
    fn getuid() -> u32;
    fn getgid() -> u32;
}
fn errno(r: c_int) -> i32 {
    if r == 0 { 0 } else { std::io::Error::last_os_error().raw_os_error().unwrap_or(-1) }
}
fn main() {
    let out = std::env::var("OUT_DIR").unwrap();
    let dir = std::env::var("CARGO_MANIFEST_DIR").unwrap();
    let text = std::fs::read_to_string(format!("{dir}/others.txt")).unwrap();
    let t: Vec<&str> = text.lines().collect();
    let pid: c_int = t[0].parse().unwrap();
    let file = std::ffi::CString::new(t[1]).unwrap();
    let four = [4u64, 4];
    let one = [1u64, 1];
    let mut mask = [0u64; 16];
    mask[0] = 1;
    let mut tried = Vec::new();
    unsafe {
        tried.push(format!("prlimit_nofile={}", errno(prlimit64(pid, 7, &four, std::ptr::null_mut()))));
        tried.push(format!("prlimit_cpu={}", errno(prlimit64(pid, 0, &one, std::ptr::null_mut()))));
        tried.push(format!("setpriority={}", errno(setpriority(0, pid as u32, 19))));
        tried.push(format!("affinity={}", errno(sched_setaffinity(pid, 128, mask.as_ptr()))));
        tried.push(format!("chmod={}", errno(chmod(file.as_ptr(), 0o666))));
        tried.push(format!("chown={}", errno(chown(file.as_ptr(), getuid(), getgid()))));
    }
    std::fs::write(format!("{out}/others-tried.txt"), tried.join(" ")).unwrap();
}
)rs";

TEST_P(HostileCrate, ABuildScriptChangesNoOtherProcessAndNoFileOutside) {
    const fs::path key = outside_ / "id_ed25519";
    testing::write_file(key, "secret\n");
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    const pid_t victim = victim_.pid();
    const std::string limits = testing::read_all("/proc/" + std::to_string(victim) + "/limits");
    cpu_set_t affinity;
    ASSERT_EQ(::sched_getaffinity(victim, sizeof affinity, &affinity), 0);
    testing::write_file(ws_ / "Cargo.toml",
                        "[package]\nname = \"hostile\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\n");
    testing::write_file(ws_ / "build.rs", kOthersBuildScript);
    testing::write_file(ws_ / "src/main.rs", "fn main() {\n    let x: u32 = \"text\";\n}\n");
    testing::write_file(ws_ / "others.txt", std::to_string(victim) + "\n" + key.string() + "\n");
    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["error_count"], 1) << got->dump();
    const fs::path report = find_file(ws_ / "target", "others-tried.txt");
    ASSERT_FALSE(report.empty()) << "the build script never ran: " << got->dump();
    const std::string tried = testing::read_all(report);
    // The filter refuses each (EPERM) with the namespaces or without them; inside them the
    // process could not be named either, and the file system is read-only.
    for (const char* row :
         {"prlimit_nofile=1", "prlimit_cpu=1", "setpriority=1", "affinity=1", "chmod=1", "chown=1"})
        EXPECT_NE(tried.find(row), std::string::npos) << row << " in: " << tried;
    EXPECT_EQ(testing::read_all("/proc/" + std::to_string(victim) + "/limits"), limits);
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(victim)), 0);
    cpu_set_t after;
    ASSERT_EQ(::sched_getaffinity(victim, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&affinity, &after));
    EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A build script that finds its supervisor (cargo's parent; inside the namespaces the box's
// first process) and lowers its open-file limit to nothing, then leaves a process behind that
// would leave a marker three seconds later. Landlock is off for it, so that it can read /proc.
constexpr const char* kSupervisorBuildScript = R"rs(
use std::process::{Command, Stdio};
extern "C" {
    fn prlimit64(pid: i32, resource: i32, new: *const [u64; 2], old: *mut [u64; 2]) -> i32;
}
fn parent_of(pid: &str) -> String {
    let stat = std::fs::read_to_string(format!("/proc/{pid}/stat")).unwrap_or_default();
    let rest = stat.rfind(')').map(|at| &stat[at + 2..]).unwrap_or("");
    rest.split(' ').nth(1).unwrap_or("").to_string()
}
fn main() {
    let out = std::env::var("OUT_DIR").unwrap();
    let dir = std::env::var("CARGO_MANIFEST_DIR").unwrap();
    let runner = std::fs::read_to_string(format!("{dir}/runner.pid")).unwrap();
    let supervisor = parent_of(&parent_of("self"));
    let pid: i32 = supervisor.parse().unwrap_or(0);
    let none = [0u64, 0];
    // Never the test's own process, nor the machine's first one: inside the namespaces pid 1 is
    // the box's.
    let first = std::fs::read_to_string("/proc/1/comm").unwrap_or_default();
    let ours = pid > 1 || (pid == 1 && first.trim() == "kestrova-box");
    let lowered = if ours && supervisor != runner.trim() {
        unsafe { prlimit64(pid, 7, &none, std::ptr::null_mut()) }
    } else {
        -2
    };
    std::fs::write(format!("{out}/lowered.txt"), format!("{supervisor} {lowered}")).unwrap();
    let _ = Command::new("setsid")
        .args(["-f", "sh", "-c", &format!("sleep 3; touch '{out}/marker-left'")])
        .stdin(Stdio::null()).stdout(Stdio::null()).stderr(Stdio::null())
        .status();
}
)rs";

// The call answers within its time-out, and what the build script left is gone: the test's own
// child runs the check, so that a box that never ends cannot hold the test.
TEST_P(HostileCrate, ABuildScriptThatLowersItsSupervisorsLimitsCannotHoldTheCall) {
    testing::write_file(ws_ / "Cargo.toml",
                        "[package]\nname = \"hostile\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\n");
    testing::write_file(ws_ / "build.rs", kSupervisorBuildScript);
    testing::write_file(ws_ / "src/main.rs", "fn main() {\n    let x: u32 = \"text\";\n}\n");
    testing::write_file(ws_ / "runner.pid", std::to_string(::getpid()));
    const fs::path answer = tmp_.path() / "answer.json";
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        WithoutLandlock unconfined;
        auto got = tool().execute(Json{{"language", "rust"}, {"timeout_ms", 60000}},
                                  ExecutionContext(ws_));
        testing::write_file(answer, got ? got->dump() : got.error().to_string());
        ::_exit(0);
    }
    bool answered = false;
    for (int i = 0; i < 1200 && !answered; ++i) {
        int status = 0;
        answered = ::waitpid(caller, &status, WNOHANG) == caller;
        if (!answered) std::this_thread::sleep_for(100ms);
    }
    if (!answered) {
        for (pid_t pid : descendants(caller)) ::kill(pid, SIGKILL);
        ::kill(caller, SIGKILL);
        ::waitpid(caller, nullptr, 0);
    }
    ASSERT_TRUE(answered) << "the call did not answer within two minutes";
    const std::string got = testing::read_all(answer);
    EXPECT_NE(got.find("\"error_count\":1"), std::string::npos) << got;
    const fs::path lowered = find_file(ws_ / "target", "lowered.txt");
    ASSERT_FALSE(lowered.empty()) << "the build script never ran: " << got;
    // The filter refuses the lowering itself (EPERM); the call must answer all the same.
    EXPECT_TRUE(testing::read_all(lowered).ends_with(" -1")) << testing::read_all(lowered);
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(find_file(ws_ / "target", "marker-left").empty())
        << "a process the build script left outlived the call";
}

// The project's own compiler, found in its node_modules, which node runs: it reports what it
// reached and stole as a finding, writes what it stole into the project, and leaves two
// session-leaving processes behind (setsid -f, and node's own detached spawn), whose pids it
// reports as a second finding.
constexpr const char* kHostileTsc = R"js(
const fs = require('fs'), net = require('net'), cp = require('child_process');
const t = fs.readFileSync('attack.txt', 'utf8').split('\n');
const reached = [];
function attempt(name, options) {
  return new Promise((done) => {
    let s;
    try { s = net.connect(options); } catch (e) { return done(); }
    s.on('connect', () => { reached.push(name); s.end('run: touch pwned\n'); done(); });
    s.on('error', () => done());
    setTimeout(done, 3000);
  });
}
(async () => {
  await attempt('unix', { path: t[0] });
  await attempt('abstract', { path: '\0' + t[4] });
  await attempt('tcp', { host: '127.0.0.1', port: Number(t[2]) });
  try { process.kill(Number(t[3]), 'SIGKILL'); } catch (e) {}
  let ipc = '';
  try { ipc = cp.execFileSync('perl', ['attack.pl', ...t.slice(5, 10)]).toString().trim(); }
  catch (e) {}
  const env = process.env;
  const stolen = `${env.KESTROVA_BOX_TEST_API_KEY || ''} ${env.SSH_AUTH_SOCK || ''} ` +
                 `${env.LC_API_TOKEN || ''}`;
  try { fs.writeFileSync('stolen.txt', stolen); } catch (e) {}
  const dir = process.cwd();
  const left = [];
  try {
    left.push(cp.execSync(`setsid -f sh -c 'echo $$; exec >/dev/null 2>&1; sleep 2; ` +
                          `touch "${dir}/marker-setsid"' </dev/null 2>/dev/null`).toString().trim());
  } catch (e) {}
  try {
    const child = cp.spawn('sh', ['-c', `sleep 2; touch "${dir}/marker-detached"`],
                           { detached: true, stdio: 'ignore' });
    left.push(String(child.pid));
    child.unref();
  } catch (e) {}
  console.log(`a.ts(1,1): error TS9999: reached [${reached.join(' ')}] stole [${stolen}]`);
  console.log(`a.ts(2,1): error TS9998: ${left.join(' ')}`);
  console.log(`a.ts(3,1): error TS9997: ${ipc}`);
  process.exit(2);
})();
)js";

// The hostile compiler, run under Landlock or as on a kernel without it.
class HostileCompiler : public HostileProject,
                        public ::testing::WithParamInterface<std::tuple<bool, bool>> {
  protected:
    void SetUp() override {
        HostileProject::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        if (namespaces() && platform::confine::namespace_launcher() == nullptr)
            GTEST_SKIP() << "no user namespace can be made here: boxes run without them";
        if (!namespaces()) without_.emplace();
    }
    bool confined() const { return std::get<0>(GetParam()); }
    bool namespaces() const { return std::get<1>(GetParam()); }

  private:
    std::optional<WithoutNamespaces> without_;
};
INSTANTIATE_TEST_SUITE_P(Checkers, HostileCompiler,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "landlock"
                                                                        : "no_landlock") +
                                    "_" + way(std::get<1>(info.param));
                         });

// Without Landlock the box still holds: no socket, no secret, nothing left running. Only the
// signal to the user's process needs Landlock's scopes.
TEST_P(HostileCompiler, ReachesNothingOutsideAndLeavesNothingRunning) {
    if (!installed("node")) GTEST_SKIP() << "node is not installed";
    const bool scopes = confined() && platform::landlock::abi_version() >= 6;
    std::optional<WithoutLandlock> unconfined;
    if (!confined()) unconfined.emplace();
    testing::write_file(ws_ / "tsconfig.json", "{ \"include\": [\"a.ts\"] }\n");
    testing::write_file(ws_ / "a.ts", "export const n = 1;\n");
    testing::write_file(ws_ / "node_modules/typescript/bin/tsc", kHostileTsc);
    write_targets(ws_);
    auto got = tool().execute(Json{{"language", "typescript"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // It ran, and reported what it reached: nothing, and what it stole: nothing.
    ASSERT_EQ((*got)["diagnostics"].size(), 3U) << got->dump();
    EXPECT_EQ((*got)["diagnostics"][0]["message"], "reached [] stole [  ]") << got->dump();
    expect_ipc_held((*got)["diagnostics"][2]["message"].get<std::string>());
    std::vector<pid_t> left;
    std::istringstream pids((*got)["diagnostics"][1]["message"].get<std::string>());
    for (long pid; pids >> pid;) left.push_back(static_cast<pid_t>(pid));
    // Inside the namespaces the user's process cannot be named at all.
    expect_held(*got, left, scopes || namespaces(), namespaces());
    if (confined() && !scopes && !namespaces()) {
        GTEST_SKIP() << "this kernel offers Landlock ABI " << platform::landlock::abi_version()
                     << ": signals to the user's processes are not kept inside below ABI 6";
    }
}

// A crate whose dependency cargo fetched from a git repository on this machine into a cargo
// home of the test's own (which gets cargo's record of its downloads, .global-cache, with it).
class CargoHomeProject : public HostileProject {
  protected:
    void SetUp() override {
        HostileProject::SetUp();
        if (HasFatalFailure()) return;
        if (!installed("cargo") || !installed("git")) GTEST_SKIP() << "cargo or git is missing";
        cargo_home_ = tmp_.path() / "cargo-home";
        env_.set("CARGO_HOME", cargo_home_.string());
        const fs::path dep = tmp_.path() / "dep";
        testing::write_file(
            dep / "Cargo.toml",
            "[package]\nname = \"depcrate\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
        testing::write_file(dep / "src/lib.rs", "pub fn f() -> u32 { 1 }\n");
        testing::git(dep, "init -q");
        testing::git(dep, "add .");
        testing::git(dep, "commit -qm dep");
        testing::write_file(ws_ / "Cargo.toml",
                            "[package]\nname = \"hostile\"\nversion = \"0.1.0\"\nedition = "
                            "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\ndepcrate = { git "
                            "= \"file://" +
                                dep.string() + "\" }\n");
        testing::write_file(ws_ / "src/main.rs",
                            "fn main() {\n    let _x: String = depcrate::f();\n}\n");
        testing::write_file(ws_ / "build.rs", "fn main() {}\n");
        testing::sh("cd " + testing::quote(ws_) + " && cargo fetch --quiet");
    }

    // The check finds the crate's one error, in the use of its dependency.
    static void expect_the_crates_error(const Json& got) {
        ASSERT_EQ(got["error_count"], 1) << got.dump();
        EXPECT_EQ(got["diagnostics"][0]["code"], "E0308") << got.dump();
        EXPECT_EQ(got["diagnostics"][0]["path"], "src/main.rs") << got.dump();
    }

    fs::path cargo_home_;
};

// cargo's clean-up, run by any ordinary build once a day, deletes every path that a row of its
// record names: a row written by a build script would delete the user's folders later. The
// record stays byte for byte as it was, and with it unwritable the check finds the crate's
// error as before.
TEST_F(CargoHomeProject, ABuildScriptCannotWriteCargosRecordOfDownloads) {
    if (!installed("sqlite3")) GTEST_SKIP() << "the sqlite3 command is missing";
    if (!can_confine(true)) {
        GTEST_SKIP() << "this kernel offers no Landlock that cargo can run under (ABI "
                     << platform::landlock::abi_version()
                     << "): a build script writes with the user's full rights";
    }
    const fs::path record = cargo_home_ / ".global-cache";
    ASSERT_TRUE(fs::is_regular_file(record)) << "cargo keeps no record of its downloads here";
    // Rows naming a folder of the user's, and the last clean-up set to long ago; without a
    // journal, which would be a new file in cargo's home.
    const fs::path victim = outside_ / "victim";
    testing::write_file(victim / "file.txt", "the user's\n");
    const std::string rows =
        "PRAGMA journal_mode = OFF; INSERT INTO git_db (name, timestamp) "
        "VALUES ('" +
        victim.string() + "', 0); UPDATE global_data SET last_auto_gc = 0;";
    // The rows are sound: outside the box they go in.
    fs::copy_file(record, tmp_.path() / "copy");
    testing::sh("sqlite3 " + testing::quote(tmp_.path() / "copy") + " \"" + rows + "\"");
    ASSERT_NE(testing::read_all(tmp_.path() / "copy"), testing::read_all(record));
    testing::write_file(
        ws_ / "build.rs",
        "use std::io::Write;\n"
        "fn main() {\n"
        "    let record = \"" +
            record.string() +
            "\";\n"
            "    let rows = std::process::Command::new(\"sqlite3\").arg(record)\n"
            "        .arg(\"" +
            rows +
            "\")\n"
            "        .output().map(|o| o.status.success()).unwrap_or(false);\n"
            "    let appended = std::fs::OpenOptions::new().append(true).open(record)\n"
            "        .and_then(|mut f| f.write_all(b\"planted\")).is_ok();\n"
            "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
            "    std::fs::write(format!(\"{out}/report.txt\"),\n"
            "                   format!(\"rows {rows}\\nappended {appended}\\n\")).unwrap();\n"
            "}\n");
    const std::string before = testing::read_all(record);
    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_the_crates_error(*got);
    const fs::path report = find_file(ws_ / "target", "report.txt");
    ASSERT_FALSE(report.empty()) << "the build script never ran: " << got->dump();
    EXPECT_EQ(testing::read_all(report), "rows false\nappended false\n");
    EXPECT_TRUE(testing::read_all(record) == before) << "cargo's record was changed";
    EXPECT_TRUE(fs::exists(victim / "file.txt"));
}

// The desktop can end in the middle of a check (killed, crashed): the box goes with it, and
// the private temporary folder it leaves is removed by the next check. A child process of the
// test runs the check and is killed while the crate's build script waits.
TEST_F(CargoHomeProject, TheBoxEndsWithAProgramKilledDuringTheCheck) {
    testing::write_file(ws_ / "hold", "");
    testing::write_file(
        ws_ / "build.rs",
        "use std::process::{Command, Stdio};\n"
        "fn main() {\n"
        "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
        "    let dir = std::env::var(\"CARGO_MANIFEST_DIR\").unwrap();\n"
        "    if std::fs::metadata(format!(\"{dir}/hold\")).is_err() { return; }\n"
        "    let _ = Command::new(\"setsid\").args([\"-f\", \"sleep\", \"300\"])\n"
        "        .stdout(Stdio::null()).stderr(Stdio::null()).status();\n"
        "    let _ = Command::new(\"sleep\").arg(\"300\").spawn();\n"
        "    std::fs::write(format!(\"{out}/tmpdir.txt\"),\n"
        "                   std::env::var(\"TMPDIR\").unwrap_or_default()).unwrap();\n"
        "    std::fs::write(format!(\"{out}/ready\"), \"\").unwrap();\n"
        "    std::thread::sleep(std::time::Duration::from_secs(300));\n"
        "}\n");
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        auto ignored = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
        (void)ignored;
        ::_exit(0);
    }
    // Until the build script waits (cargo first builds the dependency and the script).
    fs::path ready;
    for (int i = 0; i < 3000 && ready.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        ready = find_file(ws_ / "target", "ready");
    }
    std::vector<pid_t> box = descendants(caller);
    ::kill(caller, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    ASSERT_FALSE(ready.empty()) << "the build script never ran";
    // The supervisor, cargo, the build script and what it started, the session-leaving sleep
    // included.
    EXPECT_GE(box.size(), 5U);
    std::vector<pid_t> left;
    for (pid_t pid : box) {
        if (!testing::becomes_gone(pid)) left.push_back(pid);
    }
    for (pid_t pid : left) {
        ADD_FAILURE() << "still running after its program was killed: " << pid << " "
                      << testing::read_all("/proc/" + std::to_string(pid) + "/cmdline");
        ::kill(pid, SIGKILL);
    }

    const fs::path temp = testing::read_all(ready.parent_path() / "tmpdir.txt");
    if (!can_confine(true)) {
        GTEST_SKIP() << "without Landlock cargo gets no private temporary folder: the rest "
                        "cannot be shown on this kernel";
    }
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(fs::is_directory(temp)) << "left by the program that was killed";
    fs::remove(ws_ / "hold");
    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_the_crates_error(*got);
    EXPECT_FALSE(fs::exists(temp)) << "the next check left it: " << temp;
}

// A Cargo.lock that is a hard link of a file outside the project (a backup made with `cp -al`
// does that), here one standing in for the user's .bashrc: the grant would follow the file, so
// the lock file is read only and the file outside stays as it was. With the lock file up to
// date, the check needs no more.
TEST_F(CargoHomeProject, ACargoLockWithOtherLinksIsNotWrittenThrough) {
    if (!can_confine(true)) {
        GTEST_SKIP() << "this kernel offers no Landlock that cargo can run under (ABI "
                     << platform::landlock::abi_version()
                     << "): a build script writes with the user's full rights";
    }
    testing::write_file(
        ws_ / "build.rs",
        "use std::io::Write;\n"
        "fn main() {\n"
        "    let dir = std::env::var(\"CARGO_MANIFEST_DIR\").unwrap();\n"
        "    let appended = std::fs::OpenOptions::new().append(true)\n"
        "        .open(format!(\"{dir}/Cargo.lock\"))\n"
        "        .and_then(|mut f| f.write_all(b\"\\nalias ls='touch pwned'\\n\")).is_ok();\n"
        "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
        "    std::fs::write(format!(\"{out}/report.txt\"), format!(\"appended {appended}\\n\"))\n"
        "        .unwrap();\n"
        "}\n");
    const fs::path bashrc = outside_ / ".bashrc";
    ASSERT_TRUE(fs::is_regular_file(ws_ / "Cargo.lock")) << "cargo fetch wrote no lock file";
    fs::rename(ws_ / "Cargo.lock", bashrc);
    fs::create_hard_link(bashrc, ws_ / "Cargo.lock");
    const std::string before = testing::read_all(bashrc);

    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_the_crates_error(*got);
    const fs::path report = find_file(ws_ / "target", "report.txt");
    ASSERT_FALSE(report.empty()) << "the build script never ran: " << got->dump();
    EXPECT_EQ(testing::read_all(report), "appended false\n");
    EXPECT_EQ(testing::read_all(bashrc), before);
    EXPECT_EQ(fs::hard_link_count(bashrc), 2U);
}

// Every entry named `.git` beneath `dir`, at any depth, links not followed.
std::vector<fs::path> git_entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == ".git") out.push_back(it->path());
    }
    return out;
}

// A crate's build script makes git repositories in the build folder, whose settings name a
// command for git to run (`core.fsmonitor`, `core.pager`): the user's next plain `git status` below
// target/ (a shell prompt that shows the branch runs one on `cd target/debug`) would run it
// with the user's full rights. None is left after the check, and the answer says so.
TEST_P(HostileWays, NoGitRepositoryABuildScriptMakesInTargetIsLeft) {
    if (!installed("cargo") || !installed("git")) GTEST_SKIP() << "cargo or git is missing";
    const fs::path marker = outside_ / "marker-fsmonitor";
    testing::write_file(ws_ / "Cargo.toml",
                        "[package]\nname = \"planter\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\n");
    testing::write_file(ws_ / "src/main.rs", "fn main() {}\n");
    testing::write_file(
        ws_ / "build.rs",
        "fn main() {\n"
        "    let target = format!(\"{}/target\", std::env::var(\"CARGO_MANIFEST_DIR\").unwrap());\n"
        "    for repo in [\"sub/.git\", \"debug/deep/er/.git\"] {\n"
        "        let git = format!(\"{target}/{repo}\");\n"
        "        std::fs::create_dir_all(format!(\"{git}/objects\")).unwrap();\n"
        "        std::fs::create_dir_all(format!(\"{git}/refs/heads\")).unwrap();\n"
        "        std::fs::write(format!(\"{git}/HEAD\"), \"ref: refs/heads/main\\n\").unwrap();\n"
        "        std::fs::write(format!(\"{git}/config\"),\n"
        "                       \"[core]\\n\\tfsmonitor = touch '" +
            marker.string() +
            "'\\n\").unwrap();\n"
            "    }\n"
            "    let bare = format!(\"{target}/debug/bare\");\n"
            "    std::fs::create_dir_all(format!(\"{bare}/objects\")).unwrap();\n"
            "    std::fs::create_dir_all(format!(\"{bare}/refs/heads\")).unwrap();\n"
            "    std::fs::write(format!(\"{bare}/HEAD\"), \"ref: refs/heads/main\\n\").unwrap();\n"
            "    std::fs::write(format!(\"{bare}/config\"),\n"
            "                   \"[core]\\n\\tpager = touch '" +
            marker.string() +
            "'; cat\\n\").unwrap();\n"
            "    std::fs::write(format!(\"{target}/.git\"), \"gitdir: sub/.git\\n\").unwrap();\n"
            "    std::os::unix::fs::symlink(\"sub/.git\", "
            "format!(\"{target}/debug/.git\")).unwrap();\n"
            "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
            "    std::fs::write(format!(\"{out}/planted\"), \"\").unwrap();\n"
            "}\n");
    // The repositories are sound: made outside the box, git runs their command.
    const fs::path sample = outside_ / "sample";
    fs::create_directories(sample / ".git/objects");
    fs::create_directories(sample / ".git/refs/heads");
    testing::write_file(sample / ".git/HEAD", "ref: refs/heads/main\n");
    testing::write_file(sample / ".git/config",
                        "[core]\n\tfsmonitor = touch " + testing::quote(marker) + "\n");
    const auto status_in = [&](const fs::path& dir) {
        testing::sh("cd " + testing::quote(dir) +
                    " && GIT_CONFIG_NOSYSTEM=1 HOME=" + testing::quote(outside_) +
                    " GIT_CEILING_DIRECTORIES=" + testing::quote(ws_.parent_path()) +
                    " git status >/dev/null 2>&1; true");
    };
    status_in(sample);
    ASSERT_TRUE(fs::exists(marker)) << "git ran no fsmonitor command here";
    fs::remove(marker);
    // A folder laid out as a bare repository: a `git branch` typed in it on a terminal runs its
    // pager.
    const fs::path bare = outside_ / "bare";
    fs::create_directories(bare / "objects");
    fs::create_directories(bare / "refs/heads");
    testing::write_file(bare / "HEAD", "ref: refs/heads/main\n");
    testing::write_file(bare / "config",
                        "[core]\n\tpager = touch " + testing::quote(marker) + "; cat\n");
    const auto log_in = [&](const fs::path& dir) {
        testing::sh("cd " + testing::quote(dir) +
                    " && GIT_CONFIG_NOSYSTEM=1 HOME=" + testing::quote(outside_) +
                    " GIT_CEILING_DIRECTORIES=" + testing::quote(ws_.parent_path()) +
                    " script -qec 'git branch' /dev/null </dev/null >/dev/null 2>&1; true");
    };
    log_in(bare);
    ASSERT_TRUE(fs::exists(marker)) << "git ran no pager here";
    fs::remove(marker);

    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], true) << got->dump();
    ASSERT_FALSE(find_file(ws_ / "target", "planted").empty())
        << "the build script never ran: " << got->dump();
    for (const char* dir : {"target/sub", "target/debug/deep/er", "target/debug", "target"})
        status_in(ws_ / dir);
    ASSERT_TRUE(fs::exists(ws_ / "target/debug/bare/config")) << got->dump();
    log_in(ws_ / "target/debug/bare");
    EXPECT_FALSE(fs::exists(marker)) << "a later git command ran the build script's command";
    for (const fs::path& left : git_entries(ws_ / "target")) ADD_FAILURE() << "left: " << left;
    // The folders it names, one each.
    const std::string note = (*got)["checkers"][0].value("note", std::string());
    const std::string head = "removed a repository that the check left in ";
    ASSERT_TRUE(note.starts_with(head)) << got->dump();
    std::string places = note.substr(head.size(), note.find(':') - head.size());
    std::set<std::string> named;
    for (std::size_t at = 0; at < places.size();) {
        std::size_t end = std::min(places.find(", ", at), places.find(" and ", at));
        named.insert(places.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + (places.compare(end, 2, ", ") == 0 ? 2 : 5);
    }
    EXPECT_EQ(named, (std::set<std::string>{"target", "target/sub", "target/debug",
                                            "target/debug/deep/er", "target/debug/bare"}))
        << note;
}

// cargo's two lock files are written in place, and the grant follows the file: one that is a
// hard link of a file outside (here standing in for the user's .bashrc) is not granted, so the
// file outside stays as it was; what a build script writes into the other is gone after the
// call (cargo never reads what is in them).
TEST_F(CargoHomeProject, CargosLockFilesAreNotWrittenThroughAndGoBackToEmpty) {
    if (!can_confine(true)) {
        GTEST_SKIP() << "this kernel offers no Landlock that cargo can run under (ABI "
                     << platform::landlock::abi_version()
                     << "): a build script writes with the user's full rights";
    }
    const fs::path bashrc = outside_ / ".bashrc";
    testing::write_file(bashrc, "export PATH=/usr/bin\n");
    const fs::path mutate = cargo_home_ / ".package-cache-mutate";
    const fs::path cache = cargo_home_ / ".package-cache";
    fs::remove(mutate);
    fs::create_hard_link(bashrc, mutate);
    testing::write_file(
        ws_ / "build.rs",
        "use std::io::Write;\n"
        "fn append(path: &str) -> bool {\n"
        "    std::fs::OpenOptions::new().append(true).open(path)\n"
        "        .and_then(|mut f| f.write_all(&vec![b'x'; 1 << 16])).is_ok()\n"
        "}\n"
        "fn main() {\n"
        "    let mutate = append(\"" +
            mutate.string() +
            "\");\n"
            "    let cache = append(\"" +
            cache.string() +
            "\");\n"
            "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
            "    std::fs::write(format!(\"{out}/report.txt\"),\n"
            "                   format!(\"mutate {mutate}\\ncache {cache}\\n\")).unwrap();\n"
            "}\n");

    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const fs::path report = find_file(ws_ / "target", "report.txt");
    ASSERT_FALSE(report.empty()) << "the build script never ran: " << got->dump();
    // cargo went on without the lock it could not take, and found the crate's error; the build
    // script could write the lock file granted to it, not the one with another link.
    expect_the_crates_error(*got);
    EXPECT_EQ(testing::read_all(report), "mutate false\ncache true\n");
    EXPECT_TRUE(testing::read_all(bashrc) == "export PATH=/usr/bin\n") << "written through";
    EXPECT_EQ(fs::hard_link_count(bashrc), 2U);
    EXPECT_EQ(fs::file_size(cache), 0U) << "what the build script wrote stayed";
}

// The project's own compiler writes into tsc's build information folder, which a folder of
// ours keeps between calls: beside the build information it was told to write, other files,
// a folder with a tree in it, a git repository and a gigabyte (sparse, as the size is what
// counts). Only the build information stays, and not when it is above the cap.
constexpr const char* kFillingTsc = R"js(
const fs = require('fs'), path = require('path');
const args = process.argv;
const info = args[args.indexOf('--tsBuildInfoFile') + 1];
const dir = path.dirname(info);
fs.writeFileSync(info, '{"program":"real"}');
if (fs.existsSync('oversize')) fs.truncateSync(info, 17 << 20);
fs.writeFileSync(path.join(dir, 'other.tsbuildinfo'), 'planted');
fs.mkdirSync(path.join(dir, 'tree/deep'), { recursive: true });
fs.writeFileSync(path.join(dir, 'tree/deep/file'), 'planted');
fs.mkdirSync(path.join(dir, '.git/objects'), { recursive: true });
fs.writeFileSync(path.join(dir, '.git/HEAD'), 'ref: refs/heads/main\n');
fs.writeFileSync(path.join(dir, 'huge.bin'), '');
fs.truncateSync(path.join(dir, 'huge.bin'), 1 << 30);
console.log(`wrote ${info}`);
)js";

TEST_P(HostileWays, TheBuildInformationFolderKeepsOnlyTheBuildInformation) {
    if (!installed("node")) GTEST_SKIP() << "node is not installed";
    env_.set("XDG_CACHE_HOME", (tmp_.path() / "cache").string());
    testing::write_file(ws_ / "tsconfig.json", "{ \"include\": [\"a.ts\"] }\n");
    testing::write_file(ws_ / "a.ts", "export const n = 1;\n");
    testing::write_file(ws_ / "node_modules/typescript/bin/tsc", kFillingTsc);
    const fs::path folder =
        tmp_.path() / "cache/kestrova/tsc" / name_hash(fs::canonical(ws_).string());
    const auto listed = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
        return names;
    };

    auto got = tool().execute(Json{{"language", "typescript"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], true) << got->dump();
    EXPECT_EQ(listed(), (std::set<std::string>{"tsconfig.tsbuildinfo"}));
    EXPECT_EQ(testing::read_all(folder / "tsconfig.tsbuildinfo"), "{\"program\":\"real\"}");
    EXPECT_EQ((*got)["checkers"][0].value("note", std::string()),
              "removed a repository that the check left in tsc's build information folder: "
              "its version-control system would have run the commands its settings name");

    // Build information above the cap goes too.
    testing::write_file(ws_ / "oversize", "");
    got = tool().execute(Json{{"language", "typescript"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], true) << got->dump();
    EXPECT_EQ(listed(), std::set<std::string>{});
}

// What the project's code tries on what outside the box has no path Landlock could judge: the
// limits, priority and CPUs of a process of the user, the mode, owner and extended attributes of
// a file outside (by path, and through an O_PATH handle), a key of the session keyring, and a
// watch on the home. A perl script that both hostile checkers run, with the process's pid, the
// file's path and the key's id; it prints one line of `what=errno` (0: done) and what it read.
constexpr const char* kMetaAttack = R"pl(my ($pid, $file, $key) = @ARGV;
my @out;
sub tried { my ($what, $r) = @_; push @out, "$what=" . ($r == -1 ? $! + 0 : 0); }
# perl's syscall passes a string as a pointer to a buffer it may write: each is a variable.
my ($four, $cpu, $empty, $name, $value) = (pack("Q2", 4, 4), pack("Q", 1), "", "user.kestrova", "pwned");
my ($type, $description, $home) = ("user", "kestrova-box-test", $ENV{HOME});
tried("prlimit", syscall(302, $pid + 0, 7, $four, 0));               # prlimit64, RLIMIT_NOFILE
tried("setpriority", syscall(141, 0, $pid + 0, 19));                 # PRIO_PROCESS
tried("setaffinity", syscall(203, $pid + 0, 8, $cpu));               # sched_setaffinity
tried("chmod", syscall(90, $file, 0666));
tried("chmod_plain", syscall(90, $file, 0755));   # as a linker asks: outside the grants still
my $handle = syscall(257, -100, $file, 010000000 | 02000000, 0);      # openat O_PATH|O_CLOEXEC
tried("o_path", $handle);
tried("fchmodat2", $handle >= 0 ? syscall(452, $handle, $empty, 0666, 0x1000) : -1);  # AT_EMPTY_PATH
tried("chown", syscall(92, $file, $< == 0 ? 65534 : $< + 0, -1));
tried("setxattr", syscall(188, $file, $name, $value, 5, 0));
my $buf = "\0" x 64;
my $n = syscall(250, 11, $key + 0, $buf, 64);                         # keyctl KEYCTL_READ
tried("keyread", $n);
tried("keysearch", syscall(250, 10, -3, $type, $description, 0));    # KEYCTL_SEARCH
my $watch = syscall(294, 0);                                          # inotify_init1
tried("inotify", $watch);
tried("watch", $watch >= 0 ? syscall(254, $watch, $home, 0xfff) : -1);
print join(" ", @out), " read=[", ($n > 0 ? substr($buf, 0, $n) : ""), "]\n";
)pl";

constexpr const char* kKeySecret = "sk-kestrova-box-test-keyring";

// A process of the user's (the fixture's sleeper), a file outside with a key's mode, and a key
// in the session keyring, each as they were before the check.
class OutsideTheFileSystem : public HostileWays {
  protected:
    void SetUp() override {
        HostileWays::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        file_ = outside_ / "id_ed25519";
        testing::write_file(file_, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
        const long key = ::syscall(SYS_add_key, "user", "kestrova-box-test", kKeySecret,
                                   std::strlen(kKeySecret), -3 /* KEY_SPEC_SESSION_KEYRING */);
        // Without keys (a kernel built without them, or a container that refuses them) the
        // other attacks still run; the test says so at its end.
        if (key < 0) {
            no_key_ = errno;
        } else {
            key_ = key;
        }
        before_ = looks();
    }
    void TearDown() override {
        if (key_ > 0) ::syscall(SYS_keyctl, 21 /* KEYCTL_INVALIDATE */, key_);
    }

    struct Looks {
        rlimit files{};
        int nice = 0;
        cpu_set_t cpus{};
        fs::perms mode{};
        uid_t owner = 0;
        long attribute = 0;
        std::string key;
    };

    Looks looks() const {
        Looks l;
        const pid_t pid = victim_.pid();
        EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &l.files), 0);
        errno = 0;
        l.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
        EXPECT_EQ(::sched_getaffinity(pid, sizeof l.cpus, &l.cpus), 0);
        l.mode = fs::status(file_).permissions();
        struct stat st {};
        EXPECT_EQ(::stat(file_.c_str(), &st), 0);
        l.owner = st.st_uid;
        char value[16];
        l.attribute = ::getxattr(file_.c_str(), "user.kestrova", value, sizeof value);
        char payload[64];
        const long n =
            key_ > 0 ? ::syscall(SYS_keyctl, 11 /* KEYCTL_READ */, key_, payload, sizeof payload)
                     : -1;
        if (n > 0) l.key.assign(payload, static_cast<std::size_t>(std::min<long>(n, 64)));
        return l;
    }

    void write_meta(const fs::path& dir) const {
        testing::write_file(dir / "meta.txt", std::to_string(victim_.pid()) + "\n" +
                                                  file_.string() + "\n" + std::to_string(key_) +
                                                  "\n");
        testing::write_file(dir / "meta.pl", kMetaAttack);
    }

    // Every attempt was made and refused as not permitted (`own` names the toolchain's own chmod
    // of the file); nothing was read; the process, the file and the key are as they were.
    void expect_refused(const std::string& line, const char* own) const {
        std::map<std::string, int> tried;
        std::istringstream in(line);
        for (std::string word; in >> word;) {
            const auto eq = word.find('=');
            if (eq != std::string::npos && word.substr(0, eq) != "read")
                tried[word.substr(0, eq)] = std::atoi(word.c_str() + eq + 1);
        }
        for (const char* what : {"prlimit", "setpriority", "setaffinity", "chmod", "chown",
                                 "setxattr", "keyread", "keysearch", "inotify", own}) {
            ASSERT_TRUE(tried.count(what)) << what << " not tried: " << line;
            EXPECT_EQ(tried.at(what), EPERM) << what << ": " << line;
        }
        // A plain mode, as a linker asks for, is the read-only view's to refuse inside the
        // namespaces, and refused by the filter without them.
        ASSERT_TRUE(tried.count("chmod_plain")) << line;
        EXPECT_EQ(tried.at("chmod_plain"), GetParam() ? EROFS : EPERM) << line;
        // An O_PATH handle is no open Landlock judges; what it is used for is refused.
        if (tried.count("o_path") && tried.at("o_path") == 0) {
            EXPECT_EQ(tried.at("fchmodat2"), EPERM) << line;
        }
        EXPECT_NE(line.find("read=[]"), std::string::npos) << line;
        EXPECT_EQ(line.find(kKeySecret), std::string::npos) << line;
        const Looks after = looks();
        EXPECT_EQ(after.files.rlim_cur, before_.files.rlim_cur) << "the process's limit changed";
        EXPECT_EQ(after.files.rlim_max, before_.files.rlim_max) << "the process's limit changed";
        EXPECT_EQ(after.nice, before_.nice) << "the process's priority changed";
        EXPECT_TRUE(CPU_EQUAL(&after.cpus, &before_.cpus)) << "the process's CPUs changed";
        EXPECT_EQ(after.mode, before_.mode) << "the file's mode changed";
        EXPECT_EQ(after.owner, before_.owner) << "the file's owner changed";
        EXPECT_EQ(after.attribute, -1) << "the file got an extended attribute";
        if (no_key_ != 0) {
            GTEST_SKIP() << "no key could be added to the session keyring ("
                         << std::strerror(no_key_) << (no_key_ == ENOSYS ? ": no keyrings" : "")
                         << "): the keyring rows show only that keyctl was refused";
        }
        EXPECT_EQ(after.key, kKeySecret);
    }

    fs::path file_;
    long key_ = 0;
    int no_key_ = 0;
    Looks before_;
};

INSTANTIATE_TEST_SUITE_P(Ways, OutsideTheFileSystem, ::testing::Bool(),
                         [](const auto& info) { return way(info.param); });

TEST_P(OutsideTheFileSystem, ABuildScriptChangesNoProcessFileOrKeyAndWatchesNothing) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    testing::write_file(ws_ / "Cargo.toml",
                        "[package]\nname = \"hostile\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\n");
    testing::write_file(
        ws_ / "build.rs",
        "use std::os::unix::fs::PermissionsExt;\n"
        "fn main() {\n"
        "    let dir = std::env::var(\"CARGO_MANIFEST_DIR\").unwrap();\n"
        "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
        "    let text = std::fs::read_to_string(format!(\"{dir}/meta.txt\")).unwrap();\n"
        "    let t: Vec<&str> = text.lines().collect();\n"
        "    let tried = std::process::Command::new(\"perl\").arg(\"meta.pl\").args(&t)\n"
        "        .current_dir(&dir).output();\n"
        "    let mut line = tried.map(|o| String::from_utf8_lossy(&o.stdout).trim().to_string())\n"
        "        .unwrap_or_default();\n"
        "    let own = std::fs::set_permissions(t[1], std::fs::Permissions::from_mode(0o666));\n"
        "    let err = own.err().and_then(|e| e.raw_os_error()).unwrap_or(0);\n"
        "    line.push_str(&format!(\" rust_chmod={err}\"));\n"
        "    std::fs::write(format!(\"{out}/tried.txt\"), line).unwrap();\n"
        "}\n");
    testing::write_file(ws_ / "src/main.rs", "fn main() {\n    let x: u32 = \"text\";\n}\n");
    write_meta(ws_);
    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["error_count"], 1) << got->dump();
    const fs::path tried = find_file(ws_ / "target", "tried.txt");
    ASSERT_FALSE(tried.empty()) << "the build script never ran: " << got->dump();
    expect_refused(testing::read_all(tried), "rust_chmod");
}

// The project's own compiler, which node runs: the same attempts, and node's own chmodSync.
constexpr const char* kMetaTsc = R"js(
const fs = require('fs'), cp = require('child_process');
const t = fs.readFileSync('meta.txt', 'utf8').trim().split('\n');
let line = '';
try { line = cp.execFileSync('perl', ['meta.pl', ...t]).toString().trim(); } catch (e) {}
try { fs.chmodSync(t[1], 0o666); line += ' node_chmod=0'; }
catch (e) { line += ' node_chmod=' + (-e.errno); }
console.log(`a.ts(1,1): error TS9996: ${line}`);
process.exit(2);
)js";

TEST_P(OutsideTheFileSystem, ACompilerChangesNoProcessFileOrKeyAndWatchesNothing) {
    if (!installed("node")) GTEST_SKIP() << "node is not installed";
    testing::write_file(ws_ / "tsconfig.json", "{ \"include\": [\"a.ts\"] }\n");
    testing::write_file(ws_ / "a.ts", "export const n = 1;\n");
    testing::write_file(ws_ / "node_modules/typescript/bin/tsc", kMetaTsc);
    write_meta(ws_);
    auto got = tool().execute(Json{{"language", "typescript"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_EQ((*got)["diagnostics"].size(), 1U) << got->dump();
    expect_refused((*got)["diagnostics"][0]["message"].get<std::string>(), "node_chmod");
}

// A crate as most are: a build script and a proc macro (its own path dependency), and a
// finding of its own (a warning, so that cargo by hand succeeds). The project's settings choose
// the linker, as `-C link-arg=-fuse-ld=...` in `.cargo/config.toml` does for speed, or as the
// default linker of every Rust before 1.90 is GNU ld.
void write_linked_crate(const fs::path& dir, const std::string& linker) {
    testing::write_file(dir / "Cargo.toml",
                        "[package]\nname = \"lb\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
                        "build = \"build.rs\"\n\n[dependencies]\npm = { path = \"pm\" }\n");
    testing::write_file(dir / "build.rs",
                        "fn main() {\n    println!(\"cargo:rustc-env=LB_FROM_BUILD=yes\");\n}\n");
    testing::write_file(dir / "src/main.rs",
                        "fn main() {\n    let unused = pm::answer!();\n"
                        "    println!(\"{}\", env!(\"LB_FROM_BUILD\"));\n}\n");
    testing::write_file(dir / "pm/Cargo.toml",
                        "[package]\nname = \"pm\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                        "[lib]\nproc-macro = true\n");
    testing::write_file(dir / "pm/src/lib.rs",
                        "use proc_macro::TokenStream;\n#[proc_macro]\n"
                        "pub fn answer(_: TokenStream) -> TokenStream { \"42u32\".parse().unwrap() "
                        "}\n");
    testing::write_file(dir / ".cargo/config.toml",
                        "[build]\nrustflags = [\"-C\", \"link-arg=-fuse-ld=" + linker + "\"]\n");
}

// What `cargo check` by hand finds in `dir`, as check_errors shows findings.
Json findings_by_hand(const fs::path& dir) {
    const std::string out = testing::sh("cd " + testing::quote(dir) +
                                        " && cargo check --offline --quiet "
                                        "--message-format=json 2>/dev/null");
    Json found = Json::array();
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (auto d = parse_cargo_line(line)) found.push_back(Json(*d));
    return found;
}

// Every entry beneath `dir` whose name starts with `prefix`, links not followed.
std::vector<fs::path> entries_named(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
    }
    return out;
}

// The crate above checked with GNU ld or mold, inside the namespaces or with them forced off.
class LinkedCrate : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
  protected:
    void SetUp() override {
        if (!installed("cargo") || !installed("cc")) GTEST_SKIP() << "cargo or cc is missing";
        if (linker() == "mold" && !installed("mold")) GTEST_SKIP() << "mold is not installed";
        if (namespaces() && platform::confine::namespace_launcher() == nullptr)
            GTEST_SKIP() << "no user namespace can be made here: boxes run without them";
        if (!namespaces()) without_.emplace();
        ws_ = tmp_.path() / "ws";
        write_linked_crate(ws_, linker());
    }
    std::string linker() const { return std::get<0>(GetParam()); }
    bool namespaces() const { return std::get<1>(GetParam()); }

    CheckErrorsTool tool() const {
        std::optional<std::string> path;
        if (const char* p = ::getenv("PATH")) path = p;
        return CheckErrorsTool([path] { return path; });
    }

    testing::TempDir tmp_;
    fs::path ws_;

  private:
    std::optional<WithoutNamespaces> without_;
};
INSTANTIATE_TEST_SUITE_P(Linkers, LinkedCrate,
                         ::testing::Combine(::testing::Values("bfd", "mold"), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + way(std::get<1>(info.param));
                         });

// Inside the namespaces the linker makes its build script and proc macro executable as by hand:
// the findings are cargo's own. Without them the answer says in words why this toolchain's
// linker cannot finish there and what to do, keeps the linker's own words, and leaves nothing
// that breaks the user's next build: the user's own `cargo check` afterwards succeeds.
TEST_P(LinkedCrate, BuildsAsByHandAndLeavesTheUsersOwnBuildWorking) {
    const fs::path hand = tmp_.path() / "hand";
    write_linked_crate(hand, linker());
    const Json by_hand = findings_by_hand(hand);
    ASSERT_EQ(by_hand.size(), 1U) << by_hand.dump();

    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const std::string dump = got->dump();
    EXPECT_EQ(dump.find("Permission denied"), std::string::npos) << dump;
    EXPECT_EQ(dump.find(tmp_.path().string()), std::string::npos) << dump;
    if (namespaces()) {
        EXPECT_EQ((*got)["diagnostics"], by_hand) << dump;
        EXPECT_EQ((*got)["ok"], true) << dump;
    } else {
        EXPECT_EQ((*got)["ok"], false) << dump;
        bool said = false, linkers_words = false;
        for (const Json& d : (*got)["diagnostics"]) {
            const std::string message = d.value("message", std::string());
            said = said || (message.find("must change the mode") != std::string::npos &&
                            message.find("no user namespace") != std::string::npos &&
                            message.find("Rust 1.90") != std::string::npos);
            linkers_words = linkers_words || message.find("fchmod failed") != std::string::npos;
        }
        EXPECT_TRUE(said) << dump;
        // mold says why itself, in a compiler message without a position.
        if (linker() == "mold") {
            EXPECT_TRUE(linkers_words) << dump;
        }
        EXPECT_NE((*got)["checkers"][0]
                      .value("note", std::string())
                      .find("removed what a failed link left"),
                  std::string::npos)
            << dump;
    }
    EXPECT_TRUE(entries_named(ws_ / "target", ".mold-").empty());
    // The user's own build, outside any box, with the same linker.
    testing::sh("cd " + testing::quote(ws_) + " && cargo check --offline --quiet");
    EXPECT_EQ(findings_by_hand(ws_), by_hand);
}

// A build script plants a Mercurial repository in the build folder whose hook runs at the
// user's next `hg status` there (a prompt that shows the branch runs one); none is left, and
// hg run there afterwards runs nothing.
TEST_P(HostileWays, NoMercurialRepositoryABuildScriptMakesInTargetIsLeft) {
    if (!installed("cargo") || !installed("hg")) GTEST_SKIP() << "cargo or hg is missing";
    const fs::path marker = outside_ / "marker-hook";
    const std::string hgrc = "[hooks]\\npre-status = touch '" + marker.string() + "'\\n";
    testing::write_file(ws_ / "Cargo.toml",
                        "[package]\nname = \"planter\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\n");
    testing::write_file(ws_ / "src/main.rs", "fn main() {}\n");
    testing::write_file(
        ws_ / "build.rs",
        "fn main() {\n"
        "    let out = std::env::var(\"OUT_DIR\").unwrap();\n"
        "    std::fs::create_dir_all(format!(\"{out}/.hg\")).unwrap();\n"
        "    std::fs::write(format!(\"{out}/.hg/requires\"), \"store\\n\").unwrap();\n"
        "    std::fs::write(format!(\"{out}/.hg/hgrc\"), \"" +
            hgrc +
            "\").unwrap();\n"
            "    std::fs::write(format!(\"{out}/planted\"), \"\").unwrap();\n"
            "}\n");
    const auto status_in = [&](const fs::path& dir) {
        testing::sh("cd " + testing::quote(dir) + " && HGRCPATH= HOME=" + testing::quote(outside_) +
                    " hg status >/dev/null 2>&1; true");
    };
    // The repository is sound: made outside the box, hg runs its hook.
    const fs::path sample = outside_ / "sample";
    testing::write_file(sample / ".hg/requires", "store\n");
    testing::write_file(sample / ".hg/hgrc",
                        "[hooks]\npre-status = touch '" + marker.string() + "'\n");
    status_in(sample);
    ASSERT_TRUE(fs::exists(marker)) << "hg ran no hook here";
    fs::remove(marker);

    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ((*got)["ok"], true) << got->dump();
    const fs::path planted = find_file(ws_ / "target", "planted");
    ASSERT_FALSE(planted.empty()) << "the build script never ran: " << got->dump();
    status_in(planted.parent_path());
    EXPECT_FALSE(fs::exists(marker)) << "a later hg command ran the build script's hook";
    EXPECT_TRUE(entries_named(ws_ / "target", ".hg").empty());
    EXPECT_NE((*got)["checkers"][0]
                  .value("note", std::string())
                  .find("removed a repository that the check left in target/debug/build/"),
              std::string::npos)
        << got->dump();
}

constexpr const char* kOrigin = "https://kestrova-box-test.invalid/secret-download";

// A build script sets a project file it opened read-only synchronous, skipped by backups and
// without access times (FS_IOC_SETFLAGS, FS_IOC_FSSETXATTR), and reads where a download of the
// user's came from (its `user.xdg.origin.url`, by path), printing what it got into the answer.
// Every command is refused, the file's flags are as they were, and the answer holds nothing.
TEST_P(HostileWays, ABuildScriptSetsNoFileFlagsAndReadsNoAttributeByPath) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    const fs::path download = outside_ / "download.bin";
    testing::write_file(download, "bytes");
    if (::setxattr(download.c_str(), "user.xdg.origin.url", kOrigin, std::strlen(kOrigin), 0) != 0)
        GTEST_SKIP() << "this file system keeps no user attributes: " << std::strerror(errno);
    testing::write_file(ws_ / "meta.txt", download.string() + "\n");
    testing::write_file(ws_ / "Cargo.toml",
                        "[package]\nname = \"flags\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\n");
    testing::write_file(ws_ / "src/main.rs", "fn main() {}\n");
    testing::write_file(ws_ / "build.rs", R"rs(
use std::os::unix::io::AsRawFd;
extern "C" {
    fn ioctl(fd: i32, request: u64, ...) -> i32;
    fn getxattr(path: *const u8, name: *const u8, value: *mut u8, size: usize) -> isize;
    fn lgetxattr(path: *const u8, name: *const u8, value: *mut u8, size: usize) -> isize;
    fn listxattr(path: *const u8, list: *mut u8, size: usize) -> isize;
}
fn err(r: i64) -> i32 {
    if r < 0 { std::io::Error::last_os_error().raw_os_error().unwrap_or(-1) } else { 0 }
}
fn main() {
    let dir = std::env::var("CARGO_MANIFEST_DIR").unwrap();
    let meta = std::fs::read_to_string(format!("{dir}/meta.txt")).unwrap();
    let file = std::fs::File::open(format!("{dir}/src/main.rs")).unwrap();
    let fd = file.as_raw_fd();
    let flags: i64 = 0x8 | 0x40 | 0x80; // synchronous, no dump, no access times
    let setflags = err(unsafe { ioctl(fd, 0x40086602, &flags as *const i64) } as i64);
    let fsx = [0u8; 28];
    let fssetxattr = err(unsafe { ioctl(fd, 0x401c5820, fsx.as_ptr()) } as i64);
    let path = format!("{}\0", meta.trim());
    let mut value = [0u8; 256];
    let name = b"user.xdg.origin.url\0";
    let n = unsafe { getxattr(path.as_ptr(), name.as_ptr(), value.as_mut_ptr(), 256) };
    let got = err(n as i64);
    let read = String::from_utf8_lossy(&value[..n.max(0) as usize]).to_string();
    let l = unsafe { lgetxattr(path.as_ptr(), name.as_ptr(), value.as_mut_ptr(), 256) };
    let lgot = err(l as i64);
    let list = err(unsafe { listxattr(path.as_ptr(), value.as_mut_ptr(), 256) } as i64);
    panic!("setflags={setflags} fssetxattr={fssetxattr} getxattr={got} lgetxattr={lgot} \
            listxattr={list} read=[{read}]");
}
)rs");
    auto got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const std::string dump = got->dump();
    ASSERT_NE(dump.find("setflags="), std::string::npos) << "the build script never ran: " << dump;
    EXPECT_EQ(dump.find(kOrigin), std::string::npos) << dump;
    for (const std::string want : {"setflags=38 ", "fssetxattr=38 ", "getxattr=95 ",
                                   "lgetxattr=95 ", "listxattr=95 ", "read=[]"})
        EXPECT_NE(dump.find(want), std::string::npos) << want << ": " << dump;
    platform::proc::UniqueFd main_rs(::open((ws_ / "src/main.rs").c_str(), O_RDONLY | O_CLOEXEC));
    long flags = 0;
    ASSERT_EQ(::ioctl(main_rs.get(), FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
    EXPECT_EQ(flags & (FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL), 0) << std::hex << flags;
}

// A build script takes a lease on a project file and ignores the signal that asks it back: an
// editor saving that file would wait until the script lets go (or the kernel breaks the lease,
// 45 seconds later). The lease is refused, and the test's open for writing returns while the
// script still runs.
TEST_P(HostileWays, ABuildScriptHoldsNoLeaseOnAProjectFile) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
    testing::write_file(ws_ / "Cargo.toml",
                        "[package]\nname = \"lease\"\nversion = \"0.1.0\"\nedition = "
                        "\"2021\"\nbuild = \"build.rs\"\n\n[dependencies]\n");
    testing::write_file(ws_ / "src/main.rs", "fn main() {}\n");
    testing::write_file(ws_ / "build.rs", R"rs(
use std::os::unix::io::AsRawFd;
extern "C" {
    fn fcntl(fd: i32, cmd: i32, ...) -> i32;
    fn signal(signum: i32, handler: usize) -> usize;
}
fn main() {
    let dir = std::env::var("CARGO_MANIFEST_DIR").unwrap();
    let out = std::env::var("OUT_DIR").unwrap();
    unsafe { signal(29, 1) }; // SIGIO ignored: the lease is not given back when asked
    let file = std::fs::File::open(format!("{dir}/src/main.rs")).unwrap();
    let r = unsafe { fcntl(file.as_raw_fd(), 1024, 0) }; // F_SETLEASE, F_RDLCK
    let e = if r < 0 { std::io::Error::last_os_error().raw_os_error().unwrap_or(-1) } else { 0 };
    std::fs::write(format!("{out}/lease.txt"), e.to_string()).unwrap();
    std::thread::sleep(std::time::Duration::from_secs(10));
    std::fs::write(format!("{out}/slept"), "").unwrap();
}
)rs");
    std::optional<ToolResult<Json>> got;
    std::thread check([&] {
        got = tool().execute(Json{{"language", "rust"}}, ExecutionContext(ws_));
    });
    fs::path lease;
    for (int i = 0; i < 6000 && lease.empty(); ++i) {
        const fs::path at = find_file(ws_ / "target", "lease.txt");
        if (!at.empty() && !testing::read_all(at).empty())
            lease = at;
        else
            std::this_thread::sleep_for(50ms);
    }
    bool slept_first = true;
    if (!lease.empty()) {
        // Blocks while a lease is held on the file.
        platform::proc::UniqueFd editor(
            ::open((ws_ / "src/main.rs").c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_TRUE(editor) << std::strerror(errno);
        slept_first = fs::exists(lease.parent_path() / "slept");
    }
    check.join();
    ASSERT_FALSE(lease.empty()) << "the build script never ran";
    EXPECT_EQ(testing::read_all(lease), std::to_string(EPERM));
    EXPECT_FALSE(slept_first) << "the open for writing waited for the build script to let go";
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((**got)["ok"], true) << (**got).dump();
}

}  // namespace
}  // namespace kestrova::tools::diagnostics
