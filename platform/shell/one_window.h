#pragma once

// One running program per folder. The first start holds an exclusive lock on "window.lock" in the
// folder for as long as it runs and listens on "window.sock" beside it (the owner's alone). A
// later start finds the lock held and, instead of opening a second window that would write the
// same files, asks the first to bring its window forward, then ends. The lock goes with the
// process however it ends, so a crash never leaves the folder claimed.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/proc.h"

namespace kestrova::platform::shell {

class OneWindow {
  public:
    // What the running program answered a later start.
    enum class Answer {
        Presented,  // its window was brought forward (or is about to open)
        Hung,       // its window was brought forward, but its page is not answering
        Closing,    // it is ending; its folder is free once it has
        None,       // nothing answered in time
    };

    // Opens the lock in `folder` (made when missing) and takes it when no other process holds it;
    // an error only when the folder or its lock cannot be opened at all.
    [[nodiscard]] static std::expected<OneWindow, std::string> claim(
        const std::filesystem::path& folder);

    OneWindow(OneWindow&&) noexcept;
    OneWindow& operator=(OneWindow&&) noexcept;
    ~OneWindow();

    // Whether this start holds the folder.
    bool holds() const { return held_; }

    // A start that does not hold the folder: asks the one that does to bring its window forward,
    // handing it `startup_id` (the launcher's startup notification, may be empty); waits up to
    // `limit` for the answer.
    Answer ask_to_present(std::string_view startup_id, std::chrono::milliseconds limit) const;

    // A start that does not hold the folder: waits up to `limit` for the holder to end, then
    // takes the folder over; false when it is still held.
    bool wait_to_hold(std::chrono::milliseconds limit);

    // The holder: answers later starts from a thread of its own. `present` gets each start's
    // startup id and says what became of the window: Presented, Hung (brought forward with its
    // page not answering), Closing (the program is ending), or None, which leaves the start without
    // an answer (the window could not be shown in time). Requests that arrived before this call are
    // answered now.
    void serve(std::function<Answer(const std::string& startup_id)> present);

  private:
    OneWindow() = default;
    // Takes the lock without waiting; on success also binds the socket.
    bool try_hold();
    void stop();

    proc::UniqueFd folder_;  // the folder, so a later rename of it changes nothing here
    proc::UniqueFd lock_;
    bool held_ = false;
    proc::UniqueFd listener_;  // the holder's socket; absent when it could not be made
    proc::UniqueFd wake_;      // written to end the serving thread
    std::thread server_;
};

}  // namespace kestrova::platform::shell
