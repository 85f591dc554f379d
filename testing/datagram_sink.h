#pragma once

// A unix datagram socket a test binds to see whether a child it starts can send to it: at a
// path in the file system, or at a name in the abstract namespace. Non-blocking, so `received`
// asks without waiting. Header-only, so that any test binary can use it.

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "testing/listeners.h"

namespace kestrova::testing {

class DatagramSink {
  public:
    DatagramSink(const DatagramSink&) = delete;
    DatagramSink& operator=(const DatagramSink&) = delete;
    DatagramSink(DatagramSink&& o) noexcept : fd_(std::exchange(o.fd_, -1)), bound_(o.bound_) {}
    ~DatagramSink() {
        if (fd_ >= 0) ::close(fd_);
    }

    static DatagramSink at_path(const std::string& path) { return DatagramSink(path, false); }
    static DatagramSink abstract(const std::string& name) { return DatagramSink(name, true); }

    bool bound() const { return bound_; }
    // Whether a datagram has come since the last call (and takes it).
    bool received() const {
        char buf[256];
        return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0;
    }

  private:
    DatagramSink(const std::string& name, bool abstract)
        : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        const UnixAddress a = unix_address(name, abstract);
        bound_ = fd_ >= 0 && ::bind(fd_, a.get(), a.len) == 0;
    }

    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace kestrova::testing
