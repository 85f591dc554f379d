/*
 * Starts real child processes with `spawn` and checks what can be seen of them from outside:
 * captured output, exit status, the stage and errno of a failed start, and entries under /proc.
 * The `SpawnModes` tests run once with `die_with_parent` off and once with it on; the plain tests
 * cover the rest. A test that captures a child's whole output reads it to the end before it waits.
 * The tests of group kills have a shell start a background `sleep` and print its pid, so that the
 * fate of the grandchild can be followed after the shell is gone.
 */
#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/process_gone.h"
#include "testing/scratch_dir.h"

namespace kestrova::platform::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// End of file comes only when every copy of the write end is closed, so this blocks for as long as
// the child or anything it started still holds the stream. A read error other than an interruption
// also ends the loop, and what was read so far is returned.
std::string read_to_end(UniqueFd& fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The count includes the descriptor the directory iterator opens for itself. That cancels out
// because a count is only compared with another one taken the same way.
int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Both ways of starting a child must behave alike.
class SpawnModes : public ::testing::TestWithParam<bool> {
  protected:
    Command make(std::string program) {
        Command c(std::move(program));
        c.die_with_parent(GetParam());
        return c;
    }
};

INSTANTIATE_TEST_SUITE_P(Proc, SpawnModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fork" : "posix_spawn"; });

TEST_P(SpawnModes, CapturesBothStreamsAndTheExitCode) {
    auto c = make("sh");
    c.args({"-c", "echo out; echo err >&2; exit 3"});
    c.set_stdout(Stdio::pipe()).set_stderr(Stdio::pipe());
    auto child = spawn(c);
    ASSERT_TRUE(child) << child.error().describe(c);
    // Reading one stream to its end before the other works here because each holds a few bytes. A
    // child that filled the stderr pipe while stdout was still open would block, and so would this
    // read.
    EXPECT_EQ(read_to_end(child->stdout_pipe()), "out\n");
    EXPECT_EQ(read_to_end(child->stderr_pipe()), "err\n");
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 3);
    EXPECT_EQ(st->signal, 0);
}

TEST_P(SpawnModes, ChildGetsExactlyTheBuiltEnvironment) {
    ::setenv("PROC_TEST_INHERITED", "yes", 1);
    ::setenv("PROC_TEST_REMOVED", "yes", 1);
    auto c = make("sh");
    // `${NAME-unset}` prints "unset" only for a variable that does not exist, so a removed
    // variable is told apart from one left empty.
    c.args({"-c", "echo ${PROC_TEST_INHERITED-unset} ${PROC_TEST_REMOVED-unset} ${PROC_TEST_SET}"});
    c.env_remove("PROC_TEST_REMOVED").env("PROC_TEST_SET", "a b").set_stdout(Stdio::pipe());
    auto child = spawn(c);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_to_end(child->stdout_pipe()), "yes unset a b\n");
    ASSERT_TRUE(child->wait());

    // A cleared environment holds only what the command sets; with no PATH the program is
    // still found in the C library's default folders.
    auto bare = make("env");
    bare.env_clear().env("ONLY", "1").set_stdout(Stdio::pipe());
    auto c2 = spawn(bare);
    ASSERT_TRUE(c2);
    // The whole output is compared, so a single variable added on the way to the child would fail
    // the test.
    EXPECT_EQ(read_to_end(c2->stdout_pipe()), "ONLY=1\n");
    ASSERT_TRUE(c2->wait());
    ::unsetenv("PROC_TEST_INHERITED");
    ::unsetenv("PROC_TEST_REMOVED");
}

TEST(Command, LaterSettingOfANameReplacesTheEarlier) {
    Command c("x");
    // A goes from "1" to "2" to removed, and B from removed to "3". That leaves two entries rather
    // than five, with A still first because replacing a setting keeps the place of the first
    // touch.
    c.env("A", "1").env_remove("B").env("A", "2").env("B", "3").env_remove("A");
    EXPECT_EQ(c.env_setting("A").state, EnvSetting::State::Removed);
    EXPECT_EQ(c.env_setting("B").state, EnvSetting::State::Set);
    EXPECT_EQ(c.env_setting("B").value, "3");
    EXPECT_EQ(c.env_setting("C").state, EnvSetting::State::Inherited);
    ASSERT_EQ(c.env_settings().size(), 2u);
    EXPECT_EQ(c.env_settings()[0].first, "A");
}

