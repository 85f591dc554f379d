/*
 * Builds the command records for pictures: raw RGBA pixels are taken in and held under a handle, a
 * held picture is filtered, and three planes sent in one body are healed. Each record pairs an
 * argument reader, which turns the invocation into a tuple, with a handler that answers through
 * the invocation's responder. The two raw-body commands share one reader, whose exact length check
 * is what lets their handlers slice the body by plain arithmetic. Heavy work goes through
 * blocking(), so those handlers test two layers of error, the task's and then the work's. Between
 * calls a picture lives in the session store until pixels_release names its handle.
 */
#include <charconv>
#include <cstdint>
#include <map>

#include "desktop/commands/module.h"
#include "desktop/handoffs/picture.h"
#include "desktop/pixels/sessions.h"
#include "pixels/heal.h"
#include "pixels/image.h"
#include "platform/result.h"
#include "platform/rt.h"

namespace kestrova::desktop {
namespace {

// An object with the members "x", "y", "w" and "h" (others ignored), or the four in an array.
[[nodiscard]] platform::shell::Decoded<pixels::Rect> read_rect(const json& v) {
    pixels::Rect a;
    // Each entry ties a key to the member it fills, so the reader writes straight into a.
    const platform::shell::Field fields[] = {{"x", false, into(a.x, &platform::shell::read_u32)},
                                             {"y", false, into(a.y, &platform::shell::read_u32)},
                                             {"w", false, into(a.w, &platform::shell::read_u32)},
                                             {"h", false, into(a.h, &platform::shell::read_u32)}};
    // An area such as {"x":0,"y":0,"w":1} stops here with "missing field `h`", and the caller sees
    // that text framed with the argument's own key, area.
    if (auto err = platform::shell::read_record(v, "Rect", fields)) return std::unexpected(*err);
    return a;
}

// A header value counts as text when it holds only visible ASCII, spaces and tabs.
bool header_is_text(std::string_view v) {
    // Bytes from 0x80 up, and so all non-ASCII UTF-8, lie above 0x7e and are refused. An empty
    // value passes here and is left to the digit check in header_u32.
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// "x-width"/"x-height": a decimal whole number, white space trimmed, one leading '+', at most u32.
// Both raw-body commands share the missing-header text, which names pixels_hold.
[[nodiscard]] std::expected<uint32_t, std::string> header_u32(
    const platform::shell::Invocation& inv, std::string_view name) {
    const auto v = inv.header(name);
    if (!v) return std::unexpected("pixels_hold needs the " + std::string(name) + " header");
    // Tested before the number is parsed, because the last message quotes the value and must not
    // carry control bytes: "1\x01" ends here.
    if (!header_is_text(*v))
        return std::unexpected("the " + std::string(name) + " header is not text");
    std::string_view t = *v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    std::string_view digits = t;
    // from_chars takes no plus sign, so one is dropped by hand: " +2 " is trimmed to "+2" and
    // parsed as "2".
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint32_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The empty test comes before front(), which needs a character. ptr must have reached the end,
    // so "12a" fails although 12 was parsed, and "4294967296" fails through ec as out of range.
    // "++1" still has a sign after the first is dropped.
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() ||
        digits.front() == '+' || digits.front() == '-') {
        // The value is quoted as it was sent, with its white space, not in the trimmed form.
        return std::unexpected("the " + std::string(name) + " header is not a whole number: '" +
                               *v + "'");
    }
    return n;
}

// Joins two numbers with the multiplication sign in UTF-8, as in "1×2".
std::string times(uint64_t a, uint64_t b) {
    return std::to_string(a) + "\xC3\x97" + std::to_string(b);
}

// The frame of pixels_hold and pixels_heal: both dimensions, a raw body of exactly
// width × height × per_pixel bytes.
auto pixel_frame(uint64_t per_pixel, std::string_view json_text, std::string_view what) {
    // The lambda copies the views, not the texts behind them, so those texts must live as long as
    // the command record. Both callers pass string literals.
    return [=](const platform::shell::Invocation& inv)
               -> std::expected<std::tuple<uint32_t, uint32_t, std::string_view>, std::string> {
        // The order of the checks decides which message a call with several mistakes gets: width
        // header, height header, kind of body, zero sides, then length.
        auto width = header_u32(inv, "x-width");
        KESTROVA_FORWARD_ERROR(width);
        auto height = header_u32(inv, "x-height");
        KESTROVA_FORWARD_ERROR(height);
        if (!inv.body.raw) return std::unexpected(std::string(json_text));
        // This view points into the invocation's body, so the tuple returned below is good only
        // while that body lives.
        const std::string_view body = inv.body.bytes;
        // Tested ahead of the length, since a 0×1 picture with an empty body would otherwise match
        // its expected 0 bytes.
        if (*width == 0 || *height == 0) {
            return std::unexpected(std::string("an image needs a width and a height above 0"));
        }
        // Both sides fit in 32 bits, so the product times 9 fits in 128 bits.
        const unsigned __int128 expected =
            static_cast<unsigned __int128>(*width) * *height * per_pixel;
        if (expected != body.size()) {
            std::string expected_text;
            // std::to_string has no 128-bit overload, so the digits are taken from the low end and
            // put in front: 18 gives 8, then 1.
            unsigned __int128 rest = expected;
            do {
                expected_text.insert(expected_text.begin(),
                                     static_cast<char>('0' + static_cast<int>(rest % 10)));
                rest /= 10;
            } while (rest != 0);
            return std::unexpected(times(*width, *height) + " " + std::string(what) + " is " +
                                   expected_text + " bytes, not " + std::to_string(body.size()));
        }
        return std::tuple{*width, *height, body};
    };
}

// The heavy step of a command on the blocking pool, awaited; a task that ends abnormally
// answers "{command} failed: {reason}".
template <class F>
auto blocking(std::string_view command, F work)
    -> std::expected<std::invoke_result_t<F>, std::string> {
    // join() waits for the work, so a callable may capture the caller's locals by reference. When
    // the work itself returns an expected, the result is nested: outer for the task, inner for the
    // work.
    auto done = platform::rt::spawn_blocking(std::move(work)).join();
    if (!done) return std::unexpected(std::string(command) + " failed: " + done.error().message);
    return std::move(*done);
}

// The size is passed along, so zero bytes among the pixels do not end the string.
std::string bytes_of(const std::vector<uint8_t>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

// The raw frames carry a picture's pixels, so their bodies are capped at the picture limit: 4 bytes
// a pixel for pixels_hold, 9 for pixels_heal's three planes.
std::vector<CommandRecord> pixels_commands() {
    return {
        command(
            "pixels_hold", Runs::Task,
            pixel_frame(4, "pixels_hold takes the pixels as a raw body (a Uint8Array), not JSON",
                        "RGBA"),
            [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                const auto [width, height, body] = a;
                std::vector<uint8_t> bytes(body.begin(), body.end());
                // The lambda is mutable because a captured vector is const otherwise, and the
                // pixels could then not be moved on into from_vec.
                auto built = blocking("pixels_hold", [=, bytes = std::move(bytes)]() mutable {
                    return pixels::Image::from_vec(width, height, std::move(bytes));
                });
                if (!built) return inv.responder.reject(std::move(built.error()));
                if (!*built) return inv.responder.reject(built->error().message());
                // The handle is taken only now, after everything that can fail.
                const uint64_t handle = s.pixels->hold(std::move(**built));
                // The ordered type keeps the keys as they are set: handle, width, height.
                nlohmann::ordered_json reply;
                reply["handle"] = handle;
                reply["width"] = width;
                reply["height"] = height;
                inv.responder.resolve_ordered(reply);
            },
            kMaxPixels * 4),
        command("pixels_filter", Runs::Task,
                arguments(Required<uint64_t>{"handle", &platform::shell::read_u64},
                          Required<std::string>{"filter", &platform::shell::read_string},
                          Required<std::map<std::string, double>>{
                              "params", &platform::shell::read_number_map},
                          Required<pixels::Rect>{"area", &read_rect},
                          Optional<uint32_t>{"proxyEdge", &platform::shell::read_u32}),
                [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                    auto& [handle, filter, params, area, edge] = a;
                    auto held = s.pixels->get(handle);
                    // A handle that was released, or never given out, finds no picture.
                    if (!held) {
                        return inv.responder.reject("no picture is held under " +
                                                    std::to_string(handle) +
                                                    " \xE2\x80\x94 hold it again");
                    }
                    auto frame = blocking("pixels_filter", [&] {
                        return filter_frame(*held, filter, params, area, edge);
                    });
                    if (!frame) return inv.responder.reject(std::move(frame.error()));
                    if (!*frame) return inv.responder.reject(std::move(frame->error()));
                    inv.responder.resolve_raw(bytes_of(**frame));
                }),
        command(
            "pixels_heal", Runs::Task,
            pixel_frame(9,
                        "pixels_heal takes dest \xE2\x80\x96 source \xE2\x80\x96 cover as a raw "
                        "body (a Uint8Array), not JSON",
                        "dest \xE2\x80\x96 source \xE2\x80\x96 cover"),
            [](auto a, platform::shell::Invocation& inv, const ManagedState&) {
                const auto [width, height, body] = a;
                // The body stays alive in the invocation while the task waits for the heal.
                const auto* all = reinterpret_cast<const uint8_t*>(body.data());
                // width is widened before the product is taken; in 32 bits, 65536 × 65536 would
                // wrap to 0.
                const size_t n = size_t(width) * height;
                auto healed = blocking("pixels_heal", [&] {
                    // The planes lie end to end: dest at 0, source at 4n, cover at 8n with one
                    // byte a pixel. For 1×2, n is 2 and they take bytes 0-7, 8-15 and 16-17, the
                    // 18 bytes pixel_frame asked for.
                    return pixels::heal(width, height, {all, 4 * n}, {all + 4 * n, 4 * n},
                                        {all + 8 * n, n});
                });
                if (!healed) return inv.responder.reject(std::move(healed.error()));
                if (!*healed) return inv.responder.reject(std::move(healed->error()));
                inv.responder.resolve_raw(bytes_of(**healed));
            },
            kMaxPixels * 9),
        command("pixels_release", Runs::Main,
                arguments(Required<uint64_t>{"handle", &platform::shell::read_u64}),
                [](auto a, platform::shell::Invocation& inv, const ManagedState& s) {
                    inv.responder.resolve(json(s.pixels->release(std::get<0>(a))));
                }),
    };
}

}  // namespace kestrova::desktop
