/*
 * Runs the two updater commands and the restart. A check asks a freshly built updater for a newer
 * release and stores the answer in the pending slot; an install takes it out, downloads it with
 * throttled progress events, and on failure puts it back for a retry. The host's make_updater and
 * say are called untested and must be set, while emit_progress and request_restart may be empty.
 */
#include "desktop/updater/service.h"

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/proc.h"
#include "platform/result.h"

namespace kestrova::desktop::updater {

AppImageRecord AppImageRecord::from_environment(std::vector<std::string> args) {
    platform::os::Guard env;
    return AppImageRecord{env.get("APPIMAGE"), env.get("APPDIR"), std::move(args)};
}

std::optional<std::string> cannot_update(const AppImageRecord& record) {
    if (record.appimage) return std::nullopt;
    return std::string(kNotAppImage);
}

void PendingUpdate::replace(std::optional<AvailableUpdate> update) {
    std::lock_guard lock(mu_);
    slot_ = std::move(update);
}

std::optional<AvailableUpdate> PendingUpdate::take() {
    std::lock_guard lock(mu_);
    // Moving out of an optional leaves it engaged, so the exchange writes nullopt; otherwise a
    // second take() would return a moved-from update.
    return std::exchange(slot_, std::nullopt);
}

void PendingUpdate::put_back(AvailableUpdate update) {
    std::lock_guard lock(mu_);
    slot_ = std::move(update);
}

bool PendingUpdate::holding() const {
    std::lock_guard lock(mu_);
    return slot_.has_value();
}

std::optional<nlohmann::ordered_json> ProgressThrottle::on_chunk(size_t chunk,
                                                                 std::optional<uint64_t> total) {
    downloaded_ += chunk;
    // last_reported_ never passes downloaded_, so the subtraction cannot wrap. With 700 KiB chunks
    // the first (716800) stays silent, the second (1433600) reports, and the next MiB counts from
    // there.
    if (downloaded_ - last_reported_ >= kStep || (total && downloaded_ == *total)) {
        last_reported_ = downloaded_;
        nlohmann::ordered_json payload;
        payload["downloaded"] = downloaded_;
        payload["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
        return payload;
    }
    return std::nullopt;
}

std::expected<void, std::string> start_new_image(const AppImageRecord& record) {
    // An empty path passes cannot_update but names no file to start, so it is refused here.
    if (!record.appimage || record.appimage->empty()) {
        return std::unexpected(std::string(kNotAppImage));
    }
    platform::proc::Command cmd(*record.appimage);
    // The first recorded argument is the old program name, which the image path replaces; the size
    // test also keeps begin() + 1 valid for an empty list.
    if (record.args.size() > 1) {
        cmd.args(std::vector<std::string>(record.args.begin() + 1, record.args.end()));
    }
    cmd.set_stdin(platform::proc::Stdio::inherit())
        .set_stdout(platform::proc::Stdio::inherit())
        .set_stderr(platform::proc::Stdio::inherit())
        .new_process_group(true)
        .die_with_parent(false);
    auto child = platform::proc::spawn(cmd);
    if (!child) return std::unexpected(child.error().describe(cmd));
    (void)child->release();
    return {};
}

std::expected<nlohmann::ordered_json, std::string> update_check(const UpdaterHost& host,
                                                                PendingUpdate& pending) {
    if (auto refused = cannot_update(host.record)) return std::unexpected(*refused);
    auto updater = host.make_updater();
    KESTROVA_FORWARD_ERROR(updater);
    auto found = updater->check();
    KESTROVA_FORWARD_ERROR(found);
    if (*found) {
        host.say(fmt::format("[updater] {} -> {} offered", updater->current_version(),
                             (*found)->version));
    } else {
        host.say(fmt::format("[updater] {} is the newest", updater->current_version()));
    }
    // The reply is built before the move below empties the update. Errors have returned by now, so
    // a failed check keeps the earlier find, while a null result clears it.
    nlohmann::ordered_json reply = *found ? update_info(**found) : nlohmann::ordered_json(nullptr);
    pending.replace(std::move(*found));
    return reply;
}

std::expected<void, std::string> update_install(const UpdaterHost& host, PendingUpdate& pending) {
    // Taking before any work makes a second install during this one find the slot empty.
    auto update = pending.take();
    if (!update) return std::unexpected(std::string(kNothingPending));
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        // The line reads the version before put_back moves the update away. Putting back
        // overwrites whatever a check stored in the meantime.
        host.say(fmt::format("[updater] install of {} failed: {}", update->version, text));
        pending.put_back(std::move(*update));
        return std::unexpected(std::move(text));
    };
    auto updater = host.make_updater();
    if (!updater) return fail(updater.error());
    ProgressThrottle throttle;
    auto on_chunk = [&](size_t chunk, std::optional<uint64_t> total) {
        if (auto payload = throttle.on_chunk(chunk, total); payload && host.emit_progress) {
            host.emit_progress(*payload);
        }
    };
    auto done = updater->download_and_install(*update, on_chunk, host.record.appimage.value_or(""),
                                              host.install);
    if (!done) return fail(done.error());
    host.say(fmt::format("[updater] {} installed — restarting", update->version));
    if (host.request_restart) host.request_restart();
    return {};
}

}  // namespace kestrova::desktop::updater