TEST_P(SpawnModes, StartFailuresCarryTheStageAndTheErrno) {
    testing::ScratchDir dir;
    fs::path bin = dir.path() / "bin";
    fs::create_directories(bin / "a-folder");
    std::ofstream(bin / "not-exec") << "#!/bin/sh\necho hi\n";
    fs::permissions(bin / "not-exec", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(bin / "bad-interp") << "#!/nonexistent/interpreter\n";
    fs::permissions(bin / "bad-interp", fs::perms::owner_all);

    struct Case {
        std::string program;
        std::optional<fs::path> cwd;
        SpawnError::Stage stage;
        int error;
        bool not_found;
    };
    // The folder `bin` comes first on the PATH, so the second and third names are met there and
    // refused. The last two rows use a program that exists, which leaves the working directory as
    // the only cause. A missing directory gives the same ENOENT as a missing program, yet
    // `not_found` must be false for it: the stage counts as well as the errno.
    const Case cases[] = {
        {"no-such-program-anywhere", {}, SpawnError::Stage::Exec, ENOENT, true},
        {"not-exec", {}, SpawnError::Stage::Exec, EACCES, false},
        {"a-folder", {}, SpawnError::Stage::Exec, EACCES, false},
        {(bin / "not-exec").string(), {}, SpawnError::Stage::Exec, EACCES, false},
        {"true", dir.path() / "missing", SpawnError::Stage::Cwd, ENOENT, false},
        {"true", bin / "not-exec", SpawnError::Stage::Cwd, ENOTDIR, false},
    };
    // Each command below asks for a stdout pipe, so a failed start that left an end of it open
    // would show in the count at the end of the test.
    int fds_before = open_fd_count();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.program);
        auto c = make(k.program);
        c.env("PATH", bin.string() + ":/usr/bin:/bin").set_stdout(Stdio::pipe());
        if (k.cwd) c.cwd(*k.cwd);
        auto child = spawn(c);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().stage, k.stage);
        EXPECT_EQ(child.error().error, k.error);
        EXPECT_EQ(child.error().not_found(), k.not_found);
        EXPECT_NE(child.error().describe(c).find("(os error"), std::string::npos);
    }
    // A script whose interpreter is missing is found but cannot be executed.
    auto c = make("bad-interp");
    c.env("PATH", bin.string());
    auto child = spawn(c);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().stage, SpawnError::Stage::Exec);
    // The kernel answers ENOENT for a missing interpreter too, so the errno equals that of the
    // first case although the script itself exists.
    EXPECT_EQ(child.error().error, ENOENT);
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_P(SpawnModes, NoDescriptorOfOursReachesTheChild) {
    // Opened without close-on-exec on purpose, as a careless library might.
    int leaky = ::open("/dev/null", O_RDONLY);
    // A descriptor below 3 would take the place of a standard stream, and the listing could then
    // not show whether it had leaked.
    ASSERT_GE(leaky, 3);
    int fds_before = open_fd_count();
    auto c = make("sh");
    // The shell replaces `$$` with its own pid, so the listing is that of the very process `spawn`
    // started.
    c.args({"-c", "ls /proc/$$/fd"}).set_stdout(Stdio::pipe()).set_stderr(Stdio::pipe());
    auto child = spawn(c);
    ASSERT_TRUE(child);
    std::string out = read_to_end(child->stdout_pipe());
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(out, "0\n1\n2\n");
    // The `Child` still owns the parent's ends of both pipes. Once they are closed the count must
    // be back where it was, so no other descriptor may outlive the reaped child.
    child->stdout_pipe().reset();
    child->stderr_pipe().reset();
    EXPECT_EQ(open_fd_count(), fds_before);
    ::close(leaky);
}

TEST_P(SpawnModes, StdinIsAtEndOfFileOrGiven) {
    auto c = make("cat");
    // Stdin is left at its default, the null device, so `cat` ends at once with nothing to print.
    c.set_stdout(Stdio::pipe());
    auto closed = spawn(c);
    ASSERT_TRUE(closed);
    EXPECT_EQ(read_to_end(closed->stdout_pipe()), "");
    EXPECT_EQ(closed->wait()->code, 0);

    // `spawn` takes the command by const reference, so the same one can be changed and started
    // again.
    c.set_stdin(Stdio::pipe());
    auto given = spawn(c);
    ASSERT_TRUE(given);
    ASSERT_EQ(::write(given->stdin_pipe().get(), "hello", 5), 5);
    // `cat` sees end of file only when this write end is closed. Without the reset it would wait
    // for more input, and the read below would never return.
    given->stdin_pipe().reset();
    EXPECT_EQ(read_to_end(given->stdout_pipe()), "hello");
    EXPECT_EQ(given->wait()->code, 0);
}

