#pragma once

// The media pipeline of a native recording: the PipeWire stream of the screen-cast portal, made
// even-sized and 30 frames a second, encoded as H.264 and written as MP4, with AAC sound from the
// system output and the microphone when wanted. One launch description, parsed by GStreamer.

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop::recorder {

enum class VideoEncoder { Vah264enc = 0, Vaapih264enc = 1, X264enc = 2, Openh264enc = 3 };

std::string_view factory_name(VideoEncoder encoder);
std::string_view element_text(VideoEncoder encoder);

// The installed H.264 encoders in the order they are tried: the graphics card's first, the
// software x264 last.
std::vector<VideoEncoder> available_encoders();

struct PipelineSettings {
    std::filesystem::path output;
    int descriptor = -1;  // the portal's PipeWire descriptor; the caller keeps it
    uint32_t node = 0;
    VideoEncoder encoder = VideoEncoder::X264enc;
    bool system_sound = false;
    bool microphone = false;
};

// A running (or stopped) pipeline, owned by one holder; dropping it sets it to NULL.
class Pipeline {
  public:
    Pipeline() = default;
    explicit Pipeline(GstElement* element) : element_(element) {}
    Pipeline(Pipeline&& other) noexcept;
    Pipeline& operator=(Pipeline&& other) noexcept;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline();

    GstElement* get() const { return element_; }
    explicit operator bool() const { return element_ != nullptr; }

  private:
    GstElement* element_ = nullptr;
};

enum class StartKind {
    Encoder,  // the video encoder failed: the next may work
    Sound,    // a sound element failed, or no AAC encoder exists: try without sound
    Source,   // the screen source failed
    Other,
    Started,
};

struct PipelineStart {
    StartKind kind = StartKind::Other;
    std::string text;   // the failure's text
    Pipeline pipeline;  // when Started
};

// The launch description; `aac` is the AAC encoder's element text (unused without sound).
std::string description(const PipelineSettings& settings, std::string_view aac);
// The first installed AAC encoder's element text.
std::optional<std::string> aac_encoder();

PipelineStart start(const PipelineSettings& settings);

inline constexpr std::chrono::seconds kFinishLimit{10};
// Ends the file (end-of-stream) and waits for it; absent on success. Always leaves the pipeline
// in the NULL state. `limit` is how long bus silence may last.
std::optional<std::string> finish(Pipeline& pipeline, bool source_gone, bool already_ended,
                                  std::chrono::milliseconds limit = kFinishLimit);

bool is_from(GstMessage* message, std::string_view element);
std::string error_text(GstMessage* message);

// How a failure reported by element `sender` (empty: none) with `text` is classified.
StartKind classify(std::string_view sender, std::string_view text, VideoEncoder encoder);
// How a parse failure is classified.
StartKind classify_parse(std::string_view message, VideoEncoder encoder);

// Absent when recording can work; otherwise what is missing.
std::optional<std::string> readiness();

// Tests and benchmarks replace the screen source with another source text (it must name its
// element "src"); empty restores the PipeWire source. Process-wide.
void set_source_for_tests(std::string source);

}  // namespace kestrova::desktop::recorder
