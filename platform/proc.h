#pragma once

// The one place where the program starts child processes. Everything that runs an outside
// program (the command tools' runner, the sidecars, the opener, the type checker, the GPU
// probe) prepares a `Command` and calls `spawn`; the policy of each caller (caps, time-outs,
// texts) stays in the caller.
//
// What every spawn guarantees:
// - the child gets exactly the environment built from the command (`Command::build_env`),
//   passed as an explicit envp; the program is looked up on that environment's PATH;
// - no descriptor of ours reaches the child except its three standard streams: every
//   descriptor above 2 is closed in the child, whether or not it was opened close-on-exec;
// - signal dispositions are reset to their defaults and the signal mask is emptied;
// - by default the child leads a new session (and so a new process group): a time-out can end
//   it together with everything it started (`Child::kill_group`), and it has no controlling
//   terminal, so an interactive shell or a password prompt in it can never stop on the
//   terminal this program was started from;
// - the working directory is given as a path or as a directory handle; a handle is entered
//   with fchdir, so the child runs in exactly the folder that was opened, whatever has been
//   renamed since;
// - a failure to start (program not found, not executable, working directory missing)
//   comes back as a `SpawnError` with the errno of the failing call; nothing is left running;
// - a Landlock rule set given with `Command::landlock` is enforced before the exec;
// - a command marked with `Command::confine` runs boxed (platform/confine.h); the `Child` is
//   then its supervisor, a small program of ours (`kestrova-box`) started as cheaply as any
//   other child, whose end means that nothing of the program is left.
//
// A `Child` that is destroyed before it was reaped ends it (`kill_tree`) and reaps it, so
// a forgotten child never becomes a zombie or an orphan that keeps running.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::platform::proc {

// An owned file descriptor; closed when it goes out of scope.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now; the close's errno, or 0 (also when interrupted: the descriptor is gone
    // either way). For writes, whose last error may come only with the close.
    int close();

  private:
    int fd_ = -1;
};

// How one standard stream of the child is connected.
struct Stdio {
    enum class Kind {
        Null,     // the null device (reads see end of file at once, writes are discarded)
        Inherit,  // the program's own stream
        Pipe,     // a new pipe whose other end the `Child` hands out
        Fd,       // a duplicate of `fd`, which the caller keeps owning
    };
    Kind kind = Kind::Null;
    int fd = -1;

    static Stdio null() { return {Kind::Null, -1}; }
    static Stdio inherit() { return {Kind::Inherit, -1}; }
    static Stdio pipe() { return {Kind::Pipe, -1}; }
    static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

// What the command itself says about one variable.
struct EnvSetting {
    enum class State {
        Inherited,  // nothing: the child gets the program's own value (if any)
        Set,        // the command sets `value`
        Removed,    // the command removes the variable
    };
    State state = State::Inherited;
    std::string value;
};

// A folder or file a boxed child may write, inside the namespaces of the box: the handle the
// caller holds (an O_PATH one will do; kept open until `spawn` returns) and the path it is seen
// at there (its real path). What the handle holds is bound writable, whatever the path now leads
// to; the rest of the file system is seen read-only.
struct WritableGrant {
    int fd = -1;
    std::filesystem::path at;
};

// A prepared command: program, arguments, working directory, environment changes, streams.
class Command {
  public:
    explicit Command(std::string program) : program_(std::move(program)) {}

