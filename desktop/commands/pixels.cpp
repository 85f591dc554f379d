#include <charconv>
#include <cstdint>
#include <map>

#include "desktop/commands/module.h"

namespace kestrova_desktop_lib::commands {
namespace {

struct Area {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

template <class T>
std::function<std::optional<args::Detail>(const json&)> into(
    T& slot, args::Decoded<T> (*read)(const json&)) {
    return [&slot, read](const json& v) -> std::optional<args::Detail> {
        auto r = read(v);
        if (!r) return r.error();
        slot = std::move(*r);
        return std::nullopt;
    };
}

args::Decoded<Area> read_area(const json& v) {
    Area a;
    const args::Field fields[] = {{"x", false, into(a.x, &args::read_u32)},
                                  {"y", false, into(a.y, &args::read_u32)},
                                  {"w", false, into(a.w, &args::read_u32)},
                                  {"h", false, into(a.h, &args::read_u32)}};
    if (auto err = args::read_record(v, "Area", fields)) return std::unexpected(*err);
    return a;
}

// A header value counts as text when it holds only visible ASCII, spaces and tabs.
bool header_is_text(std::string_view v) {
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// "x-width"/"x-height": a decimal whole number, white space trimmed, one leading '+', at most u32.
std::expected<uint32_t, std::string> dimension_header(const Invocation& inv,
                                                      std::string_view name) {
    const auto v = inv.header(name);
    if (!v) return std::unexpected("pixels_hold needs the " + std::string(name) + " header");
    if (!header_is_text(*v))
        return std::unexpected("the " + std::string(name) + " header is not text");
    std::string_view t = *v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    std::string_view digits = t;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint32_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() ||
        digits.front() == '+' || digits.front() == '-') {
        return std::unexpected("the " + std::string(name) + " header is not a whole number: '" +
                               std::string(t) + "'");
    }
    return n;
}

std::string times(uint64_t a, uint64_t b) {
    return std::to_string(a) + "\xC3\x97" + std::to_string(b);
}

// The frame of pixels_hold and pixels_heal: both dimensions, a raw body of exactly
// width × height × per_pixel bytes.
auto pixel_frame(uint64_t per_pixel, std::string_view json_text, std::string_view what) {
    return [=](const Invocation& inv)
               -> std::expected<std::tuple<uint32_t, uint32_t, std::string_view>, std::string> {
        auto width = dimension_header(inv, "x-width");
        if (!width) return std::unexpected(width.error());
        auto height = dimension_header(inv, "x-height");
        if (!height) return std::unexpected(height.error());
        if (!inv.body.raw) return std::unexpected(std::string(json_text));
        const std::string_view body = inv.body.bytes;
        if (*width == 0 || *height == 0) {
            return std::unexpected(std::string("an image needs a width and a height above 0"));
        }
        // Both sides fit in 32 bits, so the product times 9 fits in 128 bits.
        const unsigned __int128 expected =
            static_cast<unsigned __int128>(*width) * *height * per_pixel;
        if (expected != body.size()) {
            std::string expected_text;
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

}  // namespace

std::vector<CommandRecord> pixels_commands() {
    return {
        command(
            "pixels_hold", Runs::Task,
            pixel_frame(4, "pixels_hold takes the pixels as a raw body (a Uint8Array), not JSON",
                        "RGBA"),
            unavailable()),
        command("pixels_filter", Runs::Task,
                arguments(Required<uint64_t>{"handle", &args::read_u64},
                          Required<std::string>{"filter", &args::read_string},
                          Required<std::map<std::string, double>>{"params", &args::read_number_map},
                          Required<Area>{"area", &read_area},
                          Optional<uint32_t>{"proxyEdge", &args::read_u32}),
                unavailable()),
        command(
            "pixels_heal", Runs::Task,
            pixel_frame(9,
                        "pixels_heal takes dest \xE2\x80\x96 source \xE2\x80\x96 cover as a raw "
                        "body (a Uint8Array), not JSON",
                        "dest \xE2\x80\x96 source \xE2\x80\x96 cover"),
            unavailable()),
        command("pixels_release", Runs::Main,
                arguments(Required<uint64_t>{"handle", &args::read_u64}), unavailable()),
    };
}

}  // namespace kestrova_desktop_lib::commands
