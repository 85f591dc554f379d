#pragma once

// Running the shell's event loop and scripts in its web view from a test (or a benchmark) in
// the same process as the window. Header-only, so that benchmarks can use it without linking the
// test framework.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/shell/app.h"

namespace kestrova::testing {

// Runs the event loop without blocking, with short naps, until `done` holds; false when `limit`
// passes first.
inline bool pump_until(platform::shell::App& app, const std::function<bool()>& done,
                       std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        app.iterate(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the event loop as the program does, blocking until something happens; a light timer
// every `tick` wakes it to look at the condition and the deadline.
inline bool pump_blocking_until(platform::shell::App& app, const std::function<bool()>& done,
                                std::chrono::seconds limit, std::chrono::milliseconds tick) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint timer = g_timeout_add(
        static_cast<guint>(tick.count()), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
        nullptr);
    bool ok = true;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ok = false;
            break;
        }
        app.iterate(true);
    }
    g_source_remove(timer);
    return ok;
}

// The outcome of an async function body run in the page: its value as text, or the error.
struct JsResult {
    bool done = false;
    std::string value;
    std::string error;
};

// Starts running `body` as an async function in the page; `out` is filled (and `done` set) from
// the event loop, so it must outlive the call.
inline void run_js(WebKitWebView* view, const std::string& body, JsResult* out) {
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<JsResult*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            if (v != nullptr) {
                char* s = jsc_value_to_string(v);
                r->value = s;
                g_free(s);
                g_object_unref(v);
            } else {
                r->error = err != nullptr ? err->message : "unknown error";
                if (err != nullptr) g_error_free(err);
            }
            r->done = true;
        },
        out);
}

// Runs `body` and waits with `wait` for its end: its value as text, or nothing when it failed or
// the wait gave up.
inline std::optional<std::string> run_js(
    WebKitWebView* view, const std::string& body,
    const std::function<bool(const std::function<bool()>& done)>& wait) {
    JsResult r;
    run_js(view, body, &r);
    if (!wait([&] { return r.done; }) || !r.error.empty()) return std::nullopt;
    return r.value;
}

// As above, pumping the loop with pump_until for at most `limit`.
inline std::optional<std::string> run_js(platform::shell::App& app, WebKitWebView* view,
                                         const std::string& body,
                                         std::chrono::seconds limit = std::chrono::seconds(90)) {
    return run_js(view, body,
                  [&](const std::function<bool()>& done) { return pump_until(app, done, limit); });
}

// The main window's page has finished loading.
inline bool page_loaded(const platform::shell::AppHandle& handle) {
    WebKitWebView* view = handle.webview("main");
    return view != nullptr && !webkit_web_view_is_loading(view) &&
           webkit_web_view_get_uri(view) != nullptr;
}

}  // namespace kestrova::testing
