#pragma once

// One native recording, on the recording thread: the portal session and its picker, the pipeline
// attempts over the installed encoders (and without sound when only the sound failed), the
// recording until a stop, the desktop or the pipeline ends it, then the finished file under its
// final name. It reports once when the recording has started (or could not) and once when it ended.

#include <glib.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/recorder/pipeline.h"
#include "platform/rt.h"

namespace kestrova::desktop::recorder {

namespace fs = std::filesystem;

struct Request {
    fs::path temporary;   // the ".{}.recording" file the pipeline writes (already made)
    fs::path final_path;  // where the finished recording goes
    std::string parent_window;
    bool system_sound = false;
    bool microphone = false;
    // What the final name is made from when another file took it meanwhile.
    std::string stem;
    std::string extension = "mp4";
};

using StopReceiver = platform::rt::Receiver<std::monostate>;

struct StartError {
    bool cancelled = false;
    std::string text;
};

struct Started {
    int32_t width = 0;
    int32_t height = 0;
    std::string source;   // "window" or "screen"
    std::string encoder;  // "the graphics card", "OpenH264" or "x264"
    bool sound = false;
    std::optional<std::string> note;

    nlohmann::ordered_json to_json() const;
};

struct Ended {
    bool saved = false;
    // saved
    std::string file;
    uint64_t bytes = 0;
    double seconds = 0;
    bool by_system = false;
    std::optional<std::string> note;
    // failed
    std::string error;

    nlohmann::ordered_json to_json() const;
};

using StartOutcome = std::expected<Started, StartError>;
using StartCallback = std::function<void(StartOutcome)>;
using EndCallback = std::function<void(Ended)>;
// The start callback until it is called: taken out before the call, so a second outcome is dropped.
using StartSlot = std::optional<StartCallback>;

void say(StartSlot& slot, StartOutcome outcome);

// The whole recording on the calling thread, with a main context of its own.
void record(Request request, StopReceiver stop, StartCallback on_start, EndCallback on_end);

// True when a stop was asked for: a message taken, or every sender gone.
bool stop_asked(StopReceiver& stop);

// How the recording loop ended.
struct LoopEnd {
    bool by_system = false;
    bool already_ended = false;  // the pipeline reached end-of-stream by itself
    bool source_gone = false;    // the screen source reported an error
    std::optional<std::string> error;
};

// The recording loop: the context's ready work (the portal's Closed signal), the stop channel and
// the pipeline's bus, until one of them ends the recording.
LoopEnd watch(GMainContext* context, const std::shared_ptr<bool>& closed, StopReceiver& stop,
              Pipeline& running);

// The encoder's name in failure texts and its text in Started.
std::string_view encoder_name(VideoEncoder encoder);
std::string_view encoder_label(VideoEncoder encoder);

}  // namespace kestrova::desktop::recorder
