/*
 * Answers requests for the "app" and "asset" schemes. Only host "localhost" is served. Paths go to
 * the delegate's serve_page or serve_file. When a page_gate is set, "app" answers are computed at
 * once but finished only when the gate calls back. finish turns a SchemeResponse into a WebKit
 * response, streaming either a file or the in-memory body.
 */
#include "platform/webhost/gtk_host_internal.h"

#include <libsoup/soup.h>

#include <memory>

namespace corvelin::webhost {

void GtkHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* host = static_cast<GtkHost*>(data);
    std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, &error);
    SchemeResponse response;
    if (!uri || g_strcmp0(g_uri_get_host(uri), "localhost") != 0) {
        g_clear_error(&error);
        response.status = 404;
        response.content_type = "text/plain; charset=utf-8";
    } else {
        // Without G_URI_FLAGS_ENCODED_PATH the path comes percent-decoded, so "/a%20b" becomes "/a
        // b".
        std::string path = g_uri_get_path(uri);
        response =
            scheme == app_scheme ? host->m_delegate.serve_page(path) : host->m_delegate.serve_file(path);
        // Only the finish waits for the gate. The uri is freed here because this branch returns
        // early, and the request is referenced so that it survives until the gate answers.
        if (scheme == app_scheme && host->m_settings.page_gate) {
            g_uri_unref(uri);
            std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                         GObjectUnref{});
            host->m_settings.page_gate(
                path, [held, response = std::move(response)] { finish(held.get(), response); });
            return;
        }
    }
    if (uri)
        g_uri_unref(uri);
    finish(request, std::move(response));
}

void GtkHost::finish(WebKitURISchemeRequest* request, SchemeResponse response)
{
    GInputStream* stream = nullptr;
    gint64 length = 0;
    // The size is queried before the file is opened. If either step fails, the status becomes 404
    // and the response body is sent instead.
    if (response.file) {
        GFile* file = g_file_new_for_path(response.file->c_str());
        GError* error = nullptr;
        auto* info =
            g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_SIZE, G_FILE_QUERY_INFO_NONE, nullptr, &error);
        auto* input = info ? g_file_read(file, nullptr, &error) : nullptr;
        if (input) {
            length = g_file_info_get_size(info);
            stream = G_INPUT_STREAM(input);
        } else {
            response.status = 404;
        }
        g_clear_error(&error);
        if (info)
            g_object_unref(info);
        g_object_unref(file);
    }
    if (!stream) {
        // The body is copied, so the stream does not depend on response.
        auto* bytes = g_bytes_new(response.body.data(), response.body.size());
        length = static_cast<gint64>(response.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    auto* answer = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    // The page's fetch sees a content type only when it is among the headers too.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    // Extra headers are appended after Content-Type and do not replace it.
    for (auto const& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // Only this function's references are dropped here; the request has been given the response by
    // then.
    g_object_unref(answer);
    g_object_unref(stream);
}

} // namespace corvelin::webhost
