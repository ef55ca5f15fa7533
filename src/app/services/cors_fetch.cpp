#include "app/services/cors_fetch.h"

#include "app/services/http.h"

namespace corvelin::app {

void register_cors_fetch_plugin(ServiceHost& app)
{
    // The same requests as the HTTP plugin's; the page script only ever sends http(s).
    register_fetch_commands(app, "cors-fetch", UrlScopeCheck::Unchecked);
}

} // namespace corvelin::app
