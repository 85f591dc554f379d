#include "desktop/commands.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "core/tasksd_door.h"
#include "platform/rt/rt.h"
#include "platform/shell/args.h"

namespace kestrova_desktop_lib::commands {
namespace {

namespace args = kestrova_platform::shell::args;
using kestrova_platform::shell::Channel;
using kestrova_platform::shell::Invocation;
using nlohmann::json;

// Stops the command with the rejection when an argument cannot be decoded.
#define KESTROVA_ARG(var, expr)                      \
    auto var##_decoded = (expr);                     \
    if (!var##_decoded) {                            \
        inv.responder.reject(var##_decoded.error()); \
        return;                                      \
    }                                                \
    auto var = std::move(*var##_decoded);            \
    (void)var

std::expected<Channel, std::string> read_channel(const Invocation& inv, std::string_view key) {
    args::Reader r(inv);
    auto v = r.lookup(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr) return std::unexpected(args::failure(key, inv.command, r.missing(key)));
    const json& value = **v;
    if (!value.is_string()) {
        return std::unexpected(
            args::failure(key, inv.command, args::invalid_type(value, "a channel reference")));
    }
    auto ch = inv.channel(value.get_ref<const std::string&>());
    if (!ch) {
        return std::unexpected(args::failure(
            key, inv.command,
            "invalid value: " + args::unexpected(value) + ", expected a channel reference"));
    }
    return *ch;
}

// The argument records of the composer and the image filters; only decoded here until their
// operations are part of the build.
struct RelayOpts {
    std::string token;
    std::optional<std::string> workspace_root;
};
struct MemoryOpts {
    std::string token;
    std::optional<json> sleep_model;
    std::optional<std::string> project_path;
};
struct BridgedModel {
    std::string base_url;
    std::string api_key;
    std::string model_id;
};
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
template <class T>
std::function<std::optional<args::Detail>(const json&)> into(
    std::optional<T>& slot, args::Decoded<T> (*read)(const json&)) {
    return [&slot, read](const json& v) -> std::optional<args::Detail> {
        auto r = read(v);
        if (!r) return r.error();
        slot = std::move(*r);
        return std::nullopt;
    };
}

args::Decoded<RelayOpts> read_relay(const json& v) {
    RelayOpts o;
    const args::Field fields[] = {
        {"token", false, into(o.token, &args::read_string)},
        {"workspaceRoot", true, into(o.workspace_root, &args::read_string)}};
    if (auto err = args::read_record(v, "RelayOpts", fields)) return std::unexpected(*err);
    return o;
}

args::Decoded<MemoryOpts> read_memory(const json& v) {
    MemoryOpts o;
    const args::Field fields[] = {{"token", false, into(o.token, &args::read_string)},
                                  {"sleepModel", true, into(o.sleep_model, &args::read_any)},
                                  {"projectPath", true, into(o.project_path, &args::read_string)}};
    if (auto err = args::read_record(v, "MemoryOpts", fields)) return std::unexpected(*err);
    return o;
}

args::Decoded<BridgedModel> read_bridged_model(const json& v) {
    BridgedModel o;
    const args::Field fields[] = {{"base_url", false, into(o.base_url, &args::read_string)},
                                  {"api_key", false, into(o.api_key, &args::read_string)},
                                  {"model_id", false, into(o.model_id, &args::read_string)}};
    if (auto err = args::read_record(v, "BridgedModel", fields)) return std::unexpected(*err);
    return o;
}

args::Decoded<std::map<std::string, BridgedModel>> read_bridged(const json& v) {
    if (!v.is_object()) return std::unexpected(args::invalid_type(v, "a map"));
    std::map<std::string, BridgedModel> out;
    for (const auto& [pick, model] : v.items()) {
        auto m = read_bridged_model(model);
        if (!m) return std::unexpected(m.error());
        out.emplace(pick, std::move(*m));
    }
    return out;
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

// The body of a command that takes raw bytes; its own text when the page sent JSON.
std::expected<std::string_view, std::string> raw_body(const Invocation& inv,
                                                      std::string_view json_text) {
    if (!inv.body.raw) return std::unexpected(std::string(json_text));
    return std::string_view(inv.body.bytes);
}

std::string times(uint64_t a, uint64_t b) {
    return std::to_string(a) + "\xC3\x97" + std::to_string(b);
}

void pixel_frame_checks(Invocation& inv, uint64_t per_pixel, std::string_view json_text,
                        std::string_view what) {
    KESTROVA_ARG(width, dimension_header(inv, "x-width"));
    KESTROVA_ARG(height, dimension_header(inv, "x-height"));
    KESTROVA_ARG(body, raw_body(inv, json_text));
    if (width == 0 || height == 0) {
        inv.responder.reject("an image needs a width and a height above 0");
        return;
    }
    // Both sides fit in 32 bits, so the product times 9 fits in 128 bits and is checked against 64.
    const unsigned __int128 expected = static_cast<unsigned __int128>(width) * height * per_pixel;
    if (expected != body.size()) {
        std::string expected_text;
        unsigned __int128 rest = expected;
        do {
            expected_text.insert(expected_text.begin(),
                                 static_cast<char>('0' + static_cast<int>(rest % 10)));
            rest /= 10;
        } while (rest != 0);
        inv.responder.reject(times(width, height) + " " + std::string(what) + " is " +
                             expected_text + " bytes, not " + std::to_string(body.size()));
        return;
    }
    inv.responder.reject(not_available(inv.command));
}

using Run = void (*)(Invocation&, const ManagedState&);

struct Spec {
    Runs runs;
    Run run;
};

void reject_unavailable(Invocation& inv) {
    inv.responder.reject(not_available(inv.command));
}

const std::map<std::string_view, Spec>& table() {
    static const std::map<std::string_view, Spec> t = {
        {"local_token",
         {Runs::Main,
          [](Invocation& inv, const ManagedState& s) {
              inv.responder.resolve(s.local_token.value ? json(*s.local_token.value)
                                                        : json(nullptr));
          }}},
        {"tasksd_token",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              const auto token = kestrova_core::tasksd_door::read_token();
              inv.responder.resolve(token ? json(*token) : json(nullptr));
          }}},
        {"update_check",
         {Runs::Task, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"update_install",
         {Runs::Task, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"composer_list_components",
         {Runs::Main, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"composer_list_flows",
         {Runs::Main, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"composer_get_flow",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(id, r.required("id", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"composer_save_flow",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(id, r.required("id", &args::read_string));
              KESTROVA_ARG(definition, r.required("definition", &args::read_any));
              reject_unavailable(inv);
          }}},
        {"composer_delete_flow",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(id, r.required("id", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"composer_autosave_flow",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(definition, r.required("definition", &args::read_any));
              reject_unavailable(inv);
          }}},
        {"composer_get_autosave",
         {Runs::Main, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"composer_new_conversation",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(flow_id, r.required("flowId", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"composer_run_flow",
         {Runs::Task,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(definition, r.required("definition", &args::read_any));
              KESTROVA_ARG(input, r.required("input", &args::read_string));
              KESTROVA_ARG(root, r.optional("workspaceRoot", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"composer_start_flow_run",
         {Runs::Task,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(definition, r.required("definition", &args::read_any));
              KESTROVA_ARG(input, r.required("input", &args::read_string));
              KESTROVA_ARG(on_event, read_channel(inv, "onEvent"));
              KESTROVA_ARG(relay, r.optional("relay", &read_relay));
              KESTROVA_ARG(root, r.optional("workspaceRoot", &args::read_string));
              KESTROVA_ARG(memory, r.optional("memory", &read_memory));
              KESTROVA_ARG(bridged, r.optional("bridged", &read_bridged));
              reject_unavailable(inv);
          }}},
        {"composer_stop_flow_run",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(run_id, r.required("runId", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"machine_sample",
         {Runs::Task, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"machine_stop",
         {Runs::Main, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"recorder_supported",
         {Runs::Task, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"recorder_start",
         {Runs::Task,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(root, r.required("projectRoot", &args::read_string));
              KESTROVA_ARG(name, r.required("name", &args::read_string));
              KESTROVA_ARG(system_sound, r.required("systemSound", &args::read_bool));
              KESTROVA_ARG(microphone, r.required("microphone", &args::read_bool));
              reject_unavailable(inv);
          }}},
        {"recorder_stop",
         {Runs::Main, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"recorder_file_open",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(root, r.required("projectRoot", &args::read_string));
              KESTROVA_ARG(name, r.required("name", &args::read_string));
              KESTROVA_ARG(kind, r.required("kind", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"recorder_file_append",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              const auto id_text = inv.header("x-recording");
              uint64_t id = 0;
              bool ok = id_text.has_value() && !id_text->empty();
              if (ok) {
                  const auto [ptr, ec] =
                      std::from_chars(id_text->data(), id_text->data() + id_text->size(), id);
                  ok = ec == std::errc{} && ptr == id_text->data() + id_text->size();
              }
              if (!ok) {
                  inv.responder.reject("recorder_file_append needs the x-recording header");
                  return;
              }
              KESTROVA_ARG(
                  body,
                  raw_body(inv, "recorder_file_append takes a raw body (a Uint8Array), not JSON"));
              reject_unavailable(inv);
          }}},
        {"recorder_file_close",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(id, r.required("id", &args::read_u64));
              KESTROVA_ARG(keep, r.required("keep", &args::read_bool));
              reject_unavailable(inv);
          }}},
        {"open_external",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(url, r.required("url", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"open_file_bytes",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(name, r.required("name", &args::read_string));
              KESTROVA_ARG(b64, r.required("base64", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"save_download",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(filename, r.required("filename", &args::read_string));
              KESTROVA_ARG(b64, r.required("bytesB64", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"save_media_image",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(filename, r.required("filename", &args::read_string));
              KESTROVA_ARG(b64, r.required("bytesB64", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"read_external_file",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(path, r.required("path", &args::read_string));
              KESTROVA_ARG(root, r.optional("projectRoot", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"read_external_bytes",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(path, r.required("path", &args::read_string));
              KESTROVA_ARG(root, r.optional("projectRoot", &args::read_string));
              reject_unavailable(inv);
          }}},
        {"read_clipboard_image",
         {Runs::Task, [](Invocation& inv, const ManagedState&) { reject_unavailable(inv); }}},
        {"write_clipboard_image",
         {Runs::Task,
          [](Invocation& inv, const ManagedState&) {
              KESTROVA_ARG(body, raw_body(inv, "write_clipboard_image expects the raw PNG bytes"));
              reject_unavailable(inv);
          }}},
        {"shrink_image_bytes",
         {Runs::Task,
          [](Invocation& inv, const ManagedState&) {
              KESTROVA_ARG(body, raw_body(inv, "shrink_image_bytes expects the raw file bytes"));
              reject_unavailable(inv);
          }}},
        {"pixels_hold",
         {Runs::Task,
          [](Invocation& inv, const ManagedState&) {
              pixel_frame_checks(
                  inv, 4, "pixels_hold takes the pixels as a raw body (a Uint8Array), not JSON",
                  "RGBA");
          }}},
        {"pixels_filter",
         {Runs::Task,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(handle, r.required("handle", &args::read_u64));
              KESTROVA_ARG(filter, r.required("filter", &args::read_string));
              KESTROVA_ARG(params, r.required("params", &args::read_number_map));
              KESTROVA_ARG(area, r.required("area", &read_area));
              KESTROVA_ARG(proxy_edge, r.optional("proxyEdge", &args::read_u32));
              reject_unavailable(inv);
          }}},
        {"pixels_heal",
         {Runs::Task,
          [](Invocation& inv, const ManagedState&) {
              pixel_frame_checks(
                  inv, 9,
                  "pixels_heal takes dest \xE2\x80\x96 source \xE2\x80\x96 cover as a raw body (a "
                  "Uint8Array), not JSON",
                  "dest \xE2\x80\x96 source \xE2\x80\x96 cover");
          }}},
        {"pixels_release",
         {Runs::Main,
          [](Invocation& inv, const ManagedState&) {
              args::Reader r(inv);
              KESTROVA_ARG(handle, r.required("handle", &args::read_u64));
              reject_unavailable(inv);
          }}},
    };
    return t;
}

#undef KESTROVA_ARG

}  // namespace

Runs runs_on(std::string_view command) {
    const auto it = table().find(command);
    return it == table().end() ? Runs::Main : it->second.runs;
}

std::string not_available(std::string_view command) {
    return std::string(command) + " is not available yet in this build of Kestrova Rozoda";
}

TaskSpawner runtime_spawner() {
    return [](std::function<void()> work) { (void)kestrova_platform::rt::spawn(std::move(work)); };
}

kestrova_platform::shell::InvokeHandler invoke_handler(std::shared_ptr<const ManagedState> state,
                                                       TaskSpawner spawn) {
    return [state = std::move(state), spawn = std::move(spawn)](Invocation& inv) -> bool {
        const auto it = table().find(inv.command);
        if (it == table().end()) return false;
        const Spec spec = it->second;
        if (spec.runs == Runs::Main) {
            spec.run(inv, *state);
            return true;
        }
        // Nothing of a task command is decoded on the main thread.
        auto moved = std::make_shared<Invocation>(std::move(inv));
        spawn([moved, state, run = spec.run] {
            try {
                run(*moved, *state);
            } catch (const std::exception& e) {
                moved->responder.reject(std::string(moved->command) + " failed: " + e.what());
            }
        });
        return true;
    };
}

}  // namespace kestrova_desktop_lib::commands
