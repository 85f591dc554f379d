/*
 * Starts a child process, drains its two output pipes on two threads, watches it against a
 * deadline and turns the outcome into a CommandOutput or a ToolError. run_inner builds the
 * command, spawns it and hands each pipe to a read_stream thread, which appends to a shared
 * Capture under its mutex and counts itself finished at the end. The calling thread meanwhile
 * polls the child, kills its tree at the deadline, then gives the readers a bounded time and stops
 * them through an eventfd if they overrun. Both threads are joined before the captured bytes are
 * decoded.
 */
#include "agent_tools/libraries/shell/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent_tools/libraries/shell/appimage_env.h"
#include "platform/confine.h"
#include "platform/os.h"
#include "platform/proc.h"
#include "platform/text.h"

namespace kestrova::tools::shell {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 4096;
// Upper bound for one wait in the watch loop, shortened when the deadline is nearer.
constexpr std::chrono::milliseconds kPollInterval{50};

// One stream's kept output. `bytes` does not grow past `cap`, and `truncated` is set only once
// something was really dropped.
struct StreamBuf {
    std::string bytes;
    std::size_t cap = 0;
    bool truncated = false;
};

// What the two readers of one call share with the runner.
struct Capture {
    std::mutex m;
    std::condition_variable cv;
    StreamBuf out, err;
    // Readers that are done, guarded by `m`; run_inner waits for it to reach 2.
    int finished = 0;
};

// Keeps what still fits. With a cap of 1000 and 900 bytes kept, a chunk of 100 fills the buffer
// without marking it truncated, while a chunk of 150 keeps its first 100 bytes and sets the mark.
void append(Capture& c, StreamBuf& buf, const char* data, std::size_t n) {
    std::lock_guard lock(c.m);
    std::size_t kept = buf.bytes.size();
    if (kept >= buf.cap) {
        buf.truncated = true;
        return;
    }
    std::size_t room = buf.cap - kept;
    if (n > room) {
        buf.bytes.append(data, room);
        buf.truncated = true;
    } else {
        buf.bytes.append(data, n);
    }
}

// Reads one pipe to its end, or until `wake` is signalled. Output beyond the cap is read and
// thrown away, so the child never blocks on a full pipe.
void read_stream(platform::proc::UniqueFd fd, int wake, std::shared_ptr<Capture> c,
                 StreamBuf* buf) {
    char chunk[kChunk];
    // The reader owns `fd` but only borrows `wake`, which run_inner must keep open until both
    // threads are joined.
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before the pipe, so a stream that never runs dry cannot keep the reader from
        // stopping. Nobody reads the eventfd, so a single write stays visible to both readers.
        if (fds[1].revents != 0) break;
        // Any event leads to a read, not just POLLIN: a closed write end may show only as POLLHUP,
        // and the read then returns 0 and ends the loop.
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // end of stream, or a read error: keep what we have
        append(*c, *buf, chunk, static_cast<std::size_t>(n));
    }
    // Closed before the reader counts itself, so both pipe ends held here are shut by the time
    // run_inner sees 2.
    fd.reset();
    std::lock_guard lock(c->m);
    ++c->finished;
    c->cv.notify_all();
}

}  // namespace

ToolError start_failure(const std::string& program, const platform::proc::SpawnError& e) {
    using Stage = platform::proc::SpawnError::Stage;
    if (e.not_found()) return command_not_found(program);
    if (e.stage == Stage::Box) {
        // Two places a and b are joined as "a and at b", which completes "looked for at" in the
        // message below.
        std::string places;
        for (const std::string& place : platform::proc::box_program_places())
            places += (places.empty() ? "" : " and at ") + place;
        return ToolError::NotFound(fmt::format(
            "{} was not started: the box every tool's child runs in is made by this program's "
            "own helper, kestrova-box, which was looked for at {} and is not there. Install the "
            "program again so that kestrova-box lies beside it",
            program, places.empty() ? std::string("no place") : places));
    }
    if (e.stage == Stage::View) {
        return ToolError::IoText(fmt::format(
            "{} was not started: {} was moved or swapped for another while the call was being "
            "made ready, so the box could not be made around it. Nothing ran; the call can be "
            "tried again",
            program,
            e.changed.empty() ? std::string("a folder the call may write")
                              : "the folder " + e.changed.string()));
    }
    return ToolError::Internal(
        fmt::format("spawn failed for {}: {}", program, platform::os::error_text(e.error)));
}

ToolError command_not_found(const std::string& program) {
    return ToolError::InvalidArgument(fmt::format(
        "command not found on PATH: {}. It is not installed, or not on the PATH this app was "
        "launched with. Nothing is blocking it — there is no allowlist — so try the binary's "
        "real name, or install it.",
        program));
}