TEST_P(SpawnModes, RunsInTheGivenDirectory) {
    testing::ScratchDir dir;
    auto c = make("pwd");
    c.cwd(dir.path()).set_stdout(Stdio::pipe());
    auto child = spawn(c);
    ASSERT_TRUE(child);
    // The scratch folder may lie behind a symbolic link, so the expected path is resolved before
    // it is compared.
    EXPECT_EQ(read_to_end(child->stdout_pipe()), fs::canonical(dir.path()).string() + "\n");
    ASSERT_TRUE(child->wait());
}

// A folder renamed away after it was opened, and a link to another folder put under its old
// name: the child runs in the folder that was opened, not in what the name now leads to.
TEST_P(SpawnModes, RunsInTheFolderOfTheHandleWhateverItsNameNowLeadsTo) {
    testing::ScratchDir dir;
    const fs::path opened = dir.path() / "opened";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(opened);
    fs::create_directories(elsewhere);
    UniqueFd handle(::open(opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(handle);
    fs::rename(opened, dir.path() / "moved");
    fs::create_directory_symlink(elsewhere, opened);

    auto c = make("sh");
    // `-P` asks for the real path instead of a name the shell may have remembered, and the file
    // made by `touch` shows independently where the shell really was.
    c.args({"-c", "pwd -P; touch made"}).set_stdout(Stdio::pipe());
    // The path is set as well and by now leads to `elsewhere`, so the test fails if it wins over
    // the handle.
    c.cwd(opened).cwd_handle(handle.get());
    auto child = spawn(c);
    ASSERT_TRUE(child);
    EXPECT_EQ(read_to_end(child->stdout_pipe()),
              fs::canonical(dir.path() / "moved").string() + "\n");
    EXPECT_EQ(child->wait()->code, 0);
    EXPECT_TRUE(fs::exists(dir.path() / "moved" / "made"));
    EXPECT_FALSE(fs::exists(elsewhere / "made"));
}

// The child leads a session of its own (so it has no controlling terminal to stop on) and the
// group of that session: the group kill still reaches what it starts.
TEST_P(SpawnModes, ChildLeadsASessionOfItsOwn) {
    auto c = make("sh");
    // The final `wait` keeps the shell alive beside its background job, so both are there to be
    // inspected and killed.
    c.args({"-c", "sleep 600 & echo $!; wait"}).set_stdout(Stdio::pipe());
    auto child = spawn(c);
    ASSERT_TRUE(child);
    EXPECT_EQ(::getsid(child->pid()), child->pid());
    EXPECT_NE(::getsid(0), child->pid());
    // Only the first line is read, byte by byte. The `sleep` has inherited the write end, so
    // reading to end of file would block for as long as it runs.
    std::string line;
    char ch;
    while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    pid_t grandchild = std::stoi(line);
    EXPECT_EQ(::getsid(grandchild), child->pid());
    // The signal has to go out before the wait, since nothing is sent once the child is reaped.
    EXPECT_EQ(child->signal_group(SIGKILL), 0);
    ASSERT_TRUE(child->wait());
    // The grandchild is no child of this process, so `waitpid` cannot report its end.
    EXPECT_TRUE(testing::becomes_gone(grandchild));
}

TEST_P(SpawnModes, GroupKillEndsTheGrandchildrenToo) {
    auto c = make("sh");
    c.args({"-c", "sleep 600 & echo $!; wait"}).set_stdout(Stdio::pipe());
    auto child = spawn(c);
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // Read the grandchild's pid: the first line.
    std::string line;
    char ch;
    while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
    pid_t grandchild = std::stoi(line);
    EXPECT_EQ(::getpgid(grandchild), child->pid());
    EXPECT_EQ(child->signal_group(SIGKILL), 0);
    auto st = child->wait();
    ASSERT_TRUE(st);
    // A child ended by a signal has no exit value, so `code` stays empty and only `signal` is
    // filled.
    EXPECT_FALSE(st->code);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_TRUE(testing::becomes_gone(grandchild));
    EXPECT_EQ(child->signal_group(SIGKILL), ESRCH);  // reaped: nothing more is sent
}

TEST_P(SpawnModes, DroppingAnUnreapedChildKillsItsGroup) {
    // Both pids are kept outside the block because the `Child` is destroyed at its end, and that
    // destruction is what is tested.
    pid_t pid, grandchild;
    {
        auto c = make("sh");
        c.args({"-c", "sleep 600 & echo $!; wait"}).set_stdout(Stdio::pipe());
        auto child = spawn(c);
        ASSERT_TRUE(child);
        pid = child->pid();
        std::string line;
        char ch;
        while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line += ch;
        grandchild = std::stoi(line);
    }
    // Reaped by us: no zombie of ours is left.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // For a child still running `waitpid` would have returned 0, and for a zombie its pid. ECHILD
    // means it has already been reaped.
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(testing::becomes_gone(grandchild));
}

TEST_P(SpawnModes, SignalHandlingIsResetForTheChild) {
    // The program ignores SIGTERM and blocks SIGUSR1 on this thread; the child must not.
    struct sigaction ign {
    }, old_term{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ign, &old_term);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    auto c = make("sleep");
    c.arg("600");
    // An ignored signal and a blocked one both stay so across an exec unless they are reset. Two
    // children are needed, as each signal ends the one it is sent to.
    auto term = spawn(c);
    auto usr1 = spawn(c);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    // The asserts come after the mask and the disposition are restored: a failed assert returns at
    // once and would leave them changed for the tests that follow.
    ASSERT_TRUE(term);
    ASSERT_TRUE(usr1);
    EXPECT_EQ(term->signal(SIGTERM), 0);
    EXPECT_EQ(term->wait()->signal, SIGTERM);
    EXPECT_EQ(usr1->signal(SIGUSR1), 0);
    EXPECT_EQ(usr1->wait()->signal, SIGUSR1);
}

TEST(Proc, TryWaitSeesTheEndWithoutReaping) {
    Command c("true");
    auto child = spawn(c);
    ASSERT_TRUE(child);
    auto st = child->wait_for(10s);
    // The outer value says that waiting itself did not fail, the inner one that the child ended
    // within the time.
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st);
    EXPECT_EQ((*st)->code, 0);
    // Still ours to reap: the pid cannot have been handed to another process.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid())));
    // The first `wait` reaps the child; the second can only repeat the stored status. The /proc
    // entry, which a zombie keeps, is gone afterwards.
    EXPECT_EQ(child->wait()->code, 0);
    EXPECT_EQ(child->wait()->code, 0);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child->pid())));
}

