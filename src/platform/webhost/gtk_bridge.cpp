/*
 * Carries messages between a page's top frame and the delegate. Each window has a random token,
 * and token_script wraps the top frame's postMessage so that every message starts with that token
 * and a newline. on_script_message accepts only text with that prefix, strips it, and passes the
 * rest to the delegate with an answer callback. The answer may come from any thread; it is posted
 * to the event loop, which resolves the page's promise. The file also runs plain scripts and
 * evaluates functions whose results come back as JSON.
 */
#include "platform/webhost/gtk_host_internal.h"

#include <random>

namespace corvelin::webhost {

// 32 hex digits, each from the low four bits of one random_device draw, give 128 random bits.
std::string new_bridge_token()
{
    std::random_device source;
    constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i)
        token += hex[source() & 0xf];
    return token;
}

// Run in the top frame only, before the page's own scripts: every message
// posted there carries the window's token.
std::string token_script(std::string const& channel, std::string const& token)
{
    // When the channel is absent the script does nothing. Making the new postMessage non-writable
    // and non-configurable keeps later page scripts from swapping the wrapper out. The original
    // postMessage stays bound inside the closure.
    return "(function () {\n"
           "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
           "  var channel = handlers && handlers['" +
           channel +
           "'];\n"
           "  if (!channel) return;\n"
           "  var post = channel.postMessage.bind(channel);\n"
           "  Object.defineProperty(channel, 'postMessage', {\n"
           "    value: function (message) { return post('" +
           token +
           "\\n' + message); },\n"
           "    writable: false, configurable: false\n"
           "  });\n"
           "})();\n";
}

void GtkHost::run_script(std::string_view label, std::string script)
{
    // An unknown label is ignored, and the script's result is never collected.
    if (auto* window = find(label))
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkHost::evaluate(std::string_view label, std::string body, std::function<void(bool, std::string)> done)
{
    auto* window = find(label);
    if (!window) {
        // For an unknown label, done runs at once on the caller's stack, before evaluate returns.
        done(false, "no such window");
        return;
    }
    // The callback lives on the heap until on_evaluated takes ownership of it.
    auto* callback = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(window->view, body.c_str(),
                                                   static_cast<gssize>(body.size()), nullptr, nullptr,
                                                   nullptr, nullptr, &GtkHost::on_evaluated, callback);
}

void GtkHost::on_evaluated(GObject* source, GAsyncResult* result, gpointer data)
{
    // Owning the callback here frees it on both return paths, so done runs exactly once.
    std::unique_ptr<std::function<void(bool, std::string)>> done(
        static_cast<std::function<void(bool, std::string)>*>(data));
    GError* error = nullptr;
    auto* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string message = error ? error->message : "script failed";
        g_clear_error(&error);
        (*done)(false, message);
        return;
    }
    // An undefined result, or one jsc_value_to_json cannot render, is reported as the text "null".
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    std::string text = json ? json : "null";
    g_free(json);
    g_object_unref(value);
    (*done)(true, text);
}

void GtkHost::release_reply(PendingReply* pending)
{
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

gboolean GtkHost::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    auto* host = window->host;
    // A non-string message rejects the page's promise at once, and the delegate never sees it.
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "the bridge posts text only");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    auto const prefix = window->bridge_token + "\n";
    // With token "ab…", the message "ab…\n{…}" passes and "{…}" reaches the delegate. Anything
    // else is refused, including posts from subframes, which lack the wrapper.
    if (message.compare(0, prefix.size(), prefix) != 0) {
        webkit_script_message_reply_return_error_message(reply,
                                                         "the bridge takes messages from the top frame only");
        return TRUE;
    }
    message.erase(0, prefix.size());

    // The reply and its JS context are referenced so that they outlive this handler.
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // Whichever thread drops the last copy, the reply is released on the loop thread.
    std::shared_ptr<PendingReply> held(
        pending, [host](PendingReply* p) { host->post([host, p] { host->release_reply(p); }); });
    auto const* uri = webkit_web_view_get_uri(window->view);
    // Each copy of held keeps the reply alive. If the delegate drops the callback unanswered, the
    // deleter still releases the reply on the loop.
    host->m_delegate.on_page_message(
        window->label, uri ? uri : "", std::move(message), [host, held](std::string reply_text) {
            host->post([held, reply_text = std::move(reply_text)] {
                // From bytes, an ASCII text (a file's Base64 is) becomes one Latin-1 string, where
                // jsc_value_new_string() makes a UTF-16 copy of it first: three times the memory,
                // and for a large answer four times as long on this thread.
                auto* bytes = g_bytes_new_static(reply_text.data(), reply_text.size());
                auto* answer = jsc_value_new_string_from_bytes(held->context, bytes);
                webkit_script_message_reply_return_value(held->reply, answer);
                g_object_unref(answer);
                g_bytes_unref(bytes);
            });
        });
    // TRUE tells WebKit that the reply is handled here, now or later.
    return TRUE;
}

} // namespace corvelin::webhost
