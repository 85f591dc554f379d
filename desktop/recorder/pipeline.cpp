/*
 * Records the screen by building a GStreamer launch text, playing it, and later ending it so that
 * the MP4 file is complete. start() checks GStreamer, finds an AAC encoder if sound is wanted,
 * parses the text from description(), sets the output path and the size probe, then plays and
 * watches the bus for early errors. Failures are sorted into a StartKind mostly by element name,
 * so the names in description() and the checks in classify() must change together. finish() sends
 * end-of-stream, waits for it on the bus and stops the pipeline. The source text can be replaced
 * process-wide, guarded by seam_mu.
 */
#include "desktop/recorder/pipeline.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"

namespace kestrova::desktop::recorder {
namespace {

// Only a time limit: a slow encoder may fall up to two seconds behind before frames are dropped.
constexpr std::string_view kQueue =
    "queue max-size-buffers=0 max-size-bytes=0 max-size-time=2000000000";
// Both sound branches are brought to this one format, so the mixer gets matching inputs.
constexpr std::string_view kSoundCaps = "audio/x-raw,rate=48000,channels=2";

struct AacChoice {
    const char* factory;
    const char* text;
};
// In order of preference: aac_encoder() takes the first entry whose factory is installed.
constexpr AacChoice kAac[] = {
    {"voaacenc", "voaacenc bitrate=160000"},
    {"avenc_aac", "avenc_aac bitrate=160000"},
    {"fdkaacenc", "fdkaacenc bitrate=160000"},
};

std::mutex seam_mu;
// Hands out a reference, so the caller must hold seam_mu for as long as it uses it.
std::string& seam() {
    static std::string source;
    return source;
}

// The result is the failure: absent means GStreamer is ready. Repeated calls are harmless, so the
// functions that need it first simply call it again.
std::optional<std::string> init() {
    GError* err = nullptr;
    if (gst_init_check(nullptr, nullptr, &err)) return std::nullopt;
    std::string text = fmt::format("GStreamer could not start: {}", err ? err->message : "");
    if (err) g_error_free(err);
    return text;
}

bool has_factory(std::string_view name) {
    // The view may not end in a null byte, hence the copy. A found factory comes with a reference,
    // which is released below.
    GstElementFactory* f = gst_element_factory_find(std::string(name).c_str());
    if (f == nullptr) return false;
    gst_object_unref(f);
    return true;
}

// `device` is a piece of property text with its own leading space, or empty for the default input.
// The result ends in a queue with no link after it, so the caller adds " ! " and the next element.
std::string branch(std::string_view name, std::string_view device) {
    return fmt::format(
        "pulsesrc name={}{} client-name=kestrova-recorder ! audioconvert ! audioresample ! {} ! {}",
        name, device, kSoundCaps, kQueue);
}

// Makes the encoded picture even-sized: on the first caps the source announces, the caps filter
// asks for the size rounded down to even numbers (at least 2).
GstPadProbeReturn even_size_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    // Returning OK keeps the probe in place, so events that come before the caps, such as
    // stream-start, pass through and the probe goes on waiting.
    if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int width = 0;
    int height = 0;
    if (!gst_structure_get_int(s, "width", &width) ||
        !gst_structure_get_int(s, "height", &height)) {
        return GST_PAD_PROBE_OK;
    }
    // 1367 becomes 1366 and 768 stays; 1 would become 0 and is raised to 2.
    auto even = [](int v) { return std::max(2, v - (v % 2 != 0 ? 1 : 0)); };
    // This replaces the filter's whole caps, so the 30/1 rate from the launch text has to be
    // repeated or it would be lost. Square pixels are asked for so that videoscale keeps the
    // picture's shape by adding borders.
    GstCaps* wanted =
        gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, even(width), "height", G_TYPE_INT,
                            even(height), "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
                            "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    // The property takes its own hold on the caps, so the local reference is dropped next.
    g_object_set(G_OBJECT(data), "caps", wanted, nullptr);
    gst_caps_unref(wanted);
    // The probe runs once: the size stays as first set, and a source that changes size later is
    // scaled into it. Removal also releases the reference to the filter held as `data`.
    return GST_PAD_PROBE_REMOVE;
}

struct Failure {
    StartKind kind;
    std::string text;
};

// Errors only, for up to `span`; the first one stops the pipeline and is classified.
std::optional<Failure> watch_bus(GstElement* p, std::chrono::milliseconds span,
                                 VideoEncoder encoder) {
    // When no error comes this blocks for the whole span. It pops in slices of 100 ms, and
    // messages of other types met on the way are discarded.
    GstBus* bus = gst_element_get_bus(p);
    const auto deadline = std::chrono::steady_clock::now() + span;
    std::optional<Failure> failure;
    while (std::chrono::steady_clock::now() < deadline) {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, GST_MESSAGE_ERROR);
        if (m == nullptr) continue;
        gst_element_set_state(p, GST_STATE_NULL);
        std::string text = error_text(m);
        // The name belongs to the message's source object, so the message must live until
        // classify() has read it.
        const char* sender = GST_MESSAGE_SRC(m) != nullptr ? GST_MESSAGE_SRC_NAME(m) : "";
        // Braces evaluate from left to right, so classify() reads the text before it is moved
        // away.
        failure = Failure{classify(sender, text, encoder), std::move(text)};
        gst_message_unref(m);
        break;
    }
    gst_object_unref(bus);
    return failure;
}

}  // namespace

