#include "desktop/commands/module.h"

namespace kestrova_desktop_lib::commands {
namespace {

// A command that takes the request's raw bytes; its own text when the page sent JSON.
auto raw_body(std::string_view json_text) {
    return [json_text](
               const Invocation& inv) -> std::expected<std::tuple<std::string_view>, std::string> {
        if (!inv.body.raw) return std::unexpected(std::string(json_text));
        return std::tuple{std::string_view(inv.body.bytes)};
    };
}

}  // namespace

std::vector<CommandRecord> handoff_commands() {
    const auto path_and_root = arguments(Required<std::string>{"path", &args::read_string},
                                         Optional<std::string>{"projectRoot", &args::read_string});
    const auto file_bytes = arguments(Required<std::string>{"filename", &args::read_string},
                                      Required<std::string>{"bytesB64", &args::read_string});
    return {
        command("open_external", Runs::Main,
                arguments(Required<std::string>{"url", &args::read_string}), unavailable()),
        command("open_file_bytes", Runs::Main,
                arguments(Required<std::string>{"name", &args::read_string},
                          Required<std::string>{"base64", &args::read_string}),
                unavailable()),
        command("save_download", Runs::Main, file_bytes, unavailable()),
        command("save_media_image", Runs::Main, file_bytes, unavailable()),
        command("read_external_file", Runs::Main, path_and_root, unavailable()),
        command("read_external_bytes", Runs::Main, path_and_root, unavailable()),
        command("read_clipboard_image", Runs::Task, no_arguments(), unavailable()),
        command("write_clipboard_image", Runs::Task,
                raw_body("write_clipboard_image expects the raw PNG bytes"), unavailable()),
        command("shrink_image_bytes", Runs::Task,
                raw_body("shrink_image_bytes expects the raw file bytes"), unavailable()),
    };
}

}  // namespace kestrova_desktop_lib::commands
