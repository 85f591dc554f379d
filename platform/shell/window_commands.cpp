// The shell's own plugin commands: the app's names, the page's events, and the window commands,
// each plugin a table from command name to handler.
#include <map>

#include "platform/shell/app_core.h"

namespace kestrova::platform::shell {
namespace {

// One call of a plugin command and what it acts on.
struct PluginCall {
    // The handlers are captureless lambdas or plain functions, so whatever one needs must be
    // reachable from here. The references point at the caller's objects and at locals of
    // handle_plugin: a handler must copy what it wants to keep after it returns.
    AppCore& core;
    Invocation& inv;
    const nlohmann::json& args;
    const std::string& name;   // the command without its plugin prefix
    WindowRec* window;         // window commands: the window named by `label`, else the caller's
    // Set by handle_plugin for window commands alone; app and event handlers see null here, and
    // `window` may be null for them too.
    GtkWindow* gtk = nullptr;  // the same as a GTK window

    // Null when the arguments are no object or lack the key. A key holding JSON null still gives a
    // pointer, so callers test the type before they read the value.
    const nlohmann::json* arg(const char* key) const {
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        return it == args.end() ? nullptr : &*it;
    }
    void resolve(const nlohmann::json& value) const { inv.responder.resolve(value); }

    // Where the pointer is now, for a drag that starts under it.
    std::pair<int, int> pointer() const {
        // Reads `window` unchecked, so it is for window commands alone. The position is in root
        // coordinates, which GTK's drag calls expect; without a seat or a pointer device it stays
        // 0, 0.
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window->window));
        GdkDevice* dev = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        if (dev != nullptr) gdk_device_get_position(dev, nullptr, &x, &y);
        return {x, y};
    }
};

using Command = void (*)(PluginCall&);
using CommandTable = std::map<std::string, Command, std::less<>>;