Pipeline::Pipeline(Pipeline&& other) noexcept : element_(std::exchange(other.element_, nullptr)) {}

Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
    if (this != &other) {
        // The new element is put in place first; the old one goes to `dropped`, whose destructor
        // stops and releases it.
        Pipeline dropped(std::exchange(element_, std::exchange(other.element_, nullptr)));
    }
    return *this;
}

Pipeline::~Pipeline() {
    if (element_ == nullptr) return;
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(element_, GST_STATE_NULL);
    gst_object_unref(element_);
}

// Used to look the encoder up in the registry and to recognise it in error texts, so it must be
// the exact factory name.
std::string_view factory_name(VideoEncoder encoder) {
    switch (encoder) {
        case VideoEncoder::Vah264enc:
            return "vah264enc";
        case VideoEncoder::Vaapih264enc:
            return "vaapih264enc";
        case VideoEncoder::X264enc:
            return "x264enc";
        case VideoEncoder::Openh264enc:
            return "openh264enc";
    }
    return "";
}

// Each text sets a key frame at least every 60 frames, which is 2 seconds at the pipeline's 30
// frames a second.
std::string_view element_text(VideoEncoder encoder) {
    switch (encoder) {
        case VideoEncoder::Vah264enc:
            return "vah264enc key-int-max=60";
        case VideoEncoder::Vaapih264enc:
            return "vaapih264enc init-qp=23 keyframe-period=60";
        case VideoEncoder::X264enc:
            return "x264enc pass=qual quantizer=23 speed-preset=ultrafast tune=zerolatency "
                   "key-int-max=60";
        case VideoEncoder::Openh264enc:
            return "openh264enc bitrate=8000000 complexity=low gop-size=60";
    }
    return "";
}

std::vector<VideoEncoder> available_encoders() {
    std::vector<VideoEncoder> out;
    if (init()) return out;
    // This is the order of trial and differs from the enum's numbering: OpenH264 comes before
    // x264.
    for (auto e : {VideoEncoder::Vah264enc, VideoEncoder::Vaapih264enc, VideoEncoder::Openh264enc,
                   VideoEncoder::X264enc}) {
        if (has_factory(factory_name(e))) out.push_back(e);
    }
    return out;
}

std::optional<std::string> aac_encoder() {
    // Does not start GStreamer itself; start() has called init() before it gets here.
    for (const auto& choice : kAac) {
        if (has_factory(choice.factory)) return std::string(choice.text);
    }
    return std::nullopt;
}

std::string description(const PipelineSettings& settings, std::string_view aac) {
    std::string source;
    {
        std::lock_guard lock(seam_mu);
        // Copied under the lock, so the formatting below runs without it.
        source = seam();
    }
    if (source.empty()) {
        source = fmt::format(
            "pipewiresrc name=src fd={} path={} do-timestamp=true always-copy=true "
            "keepalive-time=500",
            settings.descriptor, settings.node);
    }
    // "mux." refers to the muxer by name, though it is only declared at the very end; GStreamer
    // resolves such names after reading the whole text. The trailing space separates this chain
    // from the next.
    std::string out = fmt::format(
        "{} ! {} name=vq ! videoconvert ! videoscale name=vscale add-borders=true ! videorate ! "
        "capsfilter name=vcaps caps=video/x-raw,framerate=30/1 ! {} name=venc ! h264parse ! "
        "queue ! mux. ",
        source, kQueue, element_text(settings.encoder));
    const std::string aac_text =
        fmt::format("audioconvert ! {} name=aenc ! aacparse ! queue ! mux. ", aac);
    const std::string sys = branch("sys", " device=\"@DEFAULT_MONITOR@\"");
    const std::string mic = branch("mic", "");
    if (settings.system_sound && settings.microphone) {
        // Both sources end in "amix.", and the mixer then feeds the single AAC chain. With one
        // source the mixer is left out and the branch runs straight into the encoder.
        out += fmt::format("{} ! amix. {} ! amix. audiomixer name=amix ! {}", sys, mic, aac_text);
    } else if (settings.system_sound) {
        out += fmt::format("{} ! {}", sys, aac_text);
    } else if (settings.microphone) {
        out += fmt::format("{} ! {}", mic, aac_text);
    }
    // The fragment duration is in milliseconds, so the file is written in pieces of about one
    // second instead of one index at the end.
    out += "mp4mux name=mux fragment-duration=1000 ! filesink name=sink";
    return out;
}

