/*
 * Carries one screen recording from the first portal call to the named file, all on the calling
 * thread. record() gives that thread its own GLib main context and enters run(), which gets a
 * stream from the portal, tries encoders until a pipeline starts, waits in watch() until something
 * ends the recording, and then names the file. The start outcome leaves through say(), and the end
 * callback follows only a recording that did start. Paths that fail before that remove the
 * temporary file first and report afterwards.
 */
#include "desktop/recorder/recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "desktop/recorder/names.h"
#include "desktop/recorder/portal.h"
#include "platform/os.h"
#include "platform/text.h"

namespace kestrova::desktop::recorder {
namespace {

using nlohmann::ordered_json;

// A bit mask of the portal's source types, 1 for a monitor and 2 for a window, so the picker may
// offer both.
constexpr uint32_t kMonitorAndWindow = 3;

// An empty list gives no note at all instead of an empty string, so to_json() writes null. Two
// notes "a" and "b" become "a; b".
std::optional<std::string> joined(const std::vector<std::string>& notes) {
    if (notes.empty()) return std::nullopt;
    std::string out = notes.front();
    for (std::size_t i = 1; i < notes.size(); ++i) out += "; " + notes[i];
    return out;
}

// Keeps the portal's cancelled flag; the other start failures in run() and record() set it to
// false.
StartError from_portal(PortalError e) {
    return StartError{e.cancelled, std::move(e.text)};
}

// Keeps the name reserved between attempts: the file stays, emptied, until the last attempt.
void empty_file(const fs::path& p) {
    (void)::truncate(p.c_str(), 0);
}

// Sets the variable to -1 as it closes, so a second call does nothing. A number closed twice could
// by then belong to another open file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

void run(GMainContext* context, Request& request, StopReceiver& stop, StartSlot& slot,
         EndCallback& on_end) {
    // Phase A: the portal and the desktop's picker.
    auto connected = Portal::connect(context);
    if (!connected) {
        ::unlink(request.temporary.c_str());
        say(slot, std::unexpected(StartError{false, std::move(connected.error())}));
        return;
    }
    Portal& portal = *connected;
    auto session = portal.create_session();
    if (!session) {
        ::unlink(request.temporary.c_str());
        say(slot, std::unexpected(from_portal(std::move(session.error()))));
        return;
    }
    // For failures after create_session() succeeded: the two earlier exits have no session to
    // close.
    auto fail_start = [&](StartError error) {
        portal.close_session(*session);
        ::unlink(request.temporary.c_str());
        say(slot, std::unexpected(std::move(error)));
    };
    if (auto selected = portal.select_sources(*session, kMonitorAndWindow); !selected) {
        fail_start(from_portal(std::move(selected.error())));
        return;
    }
    // The predicate lets a stop be noticed during this step too, before there is any pipeline to
    // stop.
    auto streams =
        portal.start(*session, request.parent_window, [&stop] { return stop_asked(stop); });
    if (!streams) {
        fail_start(from_portal(std::move(streams.error())));
        return;
    }
    // Only the first stream is recorded. front() relies on a successful start() giving at least
    // one.
    const PortalStream stream = streams->front();

    // Phase B: the pipeline, encoder after encoder.
    const auto candidates = available_encoders();
    // Reported as it stands only when no candidate exists; each encoder failure overwrites it, so
    // otherwise the last failure is the one told.
    std::string last_error =
        "no H.264 encoder is installed (GStreamer's x264, OpenH264 or VA plugins)";
    // Goes false at the first sound failure and stays false for later encoders too; its final
    // value becomes Started::sound.
    bool sound_wanted = request.system_sound || request.microphone;
    std::optional<std::string> sound_note;
    // Advances only after an encoder failure; a sound failure repeats the same index once. With
    // two encoders where sound fails first and then encoder 0, the attempts are 0 with sound, 0
    // without, 1 without: at most one more than there are candidates.
    std::size_t index = 0;
    int descriptor = -1;
    Pipeline running;
    while (index < candidates.size()) {
        auto fd = portal.open_pipewire_remote(*session);
        if (!fd) {
            fail_start(StartError{false, std::move(fd.error())});
            return;
        }
        descriptor = *fd;
        PipelineSettings settings;
        settings.output = request.temporary;
        settings.descriptor = descriptor;
        settings.node = stream.node_id;
        settings.encoder = candidates[index];
        // Both sources hang on sound_wanted, so a sound failure drops system sound and microphone
        // together, even if only one of them was at fault.
        settings.system_sound = sound_wanted && request.system_sound;
        settings.microphone = sound_wanted && request.microphone;
        auto attempt = start(settings);
        if (attempt.kind == StartKind::Started) {
            running = std::move(attempt.pipeline);
            // Leaves before close_fd(), so the descriptor stays open while the pipeline runs; the
            // end of run() closes it.
            break;
        }
        close_fd(descriptor);
        if (attempt.kind == StartKind::Encoder) {
            last_error = fmt::format("{} did not work here: {}", encoder_name(candidates[index]),
                                     attempt.text);
            ++index;
            empty_file(request.temporary);
        } else if (attempt.kind == StartKind::Sound && sound_wanted) {
            // Runs at most once, because the branch needs sound_wanted. A sound failure from an
            // attempt without sound falls through to the last branch and ends the start instead of
            // repeating this index for ever.
            sound_note = fmt::format("Recording without sound: {}", attempt.text);
            sound_wanted = false;
            empty_file(request.temporary);
        } else {
            fail_start(StartError{false, std::move(attempt.text)});
            return;
        }
    }
    if (!running) {
        fail_start(StartError{false, std::move(last_error)});
        return;
    }

    // Phase C: recording.
    Started started;
    started.width = stream.width;
    started.height = stream.height;
    started.source = stream.source_type == 2 ? "window" : "screen";
    // index still names the encoder that worked, since success left the loop without incrementing
    // it.
    started.encoder = std::string(encoder_label(candidates[index]));
    started.sound = sound_wanted;
    started.note = sound_note;
    // Shared ownership, because callbacks queued on the context can still hold the flag after
    // run() has returned. The watch is set before the start is reported, so a session closed
    // during that callback is still noticed.
    auto closed = std::make_shared<bool>(false);
    const unsigned closed_watch = portal.watch_closed(*session, closed);
    // A steady clock, so a change of the system time during the recording does not distort the
    // length.
    const auto began = std::chrono::steady_clock::now();
    say(slot, std::move(started));
    LoopEnd end = watch(context, closed, stop, running);
    const double seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::steady_clock::now() - began)
                                                   .count()) /
                           1e9;

