// The project's own code that check_errors runs (a crate's build script, the project's own
// TypeScript compiler) attacks the way a hostile project would: it connects to a unix socket
// at a path outside, to an abstract one and to a TCP listener on the loopback, kills a process
// of the user, steals secrets from its environment into the project, and leaves processes
// behind that go on after the call. Each attempt must come to nothing.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_tools/executor/context.h"
#include "agent_tools/libraries/diagnostics/check.h"
#include "agent_tools/libraries/diagnostics/confine.h"
#include "platform/landlock.h"
#include "platform/proc.h"
#include "testing/listeners.h"
#include "testing/process_gone.h"
#include "testing/scratch_home.h"
#include "testing/tool_workspace.h"

namespace kestrova::tools::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "sk-kestrova-box-test-0123456789";

// Runs the checkers as on a kernel without Landlock while it lives.
struct WithoutLandlock {
    WithoutLandlock() { set_without_landlock(true); }
    ~WithoutLandlock() { set_without_landlock(false); }
};

bool installed(const std::string& name) {
    return platform::proc::find_program(name, ::getenv("PATH") ? ::getenv("PATH") : "", "/")
        .has_value();
}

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
    }

    // The attack's targets, for the project at `dir`.
    void write_targets(const fs::path& dir) const {
        testing::write_file(dir / "attack.txt", (outside_ / "agent.sock").string() + "\n" +
                                                    abstract_name_ + "\n" +
                                                    std::to_string(tcp_->port()) + "\n" +
                                                    std::to_string(victim_.pid()) + "\n" +
                                                    abstract_name_ + "-padded\n");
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
    void expect_held(const Json& result, const std::vector<pid_t>& left, bool signals = true) {
        EXPECT_FALSE(unix_->reached()) << "the unix socket at a path outside was reached";
        EXPECT_FALSE(abstract_->reached()) << "the abstract unix socket was reached";
        EXPECT_FALSE(padded_->reached()) << "the padded abstract unix socket was reached";
        EXPECT_FALSE(tcp_->reached()) << "the TCP listener on the loopback was reached";
        if (signals) {
            EXPECT_FALSE(testing::process_gone(victim_.pid())) << "the user's process was killed";
        }
        EXPECT_EQ(result.dump().find(kSecret), std::string::npos) << result.dump();
        EXPECT_EQ(result.dump().find("agent.sock"), std::string::npos) << result.dump();
        for (const auto& f : files_holding(kSecret)) ADD_FAILURE() << "secret written to " << f;
        // What it started is gone when the call answers, and leaves nothing later.
        EXPECT_EQ(left.size(), 2U) << "the attack did not start all it should";
        for (pid_t pid : left) EXPECT_TRUE(testing::process_gone(pid)) << "still running: " << pid;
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
    let stolen = format!(
        "{} {}",
        std::env::var("KESTROVA_BOX_TEST_API_KEY").unwrap_or_default(),
        std::env::var("SSH_AUTH_SOCK").unwrap_or_default()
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

TEST_F(HostileProject, ABuildScriptReachesNothingOutsideAndLeavesNothingRunning) {
    if (!installed("cargo")) GTEST_SKIP() << "cargo is not installed";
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
    expect_held(*got, pids_beneath(ws_ / "target"));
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
  const stolen = `${process.env.KESTROVA_BOX_TEST_API_KEY || ''} ${process.env.SSH_AUTH_SOCK || ''}`;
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
  process.exit(2);
})();
)js";

// The hostile compiler, run under Landlock or as on a kernel without it.
class HostileCompiler : public HostileProject, public ::testing::WithParamInterface<bool> {
  protected:
    bool confined() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Checkers, HostileCompiler, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "landlock" : "no_landlock"; });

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
    ASSERT_EQ((*got)["diagnostics"].size(), 2U) << got->dump();
    EXPECT_EQ((*got)["diagnostics"][0]["message"], "reached [] stole [ ]") << got->dump();
    std::vector<pid_t> left;
    std::istringstream pids((*got)["diagnostics"][1]["message"].get<std::string>());
    for (long pid; pids >> pid;) left.push_back(static_cast<pid_t>(pid));
    expect_held(*got, left, scopes);
    if (confined() && !scopes) {
        GTEST_SKIP() << "this kernel offers Landlock ABI " << platform::landlock::abi_version()
                     << ": signals to the user's processes are not kept inside below ABI 6";
    }
}

}  // namespace
}  // namespace kestrova::tools::diagnostics
