// The page scheme: pellary://localhost/ serves the embedded page files, decompressed, and
// nothing else; an HTML page carries the content security policy as a response header.
#include "host/asset_decompression.h"
#include "host/gtk/gtk_application.h"

#include <libsoup/soup.h>

namespace pellary::host::gtk {
namespace {

constexpr std::string_view scheme_origin = "pellary://localhost";

// The application whose assets the scheme serves: the scheme is registered once per process.
GtkHostApplication* serving = nullptr;

// Ends the request with a not-found I/O error carrying `reason`. The error is freed once the
// request holds it.
void fail(WebKitURISchemeRequest* request, const char* reason) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, reason);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (serving == nullptr || !uri.starts_with(scheme_origin) ||
        uri.size() == scheme_origin.size() || uri[scheme_origin.size()] != '/') {
        fail(request, "not found");
        return;
    }
    std::string_view key = uri.substr(scheme_origin.size());
    key = key.substr(0, key.find_first_of("?#"));
    const AppConfiguration& configuration = serving->configuration();
    const Asset* asset = configuration.assets.find(key);
    if (asset == nullptr) {
        fail(request, "not found");
        return;
    }
    // An empty asset still gets a one-byte buffer, since g_malloc returns null for zero bytes. The
    // buffer is freed here if decompression fails; otherwise the stream owns it and frees it with
    // g_free.
    auto* bytes = static_cast<std::uint8_t*>(g_malloc(asset->size == 0 ? 1 : asset->size));
    if (auto decompressed = decompress_asset(*asset, {bytes, asset->size}); !decompressed) {
        g_free(bytes);
        fail(request, decompressed.error().c_str());
        return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(asset->size), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_content_type(response, asset_content_type(key));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Only keys ending in ".html" get the content security policy, built by page_policy for that
    // key. Other assets carry only their content type.
    if (key.ends_with(".html")) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    page_policy(configuration, key).c_str());
    }
    soup_message_headers_append(headers, "Content-Type", asset_content_type(key));
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request has taken the response, so both local references are dropped.
    g_object_unref(response);
    g_object_unref(stream);
}

} // namespace

// Each call re-points the scheme to this application, but only the first call registers the scheme
// and marks it secure and CORS-enabled. A later call with another context registers nothing on
// that context.
void register_page_scheme(GtkHostApplication& application, WebKitWebContext* context) {
    const bool first = serving == nullptr;
    serving = &application;
    if (!first) {
        return;
    }
    webkit_web_context_register_uri_scheme(context, "pellary", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "pellary");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pellary");
}

} // namespace pellary::host::gtk
