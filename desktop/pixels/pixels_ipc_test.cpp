// The four pixel commands through the program's invoke handler, with raw bodies and headers as
// the page sends them, task commands on the async runtime and their heavy step on the blocking
// pool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "desktop/commands.h"
#include "desktop/test_support.h"
#include "pixels/filter.h"
#include "pixels/heal.h"

namespace kestrova::desktop {
namespace {

using nlohmann::json;

// Each test gets a fresh fixture, so its state is empty and its first successful hold answers
// handle 1; the literal handles in the tests depend on that. The helpers funnel into call(), and
// state_ is kept at hand to inspect the sessions behind the handler.
class PixelCommands : public ::testing::Test {
  protected:
    // Must stay declared above handler_: members are initialised in declaration order, and
    // handler_ is built from this pointer.
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    platform::shell::InvokeHandler handler_ = invoke_handler(state_);

    // One call as the page makes it; waits for its one answer.
    Answer call(const std::string& command, json args, platform::shell::Headers headers = {},
                std::optional<std::string> raw = std::nullopt) {
        platform::shell::Invocation inv;
        inv.command = command;
        // A raw body wins over args: when raw is given, args is dropped, which is why raw callers
        // pass nullptr for it. An empty string still counts as a raw body.
        if (raw) {
            inv.body.raw = true;
            inv.body.bytes = std::move(*raw);
        } else {
            inv.body.json = std::move(args);
        }
        inv.headers = std::move(headers);
        inv.window_label = "main";
        return call_and_wait(handler_, std::move(inv));
    }

    // Checks with EXPECT rather than ASSERT because gtest's fatal assertions need a function
    // returning void. The payload is cut to 200 characters so that an unexpected frame doesn't
    // flood the log.
    std::string rejection(const Answer& a) {
        EXPECT_EQ(a.kind, platform::shell::ReplyKind::Error) << a.payload.substr(0, 200);
        return a.payload;
    }

    // Sends the picture's own bytes with headers that match them, so a hold made this way has the
    // right length of width × height × 4.
    Answer hold(const pixels::Image& picture, platform::shell::Headers extra = {}) {
        platform::shell::Headers h = {{"x-width", std::to_string(picture.width)},
                                      {"x-height", std::to_string(picture.height)}};
        h.insert(h.end(), extra.begin(), extra.end());
        return call("pixels_hold", nullptr, h,
                    std::string(picture.data.begin(), picture.data.end()));
    }

