#pragma once

// The native screen recorder's command side: readiness, start and stop, the one running recording
// and the stop at exit. The recording itself runs on a thread of its own (see recording.h).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/recorder/shell.h"
#include "platform/rt.h"

namespace kestrova::desktop::recorder {

// The running native recording, as the command side sees it.
struct Active {
    platform::rt::Sender<std::monostate> stop;
    uint64_t id = 0;
};

// At most one native recording per process.
struct RecorderState {
    std::mutex mu;
    std::optional<Active> active;
};

// {"supported", "reason", "how"}.
nlohmann::ordered_json supported();

// What recorder_start was asked for.
struct StartArguments {
    std::string project_root;
    std::string name;
    bool system_sound = false;
    bool microphone = false;
};

// Sends one stop to the running recording; true when it was delivered.
bool stop(RecorderState& state);

// At exit: stops a running recording and waits up to 6 s for it to finish its file.
void stop_on_exit(RecorderState* state);

// Process-wide, 1 first.
inline std::atomic<uint64_t> NEXT_RECORDING_ID{1};

// The body of recorder_start: blocks until the recording runs (its Started record) or could not
// start (the rejection text). The "screen-recorder" event follows when a started recording ends.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> start(
    const std::shared_ptr<RecorderState>& state, const Shell& shell,
    const StartArguments& arguments);

// Clears the active recording when it is still recording `id`.
bool release(RecorderState& state, uint64_t id);

// After the recording thread of `id` is gone. When it never reported its end (it ended by an
// exception, or by a path that forgot the report), the recording is released, its reserved file
// removed and a failed "screen-recorder" event sent, so the recorder reads as not recording and the
// name is free again. A recording released before (its start failed and it cleaned up) is left
// alone: its name may already belong to another recording. True when it released.
bool after_thread(RecorderState& state, uint64_t id, bool reported_end,
                  const std::filesystem::path& temporary, const Shell& shell);

}  // namespace kestrova::desktop::recorder
