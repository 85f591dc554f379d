#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrova::desktop {

using EmitLine = std::function<void(const nlohmann::ordered_json&)>;

// Reads one stream of the desktop server's output from the moment the server is spawned, so the
// server never blocks on a full pipe while start-up still waits for the daemons. Lines that arrive
// before anyone takes them (the window does not exist yet) are held, up to `hold_limit` bytes; past
// that the oldest are dropped, because the UI would not have seen them either. A line that is not
// UTF-8 ends the forwarding for the rest of the run, but the pipe is still read to its end.
//
// One line is kept up to kMaxLine bytes (cut at a character's start): past that the rest of the
// line is dropped and the line is sent with kCutMark in place of the rest.
class OutputReader {
  public:
    static constexpr std::size_t kDefaultHoldLimit = 256 * 1024;
    static constexpr std::size_t kMaxLine = std::size_t{1} << 20;
    static constexpr std::string_view kCutMark = " [… line cut at 1 MiB]";

    // Takes ownership of `fd` and starts the reading thread.
    static std::shared_ptr<OutputReader> start(int fd, std::string stream,
                                               std::size_t hold_limit = kDefaultHoldLimit);

    // Hands the held lines, in order, and then every later line, as `server-log` payloads
    // {"stream", "line"}, to `emit`. A second call replaces the receiver.
    void attach(EmitLine emit);

    // For tests: waits until the stream has been read to its end.
    bool wait_finished(std::chrono::milliseconds limit);
    // Lines dropped while held.
    std::size_t dropped() const;

    OutputReader(std::string stream, std::size_t hold_limit)
        : stream_(std::move(stream)), hold_limit_(hold_limit) {}

  private:
    void line(std::string text);
    void finish();

    const std::string stream_;
    const std::size_t hold_limit_;
    mutable std::mutex mu_;
    std::condition_variable finished_cv_;
    EmitLine emit_;
    std::deque<std::string> held_;
    std::size_t held_bytes_ = 0;
    std::size_t dropped_ = 0;
    bool emitting_ = true;
    bool finished_ = false;
};

// Reads lines from `fd` on a thread of its own and hands each one to `emit` at once.
void forward_lines(int fd, std::string stream, EmitLine emit);

}  // namespace kestrova::desktop