    Answer filter(std::uint64_t handle, json params, json area, json edge = nullptr) {
        json args = {
            {"handle", handle}, {"filter", "gaussian_blur"}, {"params", params}, {"area", area}};
        // A null edge leaves the key out altogether, so these calls exercise a request without
        // proxyEdge rather than one with a null in it.
        if (!edge.is_null()) args["proxyEdge"] = edge;
        return call("pixels_filter", args);
    }
};

// Pseudo-random RGBA bytes, the same for the same seed, so an expected frame can be computed again
// from an equal picture. The 32-bit seed wraps on purpose, and the top byte is taken because the
// low bits of such a generator repeat after short periods.
pixels::Image picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 5) {
    std::vector<std::uint8_t> bytes(std::size_t(w) * h * 4);
    for (auto& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = std::uint8_t(seed >> 24);
    }
    return std::move(*pixels::Image::from_vec(w, h, std::move(bytes)));
}

// The expected answer, computed by calling the filter directly. Comparing with it checks what the
// command adds (arguments, area mapping, proxy choice, framing), not the blur's own arithmetic.
std::string frame_of(const pixels::Image& source, const pixels::Rect& area,
                     const std::map<std::string, double>& values, double scale) {
    auto out = pixels::run_at("gaussian_blur", source, area, values, scale);
    EXPECT_TRUE(out);
    auto frame = std::move(*out).into_frame();
    return std::string(frame.begin(), frame.end());
}

TEST_F(PixelCommands, HoldFilterRelease) {
    const pixels::Image p = picture(60, 40);
    Answer held = hold(p);
    ASSERT_EQ(held.kind, platform::shell::ReplyKind::Json) << held.payload;
    EXPECT_EQ(held.payload, R"({"handle":1,"width":60,"height":40})");

    // Full size, the area as given, and on a proxy at edge 30 (30 × 20, everything halved).
    Answer full = filter(1, {{"blur_radius", 3}}, {{"x", 5}, {"y", 6}, {"w", 30}, {"h", 20}});
    ASSERT_EQ(full.kind, platform::shell::ReplyKind::Raw) << full.payload;
    EXPECT_EQ(full.payload, frame_of(p, {5, 6, 30, 20}, {{"blur_radius", 3}}, 1.0));
    // The area may also come as an array in the order x, y, w, h. With the longer side going from
    // 60 to 30 the scale is 0.5, so 10, 10, 20, 20 becomes 5, 5, 10, 10, while the radius is still
    // passed as 3 beside the scale.
    Answer preview = filter(1, {{"blur_radius", 3}}, json::array({10, 10, 20, 20}), 30);
    ASSERT_EQ(preview.kind, platform::shell::ReplyKind::Raw) << preview.payload;
    EXPECT_EQ(preview.payload,
              frame_of(p.downscaled(30), {5, 5, 10, 10}, {{"blur_radius", 3}}, 0.5));
    // The full-size run made no proxy, so the edge of the preview is the sole entry.
    EXPECT_EQ(state_->pixels->get(1)->proxy_edges(), (std::vector<std::uint32_t>{30}));

    // Releasing answers whether the handle was held; a second release and a handle that was never
    // given out are plain false, not errors.
    EXPECT_EQ(call("pixels_release", {{"handle", 1}}).payload, "true");
    EXPECT_EQ(call("pixels_release", {{"handle", 1}}).payload, "false");
    EXPECT_EQ(call("pixels_release", {{"handle", 77}}).payload, "false");
    EXPECT_EQ(rejection(filter(1, json::object(), {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}})),
              "no picture is held under 1 \xE2\x80\x94 hold it again");
}

TEST_F(PixelCommands, FourthHoldEvictsTheFirst) {
    // Handles keep counting past an eviction: the fourth picture gets 4, not the freed 1.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(hold(picture(2, 3, i)).payload,
                  "{\"handle\":" + std::to_string(i) + ",\"width\":2,\"height\":3}");
    }
    const json area = {{"x", 0}, {"y", 0}, {"w", 2}, {"h", 3}};
    EXPECT_EQ(rejection(filter(1, json::object(), area)),
              "no picture is held under 1 \xE2\x80\x94 hold it again");
    // Empty params are accepted, so these runs fail only if one of the three younger pictures was
    // lost.
    for (int h = 2; h <= 4; ++h)
        EXPECT_EQ(filter(h, json::object(), area).kind, platform::shell::ReplyKind::Raw);
}

