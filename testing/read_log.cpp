/*
 * Replaces the program's read(2) with one that notes where each call put its bytes, then lets a
 * test ask about one file. Creating a ReadLog empties the shared list and turns noting on, and
 * destroying it turns noting off. In between, the read at the bottom appends to that list under a
 * mutex, and the queries filter it by device and inode.
 */
#include "testing/read_log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace kestrova::testing {
namespace {

struct Noted {
    ReadCall call;
    dev_t dev = 0;
    ino_t ino = 0;
};

std::atomic<bool> g_on{false};
std::mutex g_mutex;
std::vector<Noted>& noted() {
    static std::vector<Noted> calls;
    return calls;
}

}  // namespace

ReadLog::ReadLog() {
    std::lock_guard lock(g_mutex);
    noted().clear();
    g_on = true;
}

ReadLog::~ReadLog() {
    g_on = false;
}

std::vector<ReadCall> ReadLog::of(const std::filesystem::path& file) const {
    struct stat st {};
    std::vector<ReadCall> out;
    if (::stat(file.c_str(), &st) != 0) return out;
    // Taken after the stat, so only the walk over the shared list holds up reads on other threads.
    std::lock_guard lock(g_mutex);
    for (const auto& n : noted()) {
        if (n.dev == st.st_dev && n.ino == st.st_ino) out.push_back(n.call);
    }
    return out;
}

std::string ReadLog::misplaced(const std::filesystem::path& file) const {
    const auto reads = of(file);
    if (reads.empty()) return "no read of " + file.native();
    std::string out;
    for (const auto& r : reads) {
        if (r.offset < 0) {
            out += "a read at no file offset; ";
            continue;
        }
        // Subtracting the offset gives where the file's first byte would lie: offset 100 at
        // address 6500 gives 6400, remainder 0, while address 6508 gives 8.
        const auto off = (r.destination - static_cast<std::uintptr_t>(r.offset)) % 64;
        if (off != 0) {
            out += "the read at offset " + std::to_string(r.offset) + " landed " +
                   std::to_string(off) + " bytes past its place; ";
        }
    }
    return out;
}

std::string ReadLog::not_in(const std::filesystem::path& file, const char* first) const {
    const auto reads = of(file);
    if (reads.empty()) return "no read of " + file.native();
    const auto base = reinterpret_cast<std::uintptr_t>(first);
    std::string out;
    for (const auto& r : reads) {
        if (r.offset < 0 || r.destination != base + static_cast<std::uintptr_t>(r.offset)) {
            // Signed, so a landing before the block shows as a negative distance.
            out += "the read at offset " + std::to_string(r.offset) + " landed " +
                   std::to_string(static_cast<std::intptr_t>(r.destination - base)) +
                   " bytes from the block's start; ";
        }
    }
    return out;
}

}  // namespace kestrova::testing

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    using namespace kestrova::testing;
    if (!g_on) return ::syscall(SYS_read, fd, buf, count);
    Noted n;
    struct stat st {};
    const int saved = errno;
    if (::fstat(fd, &st) == 0) {
        n.dev = st.st_dev;
        n.ino = st.st_ino;
    }
    n.call.offset = ::lseek(fd, 0, SEEK_CUR);
    // The calls above may have set errno, as lseek does on a pipe; a successful read must leave
    // the caller's value alone.
    errno = saved;
    n.call.destination = reinterpret_cast<std::uintptr_t>(buf);
    n.call.asked = count;
    const ssize_t r = ::syscall(SYS_read, fd, buf, count);
    // Kept because locking and growing the list could overwrite the error the caller will look at.
    const int err = errno;
    n.call.result = r;
    {
        std::lock_guard lock(g_mutex);
        noted().push_back(n);
    }
    errno = err;
    return r;
}