StartKind classify(std::string_view sender, std::string_view text, VideoEncoder encoder) {
    // The names compared here are those given in description(). The sender is checked before the
    // text because it says where the error arose.
    if (sender == "venc") return StartKind::Encoder;
    if (sender == "sys" || sender == "mic" || sender == "aenc" || sender == "amix") {
        return StartKind::Sound;
    }
    if (sender == "src") {
        // The encoder refused the stream's format.
        return text.find("not-negotiated") != std::string_view::npos ? StartKind::Encoder
                                                                     : StartKind::Source;
    }
    // For other senders, such as the muxer or the file sink, only a mention of the encoder's
    // factory in the text points to the encoder.
    return text.find(factory_name(encoder)) != std::string_view::npos ? StartKind::Encoder
                                                                      : StartKind::Other;
}

StartKind classify_parse(std::string_view message, VideoEncoder encoder) {
    // A parse error has no sending element, so the message text is all there is to search.
    auto has = [&](std::string_view word) { return message.find(word) != std::string_view::npos; };
    if (has(factory_name(encoder)) || has("venc")) return StartKind::Encoder;
    if (has("pulsesrc") || has("audiomixer") || has("aac") || has("aenc")) return StartKind::Sound;
    return StartKind::Other;
}

PipelineStart start(const PipelineSettings& settings) {
    if (auto failed = init()) return PipelineStart{StartKind::Other, std::move(*failed), {}};
    std::string aac;
    // Without sound no encoder is looked for, and `aac` stays empty because description() then
    // leaves it out.
    if (settings.system_sound || settings.microphone) {
        auto found = aac_encoder();
        if (!found) {
            return PipelineStart{
                StartKind::Sound, "no AAC encoder is installed (voaacenc or avenc_aac)", {}};
        }
        aac = std::move(*found);
    }
    const std::string text = description(settings, aac);

    GError* err = nullptr;
    GstElement* parsed = gst_parse_launch(text.c_str(), &err);
    if (err != nullptr) {
        std::string message = err->message;
        g_error_free(err);
        // GStreamer can return a partly built element together with an error, so both have to be
        // released.
        if (parsed != nullptr) gst_object_unref(parsed);
        return PipelineStart{classify_parse(message, settings.encoder), std::move(message), {}};
    }
    // A text that describes a single element parses to that element and not to a pipeline.
    if (parsed == nullptr || !GST_IS_PIPELINE(parsed)) {
        if (parsed != nullptr) gst_object_unref(parsed);
        return PipelineStart{StartKind::Other, "the recording pipeline did not build", {}};
    }
    // From here `p` owns the pipeline and `parsed` is only borrowed: an early return stops and
    // releases it, and it must not be released by hand.
    Pipeline p(parsed);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(parsed), "sink");
    if (sink == nullptr) {
        return PipelineStart{StartKind::Other, "the recording pipeline has no file sink", {}};
    }
    const std::string location = platform::text::lossy(settings.output.native());
    // Set as a property and not written into the launch text, where spaces or quotes in a path
    // would be parsed as syntax.
    g_object_set(sink, "location", location.c_str(), nullptr);
    gst_object_unref(sink);

    GstElement* vscale = gst_bin_get_by_name(GST_BIN(parsed), "vscale");
    GstElement* vcaps = gst_bin_get_by_name(GST_BIN(parsed), "vcaps");
    if (vscale != nullptr && vcaps != nullptr) {
        GstPad* pad = gst_element_get_static_pad(vscale, "sink");
        if (pad != nullptr) {
            // Installed before playing, or the first caps could pass unseen. The probe gets its
            // own reference to the filter, released by the destroy function, so the local ones can
            // be dropped below.
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, even_size_probe,
                              gst_object_ref(vcaps), gst_object_unref);
            gst_object_unref(pad);
        }
    }
    if (vscale != nullptr) gst_object_unref(vscale);
    if (vcaps != nullptr) gst_object_unref(vcaps);

    // Going to PLAYING is usually asynchronous, so anything but a failure only means that it has
    // begun. Errors in the next two seconds arrive on the bus, and a successful start therefore
    // takes that long to return.
    if (gst_element_set_state(parsed, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        if (auto failed = watch_bus(parsed, std::chrono::seconds(2), settings.encoder)) {
            return PipelineStart{failed->kind, std::move(failed->text), {}};
        }
        return PipelineStart{StartKind::Started, {}, std::move(p)};
    }
    // The state change failed at once; the bus may still hold the error that explains it, so it is
    // given half a second.
    auto failed = watch_bus(parsed, std::chrono::milliseconds(500), settings.encoder);
    // watch_bus() stops the pipeline only when it finds an error; this covers the case where it
    // found none.
    gst_element_set_state(parsed, GST_STATE_NULL);
    if (failed) return PipelineStart{failed->kind, std::move(failed->text), {}};
    return PipelineStart{StartKind::Other, "the recording did not start", {}};
}

