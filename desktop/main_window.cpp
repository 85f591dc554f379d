/*
 * Builds the main window, hooks its web view and passes the server's output on to the page. Both
 * setup overloads go through make_main_window, which creates the window first because the hooks
 * look the web view up by its label. The hooks are connected through run_on_main, and a failure
 * there is only printed to stderr, so the app still starts without them. The server's output is
 * attached last, once the window exists; the two overloads differ in who owns its source.
 */
#include "desktop/main_window.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "desktop/handoffs/file_chooser.h"
#include "desktop/server_output.h"
#include "platform/result.h"

namespace kestrova::desktop {

std::string initialization_script(std::optional<uint16_t> server_port) {
    // Only an absent port gives the empty text; a port of 0 would still be written into the
    // address.
    if (!server_port) return {};
    return "window.__KESTROVA_API_BASE__ = 'http://localhost:" + std::to_string(*server_port) +
           "';";
}

platform::shell::WindowOptions main_window_options(std::string init_script) {
    platform::shell::WindowOptions o;
    o.label = "main";
    o.path = "index.html";
    o.title = "Kestrova Rozoda";
    o.width = 1200;
    o.height = 700;
    o.min_size = {800, 560};
    o.resizable = true;
    o.maximized = true;
    o.centered = true;
    o.transparent = true;
    o.decorations = false;
    o.initialization_script = std::move(init_script);
    // The page's --bg in its light and dark themes (rozoda/src/styles.css), so the window's first
    // frames are the colour the page then draws on, not black.
    o.background = platform::shell::WindowOptions::Background{0xf6f7f9, 0x14181f};
    // The composer says when the flow it restores is drawn; a click or a key before that would
    // act on the window's background or the skeleton, and be carried out on the flow later.
    o.input_once_shown = true;
    return o;
}

PermissionDecision decide_permission(bool is_user_media, bool audio, bool video) {
    if (!is_user_media) return PermissionDecision::NotHandled;
    // One answer covers the whole request, so audio together with video is refused rather than
    // granted in part. A media request that names neither device is refused too.
    return audio && !video ? PermissionDecision::Allow : PermissionDecision::Deny;
}

namespace {

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    const bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request);
    bool audio = false;
    bool video = false;
    // The casts below are valid only for a user-media request. For other kinds both flags stay
    // false, and decide_permission ignores them.
    if (media) {
        auto* m = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        audio = webkit_user_media_permission_is_for_audio_device(m);
        video = webkit_user_media_permission_is_for_video_device(m);
    }
    // TRUE tells WebKit the request has been answered here; FALSE passes it on to WebKit's default
    // handling.
    switch (decide_permission(media, audio, video)) {
        case PermissionDecision::NotHandled:
            return FALSE;
        case PermissionDecision::Allow:
            webkit_permission_request_allow(request);
            return TRUE;
        case PermissionDecision::Deny:
            webkit_permission_request_deny(request);
            return TRUE;
    }
    return FALSE;
}

// Returning TRUE claims the request, so WebKit does not also show its own chooser.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
    open(view, request);
    return TRUE;
}

void close_fd(std::optional<int> fd) {
    if (fd && *fd >= 0) ::close(*fd);
}

}  // namespace

void allow_microphone(const platform::shell::AppHandle& app, std::string_view label) {
    // The closure keeps its own copy of the label, so it does not depend on the caller's view
    // still being alive when it runs.
    const std::string name(label);
    auto r = app.run_on_main([app, name] {
        WebKitWebView* view = app.webview(name);
        // A missing view ends the closure quietly: the message below covers only a failure of
        // run_on_main itself.
        if (view == nullptr) return;
        webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
        g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    });
    if (!r) {
        std::fprintf(
            stderr,
            "[microphone] the webview could not be reached, so the mic will be refused: %s\n",
            r.error().c_str());
    }
}

namespace {

// The window and its two web-view hooks; the forwarders are the caller's.
[[nodiscard]] std::expected<void, std::string> make_main_window(
    const platform::shell::AppHandle& app, std::string init_script) {
    // This is the one step whose failure reaches the caller; the hooks after it are optional.
    KESTROVA_TRY(app.create_window(main_window_options(std::move(init_script))));
    allow_microphone(app, "main");
    auto hooked = app.run_on_main([app] {
        if (WebKitWebView* view = app.webview("main")) {
            g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), nullptr);
        }
    });
    if (!hooked) {
        std::fprintf(stderr,
                     "[file chooser] the webview could not be reached, so file windows open on "
                     "their default folder: %s\n",
                     hooked.error().c_str());
    }
    return {};
}

}  // namespace

std::expected<void, std::string> setup(const platform::shell::AppHandle& app,
                                       std::string init_script, std::optional<int> server_stdout,
                                       std::optional<int> server_stderr) {
    // No forwarder has taken the descriptors yet at this point, so both are closed here. After
    // success each one present belongs to forward_server_output and must not be closed by the
    // caller.
    if (auto made = make_main_window(app, std::move(init_script)); !made) {
        close_fd(server_stdout);
        close_fd(server_stderr);
        return made;
    }
    if (server_stdout) forward_server_output(app, *server_stdout, "stdout");
    if (server_stderr) forward_server_output(app, *server_stderr, "stderr");
    return {};
}

std::expected<void, std::string> setup(const platform::shell::AppHandle& app,
                                       std::string init_script,
                                       std::shared_ptr<OutputReader> server_stdout,
                                       std::shared_ptr<OutputReader> server_stderr) {
    // Nothing is closed by hand on failure, since the readers are held through shared pointers.
    if (auto made = make_main_window(app, std::move(init_script)); !made) return made;
    if (server_stdout) forward_server_output(app, server_stdout);
    if (server_stderr) forward_server_output(app, server_stderr);
    return {};
}

void forward_server_output(const platform::shell::AppHandle& app,
                           const std::shared_ptr<OutputReader>& reader) {
    // The callback holds its own copy of app, so it can outlive this call. The result of emit is
    // dropped: a line that cannot be delivered is not reported.
    reader->attach(
        [app](const nlohmann::ordered_json& payload) { (void)app.emit("server-log", payload); });
}

void forward_server_output(const platform::shell::AppHandle& app, int fd, std::string stream) {
    forward_lines(fd, std::move(stream), [app](const nlohmann::ordered_json& payload) {
        (void)app.emit("server-log", payload);
    });
}

}  // namespace kestrova::desktop
