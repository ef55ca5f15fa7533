#include "app/plugins/cors_fetch.h"

#include "app/plugins/http.h"

namespace corvelin::app {

void register_cors_fetch_plugin(Application& app)
{
    // The same requests as the HTTP plugin's; the page script only ever sends http(s).
    register_fetch_commands(app, "cors-fetch", UrlScopeCheck::Unchecked);
}

} // namespace corvelin::app