    // Phase D: the file.
    const auto finish_failure = finish(running, end.source_gone, end.already_ended);
    // The session is closed only after finish() has run, so the stream is not taken away while the
    // pipeline is still being brought to its end.
    portal.unwatch(closed_watch);
    portal.close_session(*session);

    Ended ended;
    struct stat st {};
    // The file on disk decides between saved and failed, not the errors: a pipeline that broke off
    // after writing some data still gives a saved recording, with the trouble told in its note.
    if (::stat(request.temporary.c_str(), &st) == 0 && st.st_size > 0) {
        auto placed = place(request.temporary, request.final_path, request.stem, request.extension);
        if (!placed) {
            ended.error = fmt::format("the recording could not be named {}: {}",
                                      platform::text::lossy(request.final_path.native()),
                                      platform::os::error_text(placed.error()));
        } else {
            ended.saved = true;
            // Taken from what place() returned, since that can differ from final_path when another
            // file took the name meanwhile.
            ended.file = platform::text::lossy(placed->native());
            ended.bytes = static_cast<uint64_t>(st.st_size);
            ended.seconds = seconds;
            ended.by_system = end.by_system;
            std::vector<std::string> notes;
            if (sound_note) notes.push_back(*sound_note);
            if (end.error) notes.push_back(fmt::format("it stopped early: {}", *end.error));
            if (finish_failure) {
                notes.push_back(
                    fmt::format("its end was not written cleanly: {}", *finish_failure));
            }
            ended.note = joined(notes);
        }
    } else {
        ::unlink(request.temporary.c_str());
        // The loop's error comes before the one from finish(), as it happened first.
        ended.error = end.error        ? *end.error
                      : finish_failure ? *finish_failure
                                       : std::string("nothing was recorded");
    }
    if (on_end) {
        auto callback = std::exchange(on_end, nullptr);
        callback(std::move(ended));
    }
    close_fd(descriptor);
}

}  // namespace

ordered_json Started::to_json() const {
    ordered_json j;
    j["width"] = width;
    j["height"] = height;
    j["source"] = source;
    j["encoder"] = encoder;
    j["sound"] = sound;
    j["note"] = note ? ordered_json(*note) : ordered_json(nullptr);
    return j;
}