TEST_F(PixelCommands, FailuresAreTextsAndChangeNothing) {
    const pixels::Image p = picture(4, 2);
    // A failed hold takes no handle.
    EXPECT_EQ(
        rejection(call("pixels_hold", {{"pixels", 1}}, {{"x-width", "4"}, {"x-height", "2"}})),
        "pixels_hold takes the pixels as a raw body (a Uint8Array), not JSON");
    // The 32 bytes are right for 4 × 2 × 4, so the missing header is the one thing wrong with this
    // call.
    EXPECT_EQ(rejection(call("pixels_hold", nullptr, {{"x-height", "2"}}, std::string(32, 'x'))),
              "pixels_hold needs the x-width header");
    // Sides whose product times 4 wraps to 0 in 64 bits must not pass for an empty body.
    EXPECT_EQ(rejection(call("pixels_hold", nullptr,
                             {{"x-width", "2147483648"}, {"x-height", "2147483648"}}, "")),
              "2147483648\xC3\x97"
              "2147483648 RGBA is 18446744073709551616 bytes, not 0");
    EXPECT_TRUE(state_->pixels->handles().empty());
    // An empty handle list alone would not show a number used up by a failed hold; getting 1 here
    // does.
    EXPECT_EQ(hold(p).payload, R"({"handle":1,"width":4,"height":2})");

    const json inside = {{"x", 0}, {"y", 0}, {"w", 4}, {"h", 2}};
    // The filter is looked up by its identifier, gaussian_blur; the display name, which the next
    // message prints, is refused.
    EXPECT_EQ(rejection(call("pixels_filter", {{"handle", 1},
                                               {"filter", "Gaussian Blur"},
                                               {"params", json::object()},
                                               {"area", inside}})),
              "there is no filter called 'Gaussian Blur'");
    EXPECT_EQ(rejection(filter(1, {{"radius", 3}}, inside)),
              "'radius' is not a control of Gaussian Blur, which takes blur_radius");
    // x 1 plus w 4 reaches 5 in a picture 4 wide. Without proxyEdge the area isn't clamped, so the
    // overhang is an error.
    EXPECT_EQ(rejection(filter(1, json::object(), {{"x", 1}, {"y", 0}, {"w", 4}, {"h", 2}})),
              "the area Rect { x: 1, y: 0, w: 4, h: 2 } is not inside a 4\xC3\x97"
              "2 image");
    // proxyEdge at the longer side clamps the same area into the picture instead.
    EXPECT_EQ(filter(1, json::object(), {{"x", 1}, {"y", 0}, {"w", 4}, {"h", 2}}, 4).payload,
              frame_of(p, {1, 0, 3, 2}, {}, 1.0));
    EXPECT_EQ(rejection(filter(1, json::object(), {{"x", 0}, {"y", 0}, {"w", 4}})),
              "invalid args `area` for command `pixels_filter`: missing field `h`");
    EXPECT_EQ(rejection(filter(1, json::object(), "area")),
              "invalid args `area` for command `pixels_filter`: invalid type: string \"area\", "
              "expected struct Rect");
    // Neither the refused filters nor the successful one added or dropped a picture.
    EXPECT_EQ(state_->pixels->handles(), (std::vector<std::uint64_t>{1}));
}

// Header values as the page may send them, through a hold of a 640 × 1 picture.
TEST_F(PixelCommands, HeaderValues) {
    // 2560 bytes fit a width of 640 exactly, so an accepted header value leads to a successful
    // hold.
    const std::string body(640 * 4, '\x7f');
    // Pairs of header value and expected failure, where an empty failure means accepted. Outer
    // blanks, one plus sign and leading zeros pass; inner blanks do not. 4294967296 is one more
    // than 32 bits can hold. Messages quote the value untrimmed, and bytes outside plain text get
    // a message of their own.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"640", ""},
        {" 640 ", ""},
        {"\t640", ""},
        {"+640", ""},
        {"0640", ""},
        {"-640", "the x-width header is not a whole number: '-640'"},
        {"6.5", "the x-width header is not a whole number: '6.5'"},
        {"0x10", "the x-width header is not a whole number: '0x10'"},
        {"4294967296", "the x-width header is not a whole number: '4294967296'"},
        {"", "the x-width header is not a whole number: ''"},
        {"  ", "the x-width header is not a whole number: '  '"},
        {"+", "the x-width header is not a whole number: '+'"},
        {"++640", "the x-width header is not a whole number: '++640'"},
        {" 64 0", "the x-width header is not a whole number: ' 64 0'"},
        {"640\xC3\xA9", "the x-width header is not text"},
        {"640\x7f", "the x-width header is not text"},
    };
    for (const auto& [value, failure] : table) {
        SCOPED_TRACE(value);
        // The mixed-case name checks that headers are found whatever their case.
        Answer a = call("pixels_hold", nullptr, {{"X-Width", value}, {"x-height", "1"}}, body);
        if (failure.empty()) {
            EXPECT_EQ(a.kind, platform::shell::ReplyKind::Json) << a.payload;
            // The handle is left out of the match because each of the five accepted rows takes the
            // next one.
            EXPECT_NE(a.payload.find(",\"width\":640,\"height\":1}"), std::string::npos);
        } else {
            EXPECT_EQ(rejection(a), failure);
        }
    }
}

