/*
 * Checks the links the page asks to open and hands the accepted ones to the desktop's default
 * handler. The handler validates the arguments and the link on the calling thread, and any
 * CallError rejects at once. Only a link that passes is launched, as a task spawned on the shared
 * task runtime. That task resolves null, or rejects with the launcher's message prefixed by
 * "opener: ".
 */
#include "app/services/opener.h"

#include "app/services/plugin_args.h"
#include "app/services/service_host.h"
#include "platform/desktop/uri_launcher.h"
#include "platform/runtime/task_runtime.h"

namespace corvelin::app {

// Every refusal uses the same message, so the caller cannot tell which rule failed. http and https
// links also need a non-empty parsed host. mailto and tel links pass with no check beyond the byte
// scan.
Result<void> check_opener_url(std::string const& url)
{
    Error const refused{"opener: only http, https, mailto and tel links may be opened"};
    // Control characters and spaces have no place in a link and could confuse a handler's command line.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
            return refused;
    auto parts = desktop::parse_uri(url);
    if (!parts)
        return refused;
    if (parts->scheme == "http" || parts->scheme == "https")
        return parts->host.empty() ? Result<void>(refused) : Result<void>();
    if (parts->scheme == "mailto" || parts->scheme == "tel")
        return {};
    return refused;
}

void register_opener_plugin(ServiceHost& app)
{
    app.plugins().add("plugin:opener|open_url", [](PluginCall call) {
        std::string url;
        try {
            auto args = parse_arguments(call.call.args_json);
            url = string_argument(args, "url");
            // A "with" that is present but null is treated as absent.
            if (args.contains("with") && !args["with"].is_null())
                throw CallError("opener: opening with a chosen program is not supported");
            if (auto allowed = check_opener_url(url); !allowed)
                throw CallError(allowed.error().message);
        } catch (CallError const& error) {
            call.call.answer->reject(json_text_of(error.what()));
            return;
        }
        // The url and answer are copied into the task, so they outlive this handler's call object.
        runtime::TaskRuntime::shared()->spawn([answer = call.call.answer, url] {
            if (auto launched = desktop::launch_default_for_uri(url); !launched)
                answer->reject(json_text_of("opener: " + launched.error().message));
            else
                answer->resolve("null");
        });
    });
}

} // namespace corvelin::app