// A time-out, a signal or a nonzero exit code is still a value, told apart by `timed_out` and
// `exit_code`. The error arm is for a child that could not be started, or whose readers could not
// be set up.
ToolResult<CommandOutput> run_inner(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd,
                                    std::chrono::milliseconds timeout, std::size_t cap,
                                    const std::optional<std::string>& path,
                                    const ChildSetup& setup) {
    const auto start = Clock::now();

    platform::proc::Command command(program);
    command.args(args).cwd(cwd);
    command.set_stdin(platform::proc::Stdio::null())
        .set_stdout(platform::proc::Stdio::pipe())
        .set_stderr(platform::proc::Stdio::pipe());
    if (path) command.env("PATH", *path);
    scrub(command);
    if (setup.boxed) {
        command.confine(setup.toolchain_env);
        // What the bundle scrub kept of a variable the box does not pass stays out too.
        std::vector<std::string> dropped;
        // Names are collected first and removed in a second loop, so the settings are not altered
        // while they are being walked.
        for (const auto& [name, s] : command.env_settings()) {
            if (s.state == platform::proc::EnvSetting::State::Set &&
                !platform::confine::kept_variable(name, setup.toolchain_env))
                dropped.push_back(name);
        }
        for (auto& name : dropped) command.env_remove(std::move(name));
    }
    for (const char* name : kDesktopOnlyVars) command.env_remove(name);
    // Zero is a valid descriptor, hence the test against a negative value here and for the rule
    // set.
    if (setup.cwd_handle >= 0) command.cwd_handle(setup.cwd_handle);
    if (setup.landlock_ruleset >= 0) command.landlock(setup.landlock_ruleset);
    // `namespaces` without `boxed` has no effect.
    if (setup.boxed && setup.namespaces) command.namespaces(setup.writable);
    // The caller's changes come after the common ones, removals first: a name in both lists is
    // removed and then set.
    for (const auto& name : setup.env_remove) command.env_remove(name);
    for (const auto& [name, value] : setup.env_set) command.env(name, value);

    auto spawned = platform::proc::spawn(command);
    if (!spawned) return std::unexpected(start_failure(program, spawned.error()));
    platform::proc::Child child = std::move(*spawned);

    auto capture = std::make_shared<Capture>();
    // The caps are written before the threads exist, so no lock is needed.
    capture->out.cap = cap;
    capture->err.cap = cap;
    platform::proc::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    std::thread readers[2];
    try {
        // Thrown so that a failed eventfd takes the same way out as a thread that could not be
        // started.
        if (!wake) throw std::system_error(errno, std::generic_category());
        readers[0] = std::thread(read_stream, std::move(child.stdout_pipe()), wake.get(), capture,
                                 &capture->out);
        readers[1] = std::thread(read_stream, std::move(child.stderr_pipe()), wake.get(), capture,
                                 &capture->err);
    } catch (const std::system_error& e) {
        // No reader, no watch: the child must not run on unobserved.
        if (wake) {
            // The first reader may already be running and would sit in poll while the child holds
            // its pipe, so it is woken before the join.
            std::uint64_t one = 1;
            ssize_t ignored = ::write(wake.get(), &one, sizeof one);
            (void)ignored;
        }
        for (auto& t : readers)
            if (t.joinable()) t.join();
        child.kill_and_reap();
        return std::unexpected(ToolError::Internal(fmt::format(
            "spawn failed for {}: {}", program, platform::os::error_text(e.code().value()))));
    }

    CommandOutput out;
    // Counted from after the spawn, while `start` was taken before the command was built, so
    // `duration_ms` can exceed the time-out even without a reader delay.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The end is checked before the clock, so a child that ends just as the time-out
        // passes is reported as ended.
        auto st = child.try_wait();
        // A failed query ends the watch as well as an ended child does.
        if (!st || *st) break;
        auto now = Clock::now();
        if (now >= deadline) {
            child.kill_tree();
            // Wait for the end but leave the child unreaped: its group id stays ours.
            auto ignored = child.wait_for(std::chrono::hours(1));
            (void)ignored;
            // Set only here: killing a left-behind group further down does not mark the call as
            // timed out.
            out.timed_out = true;
            break;
        }
        // Rounded up because 0.4 ms cut to 0 would make this loop spin until the deadline; it
        // waits 1 ms instead.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        auto ignored = child.wait_for(std::min(left, kPollInterval));
        (void)ignored;
    }

    // A process the child left behind may hold a pipe open: read until the deadline at most.
    {
        // With a 10 s time-out, a child that ends after 2 s leaves the readers until the 10 s
        // mark; one killed at 10 s leaves them kReaderGrace more.
        auto readers_deadline = std::max(deadline, Clock::now() + kReaderGrace);
        std::unique_lock lock(capture->m);
        if (!capture->cv.wait_until(lock, readers_deadline,
                                    [&] { return capture->finished == 2; })) {
            lock.unlock();
            child.kill_tree();
            // The kill alone may not close the pipe, since a process that moved to another group
            // can still hold it; the readers are told to stop too.
            std::uint64_t one = 1;
            ssize_t ignored = ::write(wake.get(), &one, sizeof one);
            (void)ignored;
        }
    }
    // This cannot hang: by now both readers have either counted themselves finished or been woken.
    for (auto& t : readers) t.join();

    // Collected only after the last possible kill_tree, which needs the group id to be still ours.
    auto status = child.wait();
    if (status) out.exit_code = status->code;

    {
        std::lock_guard lock(capture->m);
        // The cap counts raw bytes, so the decoded text can be longer: an invalid byte such as
        // 0xFF turns into the three bytes of U+FFFD.
        out.stdout_text = platform::text::lossy(capture->out.bytes);
        out.stderr_text = platform::text::lossy(capture->err.bytes);
        out.truncated_stdout = capture->out.truncated;
        out.truncated_stderr = capture->err.truncated;
    }
    out.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return out;
}

}  // namespace kestrova::tools::shell