TEST_F(PixelCommands, HealWithRawBodies) {
    // The 3 × 3 picture whose centre is healed from the red ring around it.
    std::string body;
    // Nine destination pixels: the odd indices 1, 3, 5 and 7 are the centre's direct neighbours
    // and get red 0x78, the rest 0x64.
    for (int i = 0; i < 9; ++i) body += std::string(i % 2 == 1 ? "\x78" : "\x64") + "\x64\x64\xff";
    for (int i = 0; i < 9; ++i) body += std::string("\x64\x64\x64\xff");
    // The cover has one byte per pixel, set at index 4, the centre. The body is thus 36 + 36 + 9 =
    // 81 bytes.
    body += std::string(4, '\0') + '\xff' + std::string(4, '\0');
    Answer healed = call("pixels_heal", nullptr, {{"x-width", "3"}, {"x-height", "3"}}, body);
    ASSERT_EQ(healed.kind, platform::shell::ReplyKind::Raw) << healed.payload;
    // The length 36 is spelled out because the literal contains zero bytes and would otherwise end
    // at the first. The flat source adds no detail, so the centre takes the ring's red; it alone
    // is opaque.
    const std::string want(
        "\0\0\0\0\x78\x64\x64\0\0\0\0\0"
        "\x78\x64\x64\0\x78\x64\x64\xff\x78\x64\x64\0"
        "\0\0\0\0\x78\x64\x64\0\0\0\0\0",
        36);
    EXPECT_EQ(healed.payload, want);

    const std::string x = "\xC3\x97", bars = " dest \xE2\x80\x96 source \xE2\x80\x96 cover is ";
    // Five bytes would be a wrong length too; the message shows that a zero side is reported
    // first.
    EXPECT_EQ(rejection(call("pixels_heal", nullptr, {{"x-width", "0"}, {"x-height", "3"}},
                             std::string(5, 'x'))),
              "an image needs a width and a height above 0");
    EXPECT_EQ(rejection(call("pixels_heal", nullptr, {{"x-width", "3"}, {"x-height", "3"}},
                             body.substr(1))),
              "3" + x + "3" + bars + "81 bytes, not 80");
    // 9 × n wraps to 29 in 64 bits for these sides; the exact product is reported.
    EXPECT_EQ(rejection(call("pixels_heal", nullptr,
                             {{"x-width", "534738095"}, {"x-height", "3832975899"}},
                             std::string(29, 'x'))),
              "534738095" + x + "3832975899" + bars + "18446744073709551645 bytes, not 29");
    EXPECT_EQ(rejection(call("pixels_heal", nullptr, {{"x-height", "3"}}, body)),
              "pixels_hold needs the x-width header");
    EXPECT_EQ(rejection(call("pixels_heal", {{"x", 1}}, {{"x-width", "3"}, {"x-height", "3"}})),
              "pixels_heal takes dest \xE2\x80\x96 source \xE2\x80\x96 cover as a raw body (a "
              "Uint8Array), not JSON");
}

// A filter already running keeps its picture when it is released: the page's answer is the
// frame, and later calls no longer know the handle.
TEST_F(PixelCommands, ReleaseWhileFilterRuns) {
    // The large picture and wide radius make each blur slow enough to be caught running.
    const pixels::Image p = picture(1200, 900);
    ASSERT_EQ(hold(p).kind, platform::shell::ReplyKind::Json);
    std::vector<std::future<Answer>> running;
    for (int i = 0; i < 3; ++i) {
        // Each call blocks until its answer, so each needs its own thread; the launch policy rules
        // out deferred execution.
        running.push_back(std::async(std::launch::async, [&] {
            return filter(1, {{"blur_radius", 40}}, {{"x", 0}, {"y", 0}, {"w", 1200}, {"h", 900}});
        }));
    }
    // Wait until a filter holds the picture, then release it under the running filters.
    auto all_done = [&] {
        for (auto& r : running)
            if (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        return true;
    };
    while (state_->pixels->get(1).use_count() <= 2 && !all_done()) std::this_thread::yield();
    EXPECT_EQ(call("pixels_release", {{"handle", 1}}).payload, "true");
    const std::string want = frame_of(p, {0, 0, 1200, 900}, {{"blur_radius", 40}}, 1.0);
    for (auto& r : running) {
        Answer a = r.get();
        if (a.kind == platform::shell::ReplyKind::Error) {
            // A call whose lookup came after the release.
            EXPECT_EQ(a.payload, "no picture is held under 1 \xE2\x80\x94 hold it again");
        } else {
            EXPECT_EQ(a.kind, platform::shell::ReplyKind::Raw);
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print two frames of over four
            // million bytes.
            EXPECT_TRUE(a.payload == want);
        }
    }
}

}  // namespace
}  // namespace kestrova::desktop
