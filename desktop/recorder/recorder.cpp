/*
 * Runs the command side of a recording: start reserves a file name, claims the one active slot in
 * RecorderState and hands the work to a detached thread that calls record. It then blocks on a
 * one-shot channel until that thread says whether the recording runs, while stop and stop_on_exit
 * reach the thread through the sender kept in the slot. The slot is read and changed under
 * state.mu. Several cleanup paths may call release for the same recording, and the id makes a late
 * call leave a newer recording alone.
 */
#include "desktop/recorder/recorder.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "desktop/recorder/names.h"
#include "desktop/recorder/parent.h"
#include "desktop/recorder/pipeline.h"
#include "desktop/recorder/portal.h"
#include "desktop/recorder/recording.h"
#include "platform/os.h"
#include "platform/result.h"

namespace kestrova::desktop::recorder {

using nlohmann::ordered_json;

namespace {

constexpr const char* kNoScreenShare =
    "This desktop has no screen-share service (xdg-desktop-portal with a ScreenCast backend)";

// Whether the desktop's screen-cast service answers now, asked the way a recording asks it.
std::optional<std::string> portal_readiness() {
    GMainContext* context = g_main_context_new();
    std::optional<std::string> reason;
    {
        // The inner block ends the portal connection before the context it was given is
        // unreferenced.
        auto connected = Portal::connect(context);
        if (!connected) {
            reason = std::move(connected.error());
        } else if (!connected->property_u32("version")) {
            // A connection alone is not enough: without a readable version property the service
            // counts as missing.
            reason = kNoScreenShare;
        }
    }
    g_main_context_unref(context);
    return reason;
}

}  // namespace

ordered_json supported() {
    auto reason = readiness();
    // The first reason wins, so the portal is asked only when readiness found nothing wrong.
    if (!reason) reason = portal_readiness();
    ordered_json j;
    j["supported"] = !reason.has_value();
    j["reason"] = reason ? ordered_json(*reason) : ordered_json(nullptr);
    j["how"] = "shell";
    return j;
}

bool stop(RecorderState& state) {
    std::lock_guard lock(state.mu);
    if (!state.active) return false;
    std::monostate message;
    // The slot stays filled until release clears it, so a second stop before then can also report
    // delivery.
    return state.active->stop.try_send(message);
}

void stop_on_exit(RecorderState* state) {
    if (state == nullptr) return;
    {
        std::lock_guard lock(state->mu);
        if (!state->active) return;
        std::monostate message;
        if (!state->active->stop.try_send(message)) return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return;
        {
            // The lock is dropped before the sleep because the recording thread needs the same
            // mutex to clear the slot.
            std::lock_guard lock(state->mu);
            if (!state->active) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool release(RecorderState& state, uint64_t id) {
    // Declared outside the locked block, so the sender is destroyed after the mutex is unlocked.
    std::optional<Active> gone;
    {
        std::lock_guard lock(state.mu);
        if (!state.active || state.active->id != id) return false;
        gone = std::move(state.active);
        // A moved-from optional still holds a value; without the reset the slot would keep reading
        // as active.
        state.active.reset();
    }
    // Dropping the sender closes the stop channel.
    return true;
}

bool after_thread(RecorderState& state, uint64_t id, bool reported_end,
                  const std::filesystem::path& temporary, const Shell& shell) {
    // The file is removed only by the call that cleared the slot, since release fails for an id no
    // longer held.
    if (reported_end || !release(state, id)) return false;
    ::unlink(temporary.c_str());
    if (shell.emit) {
        Ended ended;
        ended.error = "The recorder stopped unexpectedly";
        (void)shell.emit("screen-recorder", ended.to_json());
    }
    return true;
}

std::expected<ordered_json, std::string> start(const std::shared_ptr<RecorderState>& state,
                                               const Shell& shell, const StartArguments& args) {
    auto folder = target_folder(args.project_root);
    KESTROVA_FORWARD_ERROR(folder);
    const std::string stem = safe_stem(args.name);
    // The name is held from the moment it is chosen: its hidden file exists from here on.
    auto reserved = reserve(*folder, stem, "mp4");
    if (!reserved) {
        return std::unexpected(fmt::format("the recording could not be begun in video/media: {}",
                                           platform::os::error_text(reserved.error())));
    }
    ::close(reserved->fd);

    // The id is taken before the slot is checked, so a refused start uses one up too.
    const uint64_t id = NEXT_RECORDING_ID.fetch_add(1);
    auto [stop_sender, stop_receiver] = platform::rt::unbounded_channel<std::monostate>();
    {
        // Check and claim share one lock, so of two simultaneous starts just one gets the slot.
        // The loser removes its own reservation.
        std::lock_guard lock(state->mu);
        if (state->active) {
            ::unlink(reserved->temporary.c_str());
            return std::unexpected(std::string("A recording is already running"));
        }
        state->active = Active{std::move(stop_sender), id};
    }

    const std::string handle = export_handle(shell);
    Request request;
    request.temporary = reserved->temporary;
    request.final_path = reserved->final_path;
    request.parent_window = handle;
    request.system_sound = args.system_sound;
    request.microphone = args.microphone;
    request.stem = stem;
    request.extension = "mp4";

    auto [outcome_sender, outcome_receiver] = platform::rt::oneshot<StartOutcome>();
    auto on_start = [state, id,
                     sender = std::make_shared<platform::rt::OneshotSender<StartOutcome>>(
                         std::move(outcome_sender))](StartOutcome outcome) {
        // A failed start frees the slot before it answers, so the caller can start again as soon
        // as it has the error.
        if (!outcome) release(*state, id);
        (void)sender->send(std::move(outcome));
    };
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto on_end = [state, id, emit = shell.emit, reported](Ended ended) {
        // Setting the flag first makes after_thread stand back. The slot is freed before the event
        // goes out, so a listener already finds the recorder idle.
        reported->store(true);
        release(*state, id);
        if (emit) (void)emit("screen-recorder", ended.to_json());
    };
    try {
        std::thread thread([request = std::move(request), receiver = std::move(stop_receiver),
                            on_start = std::move(on_start), on_end = std::move(on_end), state, id,
                            reported, shell]() mutable {
            pthread_setname_np(pthread_self(), "screen-recorder");
            // Copied before request is moved into record, because after_thread needs the path
            // afterwards.
            const fs::path temporary = request.temporary;
            try {
                record(std::move(request), std::move(receiver), std::move(on_start),
                       std::move(on_end));
            } catch (...) {
                // The command side sees its answer channel close; what the recording held is
                // given back below.
            }
            (void)after_thread(*state, id, reported->load(), temporary, shell);
        });
        thread.detach();
    } catch (const std::system_error& e) {
        // The thread never ran, so neither callback nor after_thread will clean up; the slot,
        // handle and file are given back here.
        release(*state, id);
        release(shell, handle);
        ::unlink(reserved->temporary.c_str());
        return std::unexpected(fmt::format("The recorder could not start: {}",
                                           platform::os::error_text(e.code().value())));
    }

    auto outcome = outcome_receiver.recv();
    release(shell, handle);
    if (!outcome) {
        // The thread ended without a word; it releases the recording and its file itself.
        return std::unexpected(std::string("The recorder stopped unexpectedly"));
    }
    if (!*outcome) {
        // on_start has normally cleared the slot by now; the id keeps this repeat from touching a
        // newer recording.
        release(*state, id);
        if (outcome->error().cancelled) return std::unexpected(std::string("cancelled"));
        return std::unexpected(std::move(outcome->error().text));
    }
    return (*outcome)->to_json();
}

}  // namespace kestrova::desktop::recorder
