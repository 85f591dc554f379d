#include <charconv>
#include <cstdint>

#include "desktop/commands/module.h"

namespace kestrova_desktop_lib::commands {
namespace {

// The file id in "x-recording", then the raw chunk.
std::expected<std::tuple<uint64_t, std::string_view>, std::string> append_arguments(
    const Invocation& inv) {
    const auto id_text = inv.header("x-recording");
    uint64_t id = 0;
    bool ok = id_text.has_value() && !id_text->empty();
    if (ok) {
        const auto [ptr, ec] =
            std::from_chars(id_text->data(), id_text->data() + id_text->size(), id);
        ok = ec == std::errc{} && ptr == id_text->data() + id_text->size();
    }
    if (!ok)
        return std::unexpected(std::string("recorder_file_append needs the x-recording header"));
    if (!inv.body.raw) {
        return std::unexpected(
            std::string("recorder_file_append takes a raw body (a Uint8Array), not JSON"));
    }
    return std::tuple{id, std::string_view(inv.body.bytes)};
}

}  // namespace

std::vector<CommandRecord> recorder_commands() {
    return {
        command("recorder_supported", Runs::Task, no_arguments(), unavailable()),
        command("recorder_start", Runs::Task,
                arguments(Required<std::string>{"projectRoot", &args::read_string},
                          Required<std::string>{"name", &args::read_string},
                          Required<bool>{"systemSound", &args::read_bool},
                          Required<bool>{"microphone", &args::read_bool}),
                unavailable()),
        command("recorder_stop", Runs::Main, no_arguments(), unavailable()),
        command("recorder_file_open", Runs::Main,
                arguments(Required<std::string>{"projectRoot", &args::read_string},
                          Required<std::string>{"name", &args::read_string},
                          Required<std::string>{"kind", &args::read_string}),
                unavailable()),
        command("recorder_file_append", Runs::Main, &append_arguments, unavailable()),
        command("recorder_file_close", Runs::Main,
                arguments(Required<uint64_t>{"id", &args::read_u64},
                          Required<bool>{"keep", &args::read_bool}),
                unavailable()),
    };
}

}  // namespace kestrova_desktop_lib::commands