    Command& arg(std::string a) {
        args_.push_back(std::move(a));
        return *this;
    }
    Command& args(const std::vector<std::string>& as) {
        args_.insert(args_.end(), as.begin(), as.end());
        return *this;
    }
    Command& cwd(std::filesystem::path dir) {
        cwd_ = std::move(dir);
        return *this;
    }
    // The working directory as an open directory handle (an O_PATH one will do), which the
    // caller keeps open until `spawn` returns. It wins over a path given with `cwd`, which
    // then only names the folder in error texts.
    Command& cwd_handle(int dir_fd) {
        cwd_fd_ = dir_fd;
        return *this;
    }
    // Sets or removes one variable; a later call for the same name replaces an earlier one.
    Command& env(std::string name, std::string value);
    Command& env_remove(std::string name);
    // Starts from an empty environment instead of the program's own.
    Command& env_clear() {
        env_clear_ = true;
        return *this;
    }
    Command& set_stdin(Stdio s) {
        stdin_ = s;
        return *this;
    }
    Command& set_stdout(Stdio s) {
        stdout_ = s;
        return *this;
    }
    Command& set_stderr(Stdio s) {
        stderr_ = s;
        return *this;
    }
    // True by default: the child leads a session, and so a process group, of its own.
    Command& new_process_group(bool on) {
        new_group_ = on;
        return *this;
    }
    // The child gets SIGKILL when the THREAD that spawned it ends (the kernel ties the death
    // signal to the spawning thread, not to the process). Spawn such children from a thread
    // that lives as long as they should: the main thread, or one kept for the purpose.
    Command& die_with_parent(bool on) {
        die_with_parent_ = on;
        return *this;
    }

    // The child restricts itself to this Landlock rule set (see platform/landlock.h) right
    // before its exec, so the program and everything it starts are confined. The caller keeps
    // the handle open until `spawn` returns. A child that cannot apply it never runs.
    Command& landlock(int ruleset_fd) {
        landlock_fd_ = ruleset_fd;
        return *this;
    }

    // The child runs in the box that every confined tool child shares (platform/confine.h): a
    // minimal environment (this program's PATH, HOME, TZ and locale variables, the variables
    // named in `own_variables`, and whatever the command sets itself), the filter of sockets
    // and System V IPC, and a supervisor that ends everything the program started when it ends,
    // when `Child::kill_tree` asks, or when the thread that spawned it ends (its parent-death
    // signal, armed whatever `die_with_parent` says): spawn a boxed command from a thread that
    // waits for its end. A child that cannot be boxed never runs.
    Command& confine(std::vector<std::string> own_variables = {}) {
        confined_ = true;
        own_variables_ = std::move(own_variables);
        return *this;
    }

    // A boxed command that runs code the caller does not trust (a project's build scripts,
    // its compiler) gets the box's outer layer where the kernel can make it: its own
    // namespaces, with the file system read-only but for `writable` (platform/confine.h).
    // Without `confine` it does nothing.
    Command& namespaces(std::vector<WritableGrant> writable) {
        namespaces_ = true;
        writable_ = std::move(writable);
        return *this;
    }

    const std::string& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
    int working_dir_handle() const { return cwd_fd_; }
    Stdio stdin_kind() const { return stdin_; }
    Stdio stdout_kind() const { return stdout_; }
    Stdio stderr_kind() const { return stderr_; }
    bool leads_group() const { return new_group_; }
    bool dies_with_parent() const { return die_with_parent_; }
    bool env_cleared() const { return env_clear_; }
    int landlock_ruleset() const { return landlock_fd_; }
    bool confined() const { return confined_; }
    bool wants_namespaces() const { return namespaces_; }
    const std::vector<WritableGrant>& writable_grants() const { return writable_; }

    // The command's own setting for `name` (not the program's environment).
    EnvSetting env_setting(std::string_view name) const;
    // Every setting, in the order the names were first touched.
    const std::vector<std::pair<std::string, EnvSetting>>& env_settings() const { return env_; }

    // The child's environment as NAME=value entries: the program's own environment (unless
    // cleared) with this command's settings applied.
    std::vector<std::string> build_env() const;

