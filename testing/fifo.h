#pragma once

// A named pipe where a file is expected, and a call watched for blocking on it. A reader that
// opens a FIFO the ordinary way waits for a writer for ever; the watch lets such a call fail the
// test within its deadline instead of hanging the test binary. Header-only, so that any test
// binary can use it without linking the other fakes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::testing {

// A FIFO made at `path` (its folder made first), removed when this goes.
class Fifo {
  public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_.parent_path());
        if (::mkfifo(path_.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + path_.string() + " failed");
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    ~Fifo() { ::unlink(path_.c_str()); }

    const std::filesystem::path& path() const { return path_; }

    // Lets a reader blocked in opening or reading the FIFO go on: a writer comes and goes at once,
    // so the reader's open returns and its read sees the end. Does nothing when no one reads.
    void release() const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }

  private:
    std::filesystem::path path_;
};

// Runs `work` on a thread of its own and gives its result once it ends. When it has not ended
// within `deadline`, the test fails naming `what` as blocked, and the FIFOs are released again
// and again until the work ends, so that code that blocks on them fails rather than hangs.
template <class Work>
auto ends_within(std::chrono::milliseconds deadline, const std::string& what,
                 const std::vector<const Fifo*>& fifos, Work work)
    -> std::optional<std::invoke_result_t<Work>> {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(deadline) == std::future_status::ready) return done.get();
    ADD_FAILURE() << what << " blocked on a FIFO for " << deadline.count() << " ms";
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const Fifo* f : fifos) f->release();
    }
    done.get();
    return std::nullopt;
}

}  // namespace kestrova::testing