GdkWindowEdge edge_from(std::string_view d) {
    if (d == "North") return GDK_WINDOW_EDGE_NORTH;
    if (d == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
    if (d == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
    if (d == "South") return GDK_WINDOW_EDGE_SOUTH;
    if (d == "SouthEast") return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (d == "SouthWest") return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (d == "West") return GDK_WINDOW_EDGE_WEST;
    // Takes "East" and whatever matched nothing above, the empty string included.
    return GDK_WINDOW_EDGE_EAST;
}

const CommandTable& app_commands() {
    // Built on the first call and kept from then on; handle_plugin asks for a table only once its
    // prefix has matched.
    static const CommandTable table = {
        {"name", [](PluginCall& c) { c.resolve(c.core.ctx.product_name); }},
        {"version", [](PluginCall& c) { c.resolve(c.core.ctx.version); }},
        {"identifier", [](PluginCall& c) { c.resolve(c.core.ctx.identifier); }},
        {"shell_version", [](PluginCall& c) { c.resolve(std::string(kShellVersion)); }},
        {"bundle_type", [](PluginCall& c) { c.resolve(nullptr); }},
    };
    return table;
}

// Serves both emit and emit_to, told apart by the command's name.
void emit_from_page(PluginCall& c) {
    const auto* ev = c.arg("event");
    if (ev == nullptr || !ev->is_string()) {
        c.inv.responder.reject("invalid args `event` for command `" + c.name +
                               "`: missing or not a string");
        return;
    }
    // Stays empty for emit, and for emit_to when `target` is neither a string nor an object with a
    // string `label`.
    std::string target;
    if (c.name == "emit_to") {
        const auto* t = c.arg("target");
        if (t != nullptr && t->is_string())
            target = t->get<std::string>();
        else if (t != nullptr && t->is_object() && t->contains("label") &&
                 (*t)["label"].is_string())
            target = (*t)["label"].get<std::string>();
    }
    // The payload travels as JSON text: the string "hi" becomes "hi" with its quotes, and a
    // missing payload the word null, so the event still carries valid JSON.
    const auto* payload = c.arg("payload");
    c.core.enqueue(AppCore::PageMessage{
        target, event_item(ev->get<std::string>(), payload ? payload->dump() : "null")});
    c.resolve(nullptr);
}

const CommandTable& event_commands() {
    static const CommandTable table = {
        // The page keeps its own listeners.
        {"listen", [](PluginCall& c) { c.resolve(nullptr); }},
        {"unlisten", [](PluginCall& c) { c.resolve(nullptr); }},
        {"emit", emit_from_page},
        {"emit_to", emit_from_page},
    };
    return table;
}

// The flag is written by watch_frame when the window state event arrives, not here. Where no
// window manager can maximise, it stays false and every toggle asks to maximise again.
void toggle_maximize(PluginCall& c) {
    if (c.window->maximized)
        gtk_window_unmaximize(c.gtk);
    else
        gtk_window_maximize(c.gtk);
    c.resolve(nullptr);
}

void window_size(PluginCall& c) {
    int width = 0, height = 0;
    gtk_window_get_size(c.gtk, &width, &height);
    // GTK measures in logical pixels and the page is answered in device pixels: 800 by 600 at
    // scale 2 gives 1600 by 1200.
    const int scale = gtk_widget_get_scale_factor(c.window->window);
    c.resolve(nlohmann::json{{"width", width * scale}, {"height", height * scale}});
}

// These handlers use `window` and `gtk` without a check; handle_plugin rejects the call before
// they run when there is no window.
const CommandTable& window_commands() {
    static const CommandTable table = {
        {"close",
         [](PluginCall& c) {
             c.resolve(nullptr);  // answered before the window (and its page) goes away
             // Asks as the close button does, so a delete-event handler can still keep the window
             // open.
             gtk_window_close(c.gtk);
         }},
        {"minimize",
         [](PluginCall& c) {
             gtk_window_iconify(c.gtk);
             // Says that the request was made, not that it took effect; is_minimized changes once
             // the state event comes.
             c.resolve(nullptr);
         }},
        {"maximize",
         [](PluginCall& c) {
             gtk_window_maximize(c.gtk);
             c.resolve(nullptr);
         }},
        {"toggle_maximize", toggle_maximize},
        {"internal_toggle_maximize", toggle_maximize},
        {"set_fullscreen",
         [](PluginCall& c) {
             const auto* v = c.arg("value");
             // Only a JSON boolean passes: 1 or "true" is rejected here, where get<bool>() would
             // throw.
             if (v == nullptr || !v->is_boolean()) {
                 c.inv.responder.reject(
                     "invalid args `value` for command `set_fullscreen`: expected a boolean");
                 return;
             }
             if (v->get<bool>())
                 gtk_window_fullscreen(c.gtk);
             else
                 gtk_window_unfullscreen(c.gtk);
             c.resolve(nullptr);
         }},
        {"start_dragging",
         [](PluginCall& c) {
             const auto [x, y] = c.pointer();
             // Button 1 is the primary one, taken as the button that is held down. No GDK event is
             // at hand to give a timestamp, hence GDK_CURRENT_TIME.
             gtk_window_begin_move_drag(c.gtk, 1, x, y, GDK_CURRENT_TIME);
             c.resolve(nullptr);
         }},
        {"start_resize_dragging",
         [](PluginCall& c) {
             const auto* v = c.arg("value");
             const auto [x, y] = c.pointer();
             // A missing or non-string `value` becomes "", which edge_from maps to the east edge.
             // The temporary string outlives the call that views it.
             gtk_window_begin_resize_drag(
                 c.gtk, edge_from(v != nullptr && v->is_string() ? v->get<std::string>() : ""), 1,
                 x, y, GDK_CURRENT_TIME);
             c.resolve(nullptr);
         }},
        {"is_fullscreen", [](PluginCall& c) { c.resolve(c.window->fullscreen); }},
        // The state the window manager reports, not what the window asked for.
        {"is_maximized", [](PluginCall& c) { c.resolve(c.window->maximized); }},
        {"is_minimized", [](PluginCall& c) { c.resolve(c.window->minimized); }},
        {"is_visible",
         [](PluginCall& c) {
             // gboolean is an int: without the cast the page would get 1 or 0 instead of true or
             // false.
             c.resolve(static_cast<bool>(gtk_widget_is_visible(c.window->window)));
         }},
        {"is_focused",
         [](PluginCall& c) { c.resolve(static_cast<bool>(gtk_window_is_active(c.gtk))); }},
        {"is_decorated",
         [](PluginCall& c) { c.resolve(static_cast<bool>(gtk_window_get_decorated(c.gtk))); }},
        {"is_resizable",
         [](PluginCall& c) { c.resolve(static_cast<bool>(gtk_window_get_resizable(c.gtk))); }},
        {"title",
         [](PluginCall& c) {
             // GTK owns this text and gives null for a window without a title, which std::string
             // must not be built from.
             const char* t = gtk_window_get_title(c.gtk);
             c.resolve(std::string(t != nullptr ? t : ""));
         }},
        {"scale_factor",
         [](PluginCall& c) { c.resolve(gtk_widget_get_scale_factor(c.window->window)); }},
        {"inner_size", window_size},
        {"outer_size", window_size},
    };
    return table;
}

}  // namespace

// True means the call was answered, by a resolve or a reject; false means no prefix or no command
// matched and the responder is untouched, so the caller can still answer.
bool AppCore::handle_plugin(Invocation& inv, WindowRec* caller) {
    static const std::pair<std::string_view, const CommandTable& (*)()> kPlugins[] = {
        {"plugin:app|", app_commands},
        {"plugin:event|", event_commands},
        {"plugin:window|", window_commands},
    };
    // Static because `args` is a reference. A raw body has no JSON arguments, so each lookup in
    // this empty object finds nothing.
    static const nlohmann::json kNoArgs = nlohmann::json::object();
    const std::string& c = inv.command;
    for (const auto& [prefix, commands] : kPlugins) {
        if (!c.starts_with(prefix)) continue;
        // "plugin:window|title" leaves "title", the key in the plugin's table.
        const std::string name = c.substr(prefix.size());
        PluginCall call{*this, inv, inv.body.raw ? kNoArgs : inv.body.json, name, caller};
        if (prefix == "plugin:window|") {
            if (const auto* l = call.arg("label"); l != nullptr && l->is_string()) {
                // A label that names no window leaves the caller's window as the target.
                if (WindowRec* named = find(l->get<std::string>())) call.window = named;
            }
            // Comes before the table lookup, so without a window even an unknown window command is
            // rejected here and counts as answered.
            if (call.window == nullptr) {
                inv.responder.reject("window not found");
                return true;
            }
            call.gtk = GTK_WINDOW(call.window->window);
        }
        const auto& table = commands();
        const auto it = table.find(name);
        if (it == table.end()) return false;
        it->second(call);
        return true;
    }
    return false;
}

}  // namespace kestrova::platform::shell