  private:
    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::filesystem::path> cwd_;
    int cwd_fd_ = -1;
    std::vector<std::pair<std::string, EnvSetting>> env_;
    bool env_clear_ = false;
    Stdio stdin_ = Stdio::null();
    Stdio stdout_ = Stdio::inherit();
    Stdio stderr_ = Stdio::inherit();
    bool new_group_ = true;
    bool die_with_parent_ = false;
    int landlock_fd_ = -1;
    bool confined_ = false;
    std::vector<std::string> own_variables_;
    bool namespaces_ = false;
    std::vector<WritableGrant> writable_;
};

// Where the box's own program is looked for, in turn: beside this program, then where the build
// put it.
[[nodiscard]] std::vector<std::string> box_program_places();

struct SpawnError {
    enum class Stage {
        Prepare,  // pipes, the null device, the process itself could not be made
        Cwd,      // the working directory could not be opened or entered
        Exec,     // the program was not found or could not be executed
        Box,      // the box's own program (kestrova-box) is in none of box_program_places
        View,     // bubblewrap could not make the box's view: a granted folder was moved or
                  // swapped for another after it was granted
    };
    Stage stage = Stage::Exec;
    int error = 0;  // errno; ENOENT at the Exec stage means "not found on PATH"
    // View: where the granted folder that is no longer the one granted was.
    std::filesystem::path changed = {};

    bool not_found() const;
    // "{what failed}: {os error text}", naming the program or the directory.
    std::string describe(const Command& command) const;
};

// How a child ended.
struct ExitStatus {
    std::optional<int> code;  // the exit value when it exited normally
    int signal = 0;           // the signal that ended it, otherwise 0
};

// A started child. Move-only; see the header comment for what its destructor does.
class Child {
  public:
    Child() = default;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    bool leads_group() const { return group_; }

    // The parent's ends of the pipes asked for with `Stdio::pipe()` (invalid otherwise).
    // Take them with std::move to own them; they are close-on-exec.
    UniqueFd& stdin_pipe() { return stdin_; }
    UniqueFd& stdout_pipe() { return stdout_; }
    UniqueFd& stderr_pipe() { return stderr_; }

    // Whether the child has ended, without waiting and without reaping it: while it is not
    // reaped its process id (and its group id) cannot be reused, so `kill_group` stays safe.
    // On failure, the errno.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, int> try_wait();
    // Waits up to `timeout` for the child to end (without reaping); nullopt when it has not.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, int> wait_for(
        std::chrono::milliseconds timeout);
    // Waits for the end and reaps the child. Calling it again gives the same status.
    [[nodiscard]] std::expected<ExitStatus, int> wait();

    // Sends `sig` to the child only / to its whole process group (the child only when it
    // does not lead one). Returns 0 or the errno; nothing is sent once the child is reaped.
    int signal(int sig);
    int signal_group(int sig);
    // Ends the child and everything it started: SIGKILL to its group and to the child; for a
    // boxed child its supervisor is asked instead, which kills every descendant (also one that
    // left the group) and then ends. Returns 0 or the errno.
    int kill_tree();
    // kill_tree, then reap.
    void kill_and_reap();

    // Gives up ownership: the caller becomes responsible for reaping the returned pid.
    pid_t release();

  private:
    friend std::expected<Child, SpawnError> spawn(const Command& command);
    void take_status(const ExitStatus& s) { status_ = s; }

    pid_t pid_ = -1;
    bool group_ = false;
    bool supervised_ = false;
    bool reaped_ = false;
    std::optional<ExitStatus> status_;
    UniqueFd pidfd_;
    UniqueFd stdin_, stdout_, stderr_;
};

// Where a program is looked for when the child's environment has no PATH at all: the C
// library's own default.
inline constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

[[nodiscard]] std::expected<Child, SpawnError> spawn(const Command& command);

// Where `program` would be found on `path_value` (a PATH list), as exec would look it up:
// a name with a '/' is taken as it is; an empty or relative entry is taken relative to
// `cwd`. On failure, ENOENT (nowhere) or the errno of a match that cannot be executed.
[[nodiscard]] std::expected<std::string, int> find_program(std::string_view program,
                                                           std::string_view path_value,
                                                           const std::filesystem::path& cwd);

}  // namespace kestrova::platform::proc
