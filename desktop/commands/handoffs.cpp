/*
 * Builds the records for passing links, files and pictures between the page and the desktop. Files
 * to save or open arrive as base64 text among JSON arguments, while pictures to write or shrink
 * arrive as the raw request body, so their body caps are worked out differently. The clipboard and
 * shrink commands run in tasks inside picture_task, which turns exceptions into rejections; the
 * others run on the main thread and pass on the operation's own result.
 */
#include <cstdint>
#include <exception>

#include "desktop/commands/module.h"
#include "desktop/handoffs/clipboard.h"
#include "desktop/handoffs/downloads.h"
#include "desktop/handoffs/external_file.h"
#include "desktop/handoffs/opener.h"
#include "desktop/handoffs/picture.h"

namespace kestrova::desktop {
namespace {

// A command that takes the request's raw bytes; its own text when the page sent JSON.
auto raw_body(std::string_view json_text) {
    // Only a view of the text is captured, so the caller must pass one that lives as long as the
    // record, such as a literal.
    return [json_text](const platform::shell::Invocation& inv)
               -> std::expected<std::tuple<std::string_view>, std::string> {
        if (!inv.body.raw) return std::unexpected(std::string(json_text));
        // The tuple holds a view into the invocation's body, not a copy, which spares a second
        // buffer for a large picture. It is valid only while the invocation lives; for a task
        // command the router's shared pointer keeps it until the handler returns.
        return std::tuple{std::string_view(inv.body.bytes)};
    };
}

// The picture commands' work; anything that escapes it fails with the command's own text.
template <class F>
void picture_task(platform::shell::Invocation& inv, std::string_view failed, F work) {
    // Runs the work at once on the current thread, so the work may capture locals by reference.
    // Catching here puts the command's own text before the cause, and the last clause also covers
    // thrown values that are not std::exception, which the router's handler would not catch.
    try {
        work();
    } catch (const std::exception& e) {
        inv.responder.reject(std::string(failed) + e.what());
    } catch (...) {
        inv.responder.reject(std::string(failed) + "unknown failure");
    }
}

// A file the page hands over to be saved or opened (an export, an attachment, a generated file).
constexpr std::uint64_t kMaxHandedFile = std::uint64_t{256} << 20;

// The body of a command that carries a file of up to `file` bytes as base64 text among its JSON
// arguments: the text and room for the rest.
constexpr std::uint64_t base64_body(std::uint64_t file) {
    // Base64 turns every 3 bytes, or a last part of them, into 4 characters. Adding 2 before the
    // division rounds up, so 4 bytes give 6 / 3 * 4 = 8 characters. For the 256 MiB limit that is
    // 357913944 characters, plus 1048576 for the other arguments. Dividing before multiplying
    // matters, as the other order would lose the rounding to whole groups.
    return (file + 2) / 3 * 4 + kSmallBody;
}

}  // namespace

std::vector<CommandRecord> handoff_commands() {
    const auto path_and_root =
        arguments(Required<std::string>{"path", &platform::shell::read_path},
                  Optional<std::string>{"projectRoot", &platform::shell::read_path});
    // Shared by the two save commands. open_file_bytes carries the same kind of data under the
    // keys name and base64, so it lists its own arguments.
    const auto file_bytes =
        arguments(Required<std::string>{"filename", &platform::shell::read_path},
                  Required<std::string>{"bytesB64", &platform::shell::read_string});
    return {
        command("open_external", Runs::Main,
                arguments(Required<std::string>{"url", &platform::shell::read_string}),
                [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                    answer(inv, open_external(std::get<0>(a)));
                }),
        command(
            "open_file_bytes", Runs::Main,
            arguments(Required<std::string>{"name", &platform::shell::read_path},
                      Required<std::string>{"base64", &platform::shell::read_string}),
            [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                answer(inv, open_file_bytes(std::get<0>(a), std::get<1>(a)));
            },
            base64_body(kMaxHandedFile)),
        command(
            "save_download", Runs::Main, file_bytes,
            [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                // The places are looked up at each call, not once when the table is built.
                answer(inv, save_download(std::get<0>(a), std::get<1>(a), Places::from_process()));
            },
            base64_body(kMaxHandedFile)),
        command(
            "save_media_image", Runs::Main, file_bytes,
            [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                // Takes the same arguments as save_download, but its cap is computed from the
                // picture limit instead of the 256 MiB one.
                answer(inv,
                       save_media_image(std::get<0>(a), std::get<1>(a), Places::from_process()));
            },
            base64_body(kMaxPictureFile)),
        command("read_external_file", Runs::Main, path_and_root,
                [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                    answer(inv, read_external_file(std::get<0>(a), std::get<1>(a)));
                }),
        command("read_external_bytes", Runs::Main, path_and_root,
                [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                    // Handled without answer(), which would turn the bytes into a JSON value;
                    // resolve_raw sends them as a raw body.
                    auto bytes = read_external_bytes(std::get<0>(a), std::get<1>(a));
                    if (!bytes) return inv.responder.reject(std::move(bytes.error()));
                    inv.responder.resolve_raw(std::move(*bytes));
                }),
        command("read_clipboard_image", Runs::Task, no_arguments(),
                [](auto, platform::shell::Invocation& inv, const ManagedState&) {
                    picture_task(inv, "clipboard image task failed: ", [&] {
                        // There are three outcomes: a failure rejects with its text, success
                        // without a picture resolves to null, and a picture resolves to its
                        // record. The page must therefore tell null from an error.
                        auto got = read_clipboard_image();
                        if (!got) return inv.responder.reject(std::move(got.error()));
                        if (!got->has_value()) return inv.responder.resolve(nullptr);
                        inv.responder.resolve_ordered(**got);
                    });
                }),
        command(
            "write_clipboard_image", Runs::Task,
            raw_body("write_clipboard_image expects the raw PNG bytes"),
            [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                picture_task(inv, "clipboard write task failed: ", [&] {
                    // The argument is the request body itself, so the cap below is the plain
                    // picture limit with no allowance for base64.
                    auto written = write_clipboard_image(std::get<0>(a));
                    if (!written) return inv.responder.reject(std::move(written.error()));
                    inv.responder.resolve(nullptr);
                });
            },
            kMaxPictureFile),
        command(
            "shrink_image_bytes", Runs::Task,
            raw_body("shrink_image_bytes expects the raw file bytes"),
            [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                picture_task(inv, "image shrink task failed: ", [&] {
                    auto shrunk = shrink_image_bytes(std::get<0>(a));
                    // A failure the operation reports is passed on unchanged; the "image shrink
                    // task failed: " text is added only to exceptions.
                    if (!shrunk) return inv.responder.reject(std::move(shrunk.error()));
                    inv.responder.resolve_ordered(*shrunk);
                });
            },
            kMaxPictureFile),
    };
}

}  // namespace kestrova::desktop
