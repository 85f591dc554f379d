// Requests of the shell's scheme: answering them, and serving the embedded files off the main
// thread.
#include "platform/rt.h"
#include "platform/shell/app_core.h"
#include "platform/shell/asset_protocol.h"

namespace kestrova::platform::shell {
namespace {

constexpr std::string_view kIpcPrefix = "/__ipc/";

// What one asset request carries from the main thread to the task and back. The table is borrowed,
// so it must outlive the task.
struct AssetJob {
    RequestRef request;
    std::string uri;
    const AssetTable* table = nullptr;
    AssetResponse response;
};

}  // namespace

// Drops a reference from whichever thread calls it by queueing the unref on the main loop, so the
// object is not released on a worker thread.
void MainThreadUnref::operator()(gpointer obj) const {
    if (obj == nullptr) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer o) -> gboolean {
            g_object_unref(o);
            return G_SOURCE_REMOVE;
        },
        obj, nullptr);
}

// Takes a reference of its own, because the answer comes after the handler has returned; the
// deleter gives it back through MainThreadUnref.
RequestRef hold_request(WebKitURISchemeRequest* req) {
    g_object_ref(req);
    return RequestRef(req, [](WebKitURISchemeRequest* r) { MainThreadUnref{}(r); });
}

void finish_bytes(WebKitURISchemeRequest* req, int status, const char* reason,
                  const std::string& content_type, std::string body, const Headers& headers) {
    // The body moves to the heap and GBytes points into it without copying. The free function
    // deletes the string once the last reference to the bytes is gone, which may be after this
    // function returns.
    auto* holder = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(req, resp);
    // These calls drop the local references; the response keeps the stream and the stream keeps
    // the bytes for as long as they are needed.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Splits requests by path: "/__ipc/a%2Fb" reaches handle_ipc as "a/b", and anything without the
// prefix, a null path included, is served as an asset.
void AppCore::handle_request(WebKitURISchemeRequest* req) {
    const char* path = webkit_uri_scheme_request_get_path(req);
    const std::string_view p = path != nullptr ? path : "";
    if (p.starts_with(kIpcPrefix)) {
        handle_ipc(req, percent_decode_lossy(p.substr(kIpcPrefix.size())));
        return;
    }
    serve_asset_async(req);
}

void AppCore::serve_asset_async(WebKitURISchemeRequest* req) {
    // The URI is copied into the job here, so the task has no need to call into WebKit.
    auto job = std::make_shared<AssetJob>(
        AssetJob{hold_request(req), webkit_uri_scheme_request_get_uri(req), ctx.assets, {}});
    // Lookup and decompression run as a task of the async runtime; only the answer is given on the
    // main thread.
    (void)rt::spawn([job] {
        job->response = job->table != nullptr
                            ? serve_asset(*job->table, job->uri)
                            : AssetResponse{500, "text/plain",
                                            "asset not found: " + asset_request_path(job->uri)};
        // Written before the callback is queued, the response is complete when the main thread
        // reads it.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto& j = **static_cast<std::shared_ptr<AssetJob>*>(data);
                const int status = j.response.status;
                finish_bytes(j.request.get(), status,
                             status == 200 ? "OK" : "Internal Server Error",
                             j.response.content_type, std::move(j.response.body),
                             {{"Access-Control-Allow-Origin", std::string(kOrigin)},
                              {"Content-Security-Policy", std::string(kContentSecurityPolicy)}});
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<AssetJob>(job),
            [](gpointer data) { delete static_cast<std::shared_ptr<AssetJob>*>(data); });
    });
}

}  // namespace kestrova::platform::shell
