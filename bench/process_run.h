// Shared by the benchmark programs: run one process with its standard output drained through a
// pipe (as a script reading it would), and give its exit status, the bytes it printed and its
// peak resident memory.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kestrova::bench {

struct ProcessRun {
    bool ok = false;          // started and exited with status 0
    std::size_t printed = 0;  // bytes read from its standard output
    long peak_rss_kib = 0;
};

// Runs `command` without a shell (in `cwd` when given), hands what it prints on its standard
// output to `take` as it arrives, and gives its wait status; none when it could not start.
template <class Take>
std::optional<int> run_draining(const std::vector<std::string>& command, const std::string& cwd,
                                Take&& take) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    static thread_local std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer.data(), buffer.size());
        if (got > 0) {
            take(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

inline ProcessRun run_process(const std::vector<std::string>& command) {
    ProcessRun out;
    // A process started from ours carries our peak memory into its own count (the kernel keeps
    // the larger of the two across fork and exec), and ours is large: GNU time, small itself,
    // starts the command and writes the command's own peak to a file.
    char peak_file[] = "/tmp/kestrova-bench-peak-XXXXXX";
    const int peak_fd = ::mkstemp(peak_file);
    if (peak_fd < 0) return out;
    ::close(peak_fd);
    std::vector<std::string> args{"/usr/bin/time", "-f", "%M", "-o", peak_file};
    args.insert(args.end(), command.begin(), command.end());
    const auto status =
        run_draining(args, {}, [&](const char*, std::size_t n) { out.printed += n; });
    if (status) {
        out.ok = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        if (std::FILE* f = std::fopen(peak_file, "r")) {
            if (std::fscanf(f, "%ld", &out.peak_rss_kib) != 1) out.peak_rss_kib = 0;
            std::fclose(f);
        }
    }
    ::unlink(peak_file);
    return out;
}

inline bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " > /dev/null 2>&1").c_str()) == 0;
}

// What a command prints on its standard output (it runs without a shell, in `cwd` when given);
// none when it could not start or did not exit with status 0.
inline std::optional<std::string> output_of(const std::vector<std::string>& command,
                                            const std::string& cwd = {}) {
    std::string out;
    const auto status =
        run_draining(command, cwd, [&](const char* bytes, std::size_t n) { out.append(bytes, n); });
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

// The lines of a text, sorted (for comparing outputs whose order may differ).
inline std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text, start, end - start);
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

inline long count_lines(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    long lines = 0;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) lines += std::count(buf, buf + n, '\n');
    ::pclose(p);
    return lines;
}

// CPU seconds (user and system) of this process and of its waited-for children.
struct CpuTimes {
    double self = 0;
    double children = 0;
};

inline CpuTimes cpu_now() {
    auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return {secs(self.ru_utime) + secs(self.ru_stime),
            secs(children.ru_utime) + secs(children.ru_stime)};
}

}  // namespace kestrova::bench