TEST(Proc, WaitForGivesUpAtItsTimeout) {
    Command c("sleep");
    c.arg("600");
    auto child = spawn(c);
    ASSERT_TRUE(child);
    auto st = child->wait_for(30ms);
    ASSERT_TRUE(st);
    // Running out of time is no error: the result holds a value, and that value is an empty
    // optional.
    EXPECT_FALSE(*st);
    child->kill_and_reap();
    // The status was recorded when the child was reaped, so it can still be asked for here.
    EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(Proc, DiesWithTheThreadThatSpawnedIt) {
    std::optional<Child> child;
    std::thread spawner([&] {
        Command c("sleep");
        c.arg("600").die_with_parent(true);
        auto r = spawn(c);
        // The child is moved out of the thread, because a `Child` destroyed inside it would kill
        // the process by itself and hide whether the thread's end did.
        if (r) child = std::move(*r);
    });
    spawner.join();
    ASSERT_TRUE(child);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
}

TEST(Proc, FindProgramFollowsExecLookup) {
    testing::ScratchDir dir;
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    std::ofstream(dir.path() / "a" / "tool") << "x";
    fs::permissions(dir.path() / "a" / "tool", fs::perms::owner_read);
    std::ofstream(dir.path() / "b" / "tool") << "x";
    fs::permissions(dir.path() / "b" / "tool", fs::perms::owner_all);
    std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();

    // The first executable match wins; a non-executable one earlier is passed over.
    EXPECT_EQ(find_program("tool", a + ":" + b, "/").value(), b + "/tool");
    // When the only match cannot be executed, its EACCES is reported instead of ENOENT.
    EXPECT_EQ(find_program("tool", a, "/").error(), EACCES);
    // The entry is itself a file, so the path tried is `a/tool/tool`. A match is impossible there,
    // and the result is plain ENOENT.
    EXPECT_EQ(find_program("tool", "/nonexistent:" + a + "/tool", "/").error(), ENOENT);
    EXPECT_EQ(find_program("tool", "/nonexistent", "/").error(), ENOENT);
    // Empty and relative entries are relative to the child's directory.
    EXPECT_EQ(find_program("tool", "::", dir.path() / "b").value(),
              (dir.path() / "b" / "tool").string());
    EXPECT_EQ(find_program("tool", "b", dir.path()).value(), (dir.path() / "b" / "tool").string());
    // A name with a slash comes back unchanged even though no such file exists: it is neither
    // searched for nor checked.
    EXPECT_EQ(find_program("./x/y", "", "/").value(), "./x/y");
    EXPECT_EQ(find_program("", "/usr/bin", "/").error(), ENOENT);
}

}  // namespace
}  // namespace kestrova::platform::proc
