/*
 * Serves two ways of recording: one that the recorder in the managed state runs itself, started
 * and stopped here, and one in which the page supplies the data and the web sink writes it to a
 * file. For the second, the id answered by open is named in the x-recording header of each append
 * and passed to close, which ends it. The handlers unpack the arguments and pass them on, and the
 * recorder's result becomes the answer.
 */
#include <cstdint>

#include "desktop/commands/module.h"
#include "desktop/recorder/recorder.h"
#include "desktop/recorder/web.h"

namespace kestrova::desktop {
namespace {

// The recorder's view of the application, for the window that made the call.
recorder::Shell shell_for(const platform::shell::Invocation& inv, const ManagedState& s) {
    recorder::Shell shell;
    // Each callback gets its own copy of app, and the window one a copy of the label, so the Shell
    // holds no reference to inv and can be kept after the call is answered.
    const auto app = s.app->get();
    shell.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
        return app.emit(event, payload);
    };
    shell.run_on_main = [app](std::function<void()> step) {
        // Just success or failure is passed on; the error's details are dropped.
        return app.run_on_main(std::move(step)).has_value();
    };
    // The window is looked up by its label whenever the recorder asks, not once here.
    shell.window = [app, label = inv.window_label]() { return app.gtk_window(label); };
    return shell;
}

// The header and the body kind are the sink's to check, in its order; the raw chunk goes with them.
[[nodiscard]] std::expected<std::tuple<>, std::string> append_arguments(
    const platform::shell::Invocation&) {
    // This reader cannot fail, so a call without the header still reaches the handler, which takes
    // both header and body from the invocation.
    return std::tuple<>{};
}

// One chunk of a recording made in the page: what its recorder gives per time slice, seconds of
// video (ten seconds of a 4K screen at 50 Mbit/s fit).
constexpr std::uint64_t kMaxRecordingChunk = std::uint64_t{64} << 20;

}  // namespace

std::vector<CommandRecord> recorder_commands() {
    return {
        command("recorder_supported", Runs::Task, no_arguments(),
                [](auto&&, platform::shell::Invocation& inv, const ManagedState&) {
                    inv.responder.resolve_ordered(recorder::supported());
                }),
        command("recorder_start", Runs::Task,
                arguments(Required<std::string>{"projectRoot", &platform::shell::read_path},
                          Required<std::string>{"name", &platform::shell::read_path},
                          Required<bool>{"systemSound", &platform::shell::read_bool},
                          Required<bool>{"microphone", &platform::shell::read_bool}),
                [](auto&& a, platform::shell::Invocation& inv, const ManagedState& s) {
                    auto& [root, name, sound, mic] = a;
                    answer(inv, recorder::start(s.recorder, shell_for(inv, s),
                                                recorder::StartArguments{root, name, sound, mic}));
                }),
        command("recorder_stop", Runs::Main, no_arguments(),
                [](auto&&, platform::shell::Invocation& inv, const ManagedState& s) {
                    // Answers false, not an error, when nothing is being recorded.
                    inv.responder.resolve(json(recorder::stop(*s.recorder)));
                }),
        command("recorder_file_open", Runs::Task,
                arguments(Required<std::string>{"projectRoot", &platform::shell::read_path},
                          Required<std::string>{"name", &platform::shell::read_path},
                          Required<std::string>{"kind", &platform::shell::read_string}),
                [](auto&& a, platform::shell::Invocation& inv, const ManagedState& s) {
                    auto& [root, name, kind] = a;
                    answer(inv, recorder::open(*s.web_files, root, name, kind));
                }),
        command(
            "recorder_file_append", Runs::Task, &append_arguments,
            [](auto&&, platform::shell::Invocation& inv, const ManagedState& s) {
                // Kept in a local because the view handed to append points into it. An absent
                // header goes on as nullopt, and append words the refusal.
                const auto header = inv.header("x-recording");
                answer(inv, recorder::append(
                                *s.web_files,
                                header ? std::optional<std::string_view>(*header) : std::nullopt,
                                inv.body.raw, inv.body.bytes));
            },
            kMaxRecordingChunk),
        command("recorder_file_close", Runs::Task,
                arguments(Required<uint64_t>{"id", &platform::shell::read_u64},
                          Required<bool>{"keep", &platform::shell::read_bool}),
                [](auto&& a, platform::shell::Invocation& inv, const ManagedState& s) {
                    auto& [id, keep] = a;
                    // After three bytes were appended, closing with keep set answers the file's
                    // path and "bytes":3. The id is no longer open afterwards, so a second close
                    // is rejected.
                    answer(inv, recorder::close(*s.web_files, id, keep));
                }),
    };
}

}  // namespace kestrova::desktop
