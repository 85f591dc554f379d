/*
 * Starts real child processes confined by Landlock and judges what the kernel let them do from
 * exit codes, output, files left on disk and the parent's listeners. system_rules grants enough of
 * the system to start a shell; a test adds its own grants and starts children with the rule set's
 * descriptor, for shell scripts through run_confined. The rule set lives in the parent and has to
 * stay open until the child has started, since the command is given only that descriptor.
 */
#include "platform/landlock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "testing/listeners.h"
#include "testing/process_gone.h"
#include "testing/scratch_dir.h"

namespace kestrova::platform::landlock {
namespace {

namespace fs = std::filesystem;

// A kernel without Landlock cannot show any of this: say so plainly instead of passing.
#define REQUIRE_LANDLOCK()                                                                   \
    if (abi_version() == 0)                                                                  \
    GTEST_SKIP() << "this kernel offers no Landlock: the confinement of children cannot be " \
                    "tested here"

// code is empty when the child did not start or could not be waited for; if it did not start, err
// holds the spawn error instead of the child's stderr.
struct Ran {
    std::optional<int> code;
    std::string out;
    std::string err;
};

// Runs `sh -c script` confined to `rules`, in both ways a child can be started.
Ran run_confined(const Ruleset& rules, const std::string& script, bool die_with_parent) {
    proc::Command c("/bin/sh");
    c.args({"-c", script}).landlock(rules.fd()).die_with_parent(die_with_parent);
    c.set_stdout(proc::Stdio::pipe()).set_stderr(proc::Stdio::pipe());
    auto child = proc::spawn(c);
    if (!child) return {std::nullopt, {}, child.error().describe(c)};
    Ran r;
    char buf[4096];
    for (auto* pipe : {&child->stdout_pipe(), &child->stderr_pipe()}) {
        std::string& into = pipe == &child->stdout_pipe() ? r.out : r.err;
        for (ssize_t n; (n = ::read(pipe->get(), buf, sizeof buf)) > 0;)
            into.append(buf, static_cast<std::size_t>(n));
    }
    // Waited for only once both pipes are drained: a child with more output than a pipe holds
    // blocks in its write, and would never exit if the wait came first.
    auto st = child->wait();
    if (st) r.code = st->code;
    return r;
}

// Read and execute here let a confined shell load itself, its libraries and the tools it calls;
// nothing is writable. ENOENT is accepted because not every system has each folder, such as
// /lib64.
Ruleset system_rules() {
    auto rules = Ruleset::create();
    EXPECT_TRUE(rules) << rules.error();
    for (const char* dir : {"/usr", "/bin", "/lib", "/lib64", "/etc"}) {
        auto ok = rules->allow_path(dir, Read | Execute);
        EXPECT_TRUE(ok || ok.error() == ENOENT) << dir << ": " << ok.error();
    }
    return std::move(*rules);
}

// The parameter goes to die_with_parent, so the test body runs once for each way of starting a
// child.
class Confined : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Landlock, Confined, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fork" : "default"; });

TEST_P(Confined, ReadsWritesAndRunsOnlyWhereTheRulesSay) {
    REQUIRE_LANDLOCK();
    testing::ScratchDir scratch("kestrova-landlock");
    const fs::path inside = scratch / "inside", outside = scratch / "outside";
    testing::write_file(inside / "mine.txt", "inside text\n");
    testing::write_file(outside / "secret.txt", "outside text\n");
    // A copy of a working program: the folder is granted Read and Write but not Execute, so the
    // refusal below comes from the missing right and not from a broken file.
    fs::copy_file("/bin/true", inside / "own-true");

    Ruleset rules = system_rules();
    proc::UniqueFd in_fd(::open(inside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rules.allow(in_fd.get(), Read | Write));
    const std::string in = inside.string(), out = outside.string();

    // Allowed: reading and writing beneath the granted folder, running system programs.
    Ran ok =
        run_confined(rules,
                     "cat '" + in + "/mine.txt' && echo new > '" + in + "/made.txt' && mkdir '" +
                         in + "/sub' && mv '" + in + "/made.txt' '" + in + "/sub/moved.txt'",
                     GetParam());
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(ok.out, "inside text\n");
    // This move crosses folders. From ABI 2 on, allow adds kRefer for a writable folder, which
    // permits the rename; under ABI 1 the kernel refuses it with EXDEV and mv copies and deletes
    // instead.
    EXPECT_EQ(testing::read_file(inside / "sub" / "moved.txt"), "new\n");

    // Refused: every way out, whatever the path text.
    struct Row {
        const char* what;
        std::string script;
    } rows[] = {
        {"read outside", "cat '" + out + "/secret.txt'"},
        {"read through ..", "cat '" + in + "/../outside/secret.txt'"},
        {"write outside", "echo x > '" + out + "/planted.txt'"},
        {"remove outside", "rm -f '" + out + "/secret.txt'"},
        {"list outside", "ls '" + out + "'"},
        {"run a program with no execute right", "'" + in + "/own-true'"},
    };
    for (const Row& row : rows) {
        Ran r = run_confined(rules, row.script, GetParam());
        EXPECT_NE(r.code, 0) << row.what;
        EXPECT_EQ(r.out.find("outside text"), std::string::npos) << row.what;
    }
    EXPECT_FALSE(fs::exists(outside / "planted.txt"));
    EXPECT_EQ(testing::read_file(outside / "secret.txt"), "outside text\n");
}

// Needs no Landlock to hold: a kernel with it rejects a folder handle as a rule set, one without
// it rejects the call, and either failure has to stop the child before its exec.
TEST(Landlock, AChildThatCannotBeConfinedNeverRuns) {
    // Not a rule set at all: the child must refuse to go on rather than run unconfined.
    testing::ScratchDir scratch("kestrova-landlock");
    proc::UniqueFd not_rules(::open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    proc::Command c("/bin/sh");
    c.args({"-c", "echo ran > '" + (scratch / "ran").string() + "'"}).landlock(not_rules.get());
    auto child = proc::spawn(c);
    EXPECT_FALSE(child);
    // Should a child have started after all, it is waited for, so that the check below cannot run
    // before the shell has made its file.
    if (child) (void)child->wait();
    EXPECT_FALSE(fs::exists(scratch / "ran"));
}

TEST(Landlock, TcpSignalsAndAbstractSocketsStayInsideTheChildsDomain) {
    REQUIRE_LANDLOCK();
    const int abi = abi_version();
    const auto tcp = testing::Listener::tcp();
    const std::string name = "kestrova-landlock-" + std::to_string(::getpid());
    const auto abstract = testing::Listener::abstract(name);
    ASSERT_TRUE(tcp.listening() && abstract.listening());
    // Started unconfined by the parent, so it lies outside the probe's domain; 30 seconds keep it
    // alive as a target while the rows run.
    proc::Command sleeper("sleep");
    sleeper.arg("30");
    auto victim = proc::spawn(sleeper);
    ASSERT_TRUE(victim);

    // Landlock alone here, without the socket filter, so each of its refusals shows.
    Ruleset rules = system_rules();
    ASSERT_TRUE(rules.allow_path(KESTROVA_CONFINE_PROBE, Read | Execute));
    struct Row {
        std::vector<std::string> args;
        int abi;    // from which ABI version the kernel refuses it
        int error;  // with which errno
        const testing::Listener* listener;
    } const rows[] = {
        {{"tcp", std::to_string(tcp.port())}, 4, EACCES, &tcp},
        {{"abstract", name}, 6, EPERM, &abstract},
        {{"kill", std::to_string(victim->pid())}, 6, EPERM, nullptr},
    };
    std::vector<std::string> not_here;
    for (const Row& row : rows) {
        // On ABI 4, for example, the tcp row runs while abstract and kill are only noted, since
        // their scopes come with ABI 6.
        if (abi < row.abi) {
            not_here.push_back(row.args[0]);
            continue;
        }
        proc::Command c(KESTROVA_CONFINE_PROBE);
        c.args(row.args).landlock(rules.fd()).set_stdout(proc::Stdio::pipe());
        auto child = proc::spawn(c);
        ASSERT_TRUE(child) << child.error().describe(c);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        (void)child->wait();
        // The probe prints a word and then an errno value. err starts at -1, so a probe that
        // printed nothing fails the comparison.
        std::istringstream in(out);
        std::string what;
        int err = -1;
        in >> what >> err;
        EXPECT_EQ(err, row.error) << row.args[0] << ": " << out;
        if (row.listener) {
            EXPECT_FALSE(row.listener->reached()) << row.args[0];
        }
    }
    EXPECT_FALSE(testing::process_gone(victim->pid())) << "the unrelated process was killed";
    // Skipping comes last so that the rows this kernel does support have already been checked.
    if (!not_here.empty()) {
        std::string list;
        for (const auto& w : not_here) list += " " + w;
        GTEST_SKIP() << "this kernel offers Landlock ABI " << abi
                     << ", which does not keep these inside (TCP needs 4, signals and abstract "
                        "sockets 6):"
                     << list;
    }
}

}  // namespace
}  // namespace kestrova::platform::landlock
