#include <cstdint>

#include "desktop/commands/module.h"
#include "desktop/recorder/recorder.h"
#include "desktop/recorder/web.h"

namespace kestrova_desktop_lib::commands {
namespace {

namespace recorder = screen_recorder;

// The recorder's view of the application, for the window that made the call.
recorder::Shell shell_for(const Invocation& inv, const ManagedState& s) {
    recorder::Shell shell;
    const auto app = s.app->get();
    shell.emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
        return app.emit(event, payload);
    };
    shell.run_on_main = [app](std::function<void()> step) {
        return app.run_on_main(std::move(step)).has_value();
    };
    shell.window = [app, label = inv.window_label]() { return app.gtk_window(label); };
    return shell;
}

// The header and the body kind are the sink's to check, in its order; the raw chunk goes with them.
[[nodiscard]] std::expected<std::tuple<>, std::string> append_arguments(const Invocation&) {
    return std::tuple<>{};
}

}  // namespace

std::vector<CommandRecord> recorder_commands() {
    return {
        command("recorder_supported", Runs::Task, no_arguments(),
                [](auto&&, Invocation& inv, const ManagedState&) {
                    inv.responder.resolve_ordered(recorder::supported());
                }),
        command("recorder_start", Runs::Task,
                arguments(Required<std::string>{"projectRoot", &args::read_path},
                          Required<std::string>{"name", &args::read_path},
                          Required<bool>{"systemSound", &args::read_bool},
                          Required<bool>{"microphone", &args::read_bool}),
                [](auto&& a, Invocation& inv, const ManagedState& s) {
                    auto& [root, name, sound, mic] = a;
                    answer(inv, recorder::linux::start(
                                    s.recorder, shell_for(inv, s),
                                    recorder::StartArguments{root, name, sound, mic}));
                }),
        command("recorder_stop", Runs::Main, no_arguments(),
                [](auto&&, Invocation& inv, const ManagedState& s) {
                    inv.responder.resolve(json(recorder::stop(*s.recorder)));
                }),
        command("recorder_file_open", Runs::Task,
                arguments(Required<std::string>{"projectRoot", &args::read_path},
                          Required<std::string>{"name", &args::read_path},
                          Required<std::string>{"kind", &args::read_string}),
                [](auto&& a, Invocation& inv, const ManagedState& s) {
                    auto& [root, name, kind] = a;
                    answer(inv, recorder::web::open(*s.web_files, root, name, kind));
                }),
        command("recorder_file_append", Runs::Task, &append_arguments,
                [](auto&&, Invocation& inv, const ManagedState& s) {
                    const auto header = inv.header("x-recording");
                    answer(inv,
                           recorder::web::append(
                               *s.web_files,
                               header ? std::optional<std::string_view>(*header) : std::nullopt,
                               inv.body.raw, inv.body.bytes));
                }),
        command("recorder_file_close", Runs::Task,
                arguments(Required<uint64_t>{"id", &args::read_u64},
                          Required<bool>{"keep", &args::read_bool}),
                [](auto&& a, Invocation& inv, const ManagedState& s) {
                    auto& [id, keep] = a;
                    answer(inv, recorder::web::close(*s.web_files, id, keep));
                }),
    };
}

}  // namespace kestrova_desktop_lib::commands
