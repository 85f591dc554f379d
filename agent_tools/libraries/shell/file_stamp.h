#pragma once

// What a path held when a tool looked at it: enough to tell a rewrite, a replacement, a removal,
// or a file where there was none. The tools that remember what one of their children said about
// some files (git's listings of a repository's configuration, cargo's workspace root) keep the
// answer only while every file it rests on has the same stamp.

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace kestrova::tools::shell {

struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

inline std::int64_t stamp_nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Links followed, as the programs that read these files follow them.
inline FileStamp stamp_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return FileStamp{true,
                     st.st_dev,
                     st.st_ino,
                     st.st_mode,
                     st.st_size,
                     stamp_nanoseconds(st.st_mtim),
                     stamp_nanoseconds(st.st_ctim)};
}

// Paths and their stamps, as they were when a child's answer was asked for.
using StampedFiles = std::vector<std::pair<std::filesystem::path, FileStamp>>;

inline bool stamps_hold(const StampedFiles& files) {
    return std::all_of(files.begin(), files.end(),
                       [](const auto& seen) { return stamp_of(seen.first) == seen.second; });
}

// The clock the kernel stamps files with.
inline std::int64_t stamp_clock_now() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return stamp_nanoseconds(t);
}

// Whether a file may have changed while a child was reading it, which started at `started`
// (stamp_clock_now): its change time (which no one but the kernel sets) lies after it, or so
// near that the file system's coarse clock cannot tell. An answer resting on such a file is used
// once and not remembered: its stamps might be those of a later content than the child read.
inline bool changed_near(const StampedFiles& files, std::int64_t started) {
    constexpr std::int64_t kMargin = 1'000'000'000;
    return std::any_of(files.begin(), files.end(), [&](const auto& seen) {
        return seen.second.exists && seen.second.ctime_ns >= started - kMargin;
    });
}

}  // namespace kestrova::tools::shell