std::optional<std::string> finish(Pipeline& pipeline, bool source_gone, bool already_ended,
                                  std::chrono::milliseconds limit) {
    GstElement* p = pipeline.get();
    // Nothing to end counts as success.
    if (p == nullptr) return std::nullopt;
    std::optional<std::string> failure;
    // When the stream has already ended there is no second end-of-stream to wait for, so the
    // pipeline is only stopped.
    if (!already_ended) {
        gst_element_send_event(p, gst_event_new_eos());
        if (source_gone) {
            // The screen source is gone and will not end its stream itself.
            if (GstElement* vq = gst_bin_get_by_name(GST_BIN(p), "vq")) {
                if (GstPad* pad = gst_element_get_static_pad(vq, "sink")) {
                    // The muxer finishes once all its inputs have ended. Ending the video branch
                    // at its first queue lets frames already queued drain through the encoder to
                    // the file.
                    gst_pad_send_event(pad, gst_event_new_eos());
                    gst_object_unref(pad);
                }
                gst_object_unref(vq);
            }
        }
        GstBus* bus = gst_element_get_bus(p);
        for (;;) {
            // The limit applies to each wait, not to the whole loop: with 10 seconds, a message
            // after 9 starts a new 10.
            GstMessage* m =
                gst_bus_timed_pop(bus, static_cast<GstClockTime>(limit.count()) * GST_MSECOND);
            if (m == nullptr) {
                failure = "the recording took more than 10 seconds to end";
                break;
            }
            const auto type = GST_MESSAGE_TYPE(m);
            if (type == GST_MESSAGE_EOS) {
                gst_message_unref(m);
                break;
            }
            if (type == GST_MESSAGE_ERROR) {
                failure = error_text(m);
                gst_message_unref(m);
                break;
            }
            gst_message_unref(m);
        }
        gst_object_unref(bus);
    }
    // Reached on success, error and timeout alike. It must come after the wait, because stopping
    // earlier would cut off data still on its way to the file.
    gst_element_set_state(p, GST_STATE_NULL);
    return failure;
}

bool is_from(GstMessage* message, std::string_view element) {
    GstObject* src = GST_MESSAGE_SRC(message);
    // A message may have no source object; it then matches no element.
    if (src == nullptr) return false;
    const char* name = GST_OBJECT_NAME(src);
    return name != nullptr && element == name;
}

std::string error_text(GstMessage* message) {
    if (message == nullptr || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return {};
    GError* err = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &err, &debug);
    std::string text = err != nullptr ? err->message : "";
    // The debug text goes in brackets after the message, as in "message (debug)".
    if (debug != nullptr && *debug != '\0') text = fmt::format("{} ({})", text, debug);
    // Both values belong to this function after parsing. g_free accepts null, g_error_free does
    // not.
    if (err != nullptr) g_error_free(err);
    g_free(debug);
    return text;
}

std::optional<std::string> readiness() {
    // Must come first: the plugin lookups below need a started GStreamer, and available_encoders()
    // would hide a failed start behind an empty list.
    if (auto failed = init()) return failed;
    if (!has_factory("pipewiresrc")) {
        return std::string("GStreamer's PipeWire plugin is not installed (gstreamer1.0-pipewire)");
    }
    if (available_encoders().empty()) {
        return std::string(
            "No H.264 encoder is installed (GStreamer's x264, OpenH264 or VA plugins)");
    }
    return std::nullopt;
}

void set_source_for_tests(std::string source) {
    std::lock_guard lock(seam_mu);
    // Takes effect at the next description() call; a pipeline already built keeps its source.
    seam() = std::move(source);
}

}  // namespace kestrova::desktop::recorder