// The keys depend on "state": a failed recording carries only "error", so a reader has to look at
// the state first.
ordered_json Ended::to_json() const {
    ordered_json j;
    if (saved) {
        j["state"] = "saved";
        j["file"] = file;
        j["bytes"] = bytes;
        j["seconds"] = seconds;
        j["bySystem"] = by_system;
        j["note"] = note ? ordered_json(*note) : ordered_json(nullptr);
    } else {
        j["state"] = "failed";
        j["error"] = error;
    }
    return j;
}

std::string_view encoder_name(VideoEncoder encoder) {
    return factory_name(encoder);
}

std::string_view encoder_label(VideoEncoder encoder) {
    switch (encoder) {
        case VideoEncoder::Vah264enc:
        case VideoEncoder::Vaapih264enc:
            return "the graphics card";
        case VideoEncoder::Openh264enc:
            return "OpenH264";
        case VideoEncoder::X264enc:
            return "x264";
    }
    return "";
}

// The slot is emptied before the call, so a callback that leads back here finds nothing left to
// call. An empty function in the slot is used up silently.
void say(StartSlot& slot, StartOutcome outcome) {
    if (!slot) return;
    StartCallback callback = std::move(*slot);
    slot.reset();
    if (callback) callback(std::move(outcome));
}

// Takes the message out of the channel, so a caller must act on the first true. With all senders
// gone the answer stays true, which ends a recording that nobody could stop any more.
bool stop_asked(StopReceiver& stop) {
    if (stop.try_recv()) return true;
    return stop.is_closed();
}

// The order of the checks settles ties: if the desktop closed the session and a stop is waiting
// too, the end counts as by_system. A plain stop leaves LoopEnd at its defaults.
LoopEnd watch(GMainContext* context, const std::shared_ptr<bool>& closed, StopReceiver& stop,
              Pipeline& running) {
    LoopEnd end;
    GstBus* bus = gst_element_get_bus(running.get());
    for (;;) {
        // FALSE means it never waits: it only runs callbacks that are ready. Without it the Closed
        // signal would not be dispatched and *closed would stay false.
        while (g_main_context_iteration(context, FALSE)) {
        }
        if (*closed) {
            end.by_system = true;
            break;
        }
        if (stop_asked(stop)) break;
        // This wait paces the loop: while the bus is quiet, a stop or a closed session is noticed
        // after about 100 ms at most.
        GstMessage* m = gst_bus_timed_pop(bus, 100 * GST_MSECOND);
        bool leave = false;
        while (m != nullptr) {
            const auto type = GST_MESSAGE_TYPE(m);
            if (type == GST_MESSAGE_EOS) {
                end.by_system = true;
                end.already_ended = true;
                leave = true;
            } else if (type == GST_MESSAGE_ERROR && is_from(m, "src")) {
                // Counted as an end by the system, so end.error stays empty and the saved file
                // gets no "it stopped early" note.
                end.by_system = true;
                end.source_gone = true;
                leave = true;
            } else if (type == GST_MESSAGE_ERROR) {
                end.error = error_text(m);
                leave = true;
            }
            // Released before leaving, so the message that ends the loop is freed as well.
            gst_message_unref(m);
            if (leave) break;
            m = gst_bus_timed_pop(bus, 100 * GST_MSECOND);
        }
        if (leave) break;
    }
    gst_object_unref(bus);
    return end;
}

void record(Request request, StopReceiver stop, StartCallback on_start, EndCallback on_end) {
    StartSlot slot(std::move(on_start));
    GMainContext* context = g_main_context_new();
    if (g_main_context_acquire(context)) {
        // Makes this the thread's default context, so GLib sources and signal subscriptions made
        // inside run() land here, where watch() iterates them.
        g_main_context_push_thread_default(context);
        run(context, request, stop, slot, on_end);
        g_main_context_pop_thread_default(context);
        g_main_context_release(context);
    } else {
        ::unlink(request.temporary.c_str());
        say(slot,
            std::unexpected(StartError{false, "the recorder could not take its own event loop"}));
    }
    // A start callback never called is dropped: the command side sees its answer channel close.
    slot.reset();
    on_end = nullptr;
    // Signal callbacks still queued on the context hold references to what they set; run them
    // away before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
}

}  // namespace kestrova::desktop::recorder
