// What the shell sends to its pages: events and channel messages, queued from any thread and
// delivered on the main thread in batches, one per page and turn of the loop.
#include <map>

#include "platform/json.h"
#include "platform/shell/app_core.h"

namespace kestrova::platform::shell {

// Only the event name is escaped here; the payload is pasted in as it stands, so it must already
// be one complete JSON value. Event tick with payload {"n":1} gives ["event","tick",{"n":1}].
std::string event_item(std::string_view event, std::string_view payload_json) {
    std::string item = "[\"event\",";
    item += nlohmann::json(std::string(event)).dump();
    item += ',';
    item += payload_json;
    item += ']';
    return item;
}

std::string channel_item(uint64_t id, std::string_view json_text) {
    std::string item = "[\"channel\",";
    item += std::to_string(id);
    item += ',';
    item += json_text;
    item += ']';
    return item;
}

// True means the message was queued, not that a page received it: when no window has this label by
// the time of the flush, the message is dropped there.
bool PageTarget::deliver_channel(uint64_t id, std::string json_text) {
    auto core = core_.lock();
    if (!core || !core->alive) return false;
    core->enqueue(AppCore::PageMessage{label_, channel_item(id, json_text)});
    return true;
}

// The flag is set under the same lock as the push, so when several threads queue at once, one of
// them schedules the flush and the others' items go out with it.
void AppCore::enqueue(Outgoing item) {
    bool schedule = false;
    {
        std::lock_guard lock(out_mu);
        outbox.push_back(std::move(item));
        if (!flush_scheduled) {
            flush_scheduled = true;
            schedule = true;
        }
    }
    if (!schedule) return;
    // The idle source holds only a weak reference, so a pending flush does not keep the core
    // alive. The heap copy is freed by the source's destroy function.
    auto* weak = new std::weak_ptr<AppCore>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto core = static_cast<std::weak_ptr<AppCore>*>(data)->lock()) core->flush();
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); });
}

void AppCore::emit_resize(const WindowRec& w) {
    // The empty label addresses every window, so the payload has to name the one that was resized.
    enqueue(PageMessage{
        "",
        event_item(
            "kestrova://resize",
            nlohmann::json{{"label", w.label}, {"width", w.width}, {"height", w.height}}.dump())});
}

void AppCore::send_batch(WindowRec& w, const std::string& batch) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The batch is passed as an argument of the script and not pasted into its source, so it needs
    // no further escaping.
    g_variant_dict_insert_value(&dict, "batch", g_variant_new_string(batch.c_str()));
    GVariant* args = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(
        w.view, "return window.__KESTROVA_IPC__ ? window.__KESTROVA_IPC__.deliver(batch) : false;",
        -1, args, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer) {
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            if (v != nullptr) g_object_unref(v);
            if (err != nullptr)
                g_error_free(err);  // a page that is gone or loading misses the message
        },
        nullptr);
}

void AppCore::flush() {
    std::vector<Outgoing> items;
    {
        std::lock_guard lock(out_mu);
        // The list is taken and the flag cleared under one lock: whatever is queued from here on,
        // even by a reply run below, schedules a flush of its own. The lock is released before
        // replies run, since one that queues would otherwise block on it.
        items.swap(outbox);
        flush_scheduled = false;
    }
    // Replies (the functions in the outbox) keep their place among the messages: what was queued
    // before a reply reaches the page before the reply does.
    std::map<WindowRec*, std::string> batches;  // per page: "[item,item"
    auto send_pending = [&] {
        for (auto& [w, text] : batches) {
            if (find(w->label) == w) send_batch(*w, text + "]");
        }
        batches.clear();
    };
    // With messages A and B, a reply and then C for one page, the page is sent [A,B], the reply
    // runs, and [C] follows.
    for (auto& item : items) {
        if (auto* msg = std::get_if<PageMessage>(&item)) {
            for (auto& w : windows) {
                if (!msg->label.empty() && msg->label != w->label) continue;
                std::string& b = batches[w.get()];
                // An empty text marks the page's first item. Items x and y grow it to "[x" and
                // then "[x,y"; the closing bracket is added on sending.
                b += b.empty() ? "[" : ",";
                b += msg->item;
            }
        } else {
            // This also empties the map, so no window pointer is held in it while the reply runs.
            send_pending();
            std::get<std::function<void()>>(item)();
        }
    }
    send_pending();
}

namespace {
bool emit_text(const std::weak_ptr<AppCore>& weak, std::string_view event,
               std::string_view payload_json) {
    auto core = weak.lock();
    if (!core || !core->alive) return false;
    core->enqueue(AppCore::PageMessage{"", event_item(event, payload_json)});
    return true;
}
}  // namespace

// Keys go out sorted from this overload, and in insertion order from the ordered_json one.
bool AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    return emit_text(core_, event, json::dump(payload));
}

bool AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    return emit_text(core_, event, json::dump(payload));
}

}  // namespace kestrova::platform::shell
