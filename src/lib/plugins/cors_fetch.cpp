#include "lib/plugins/cors_fetch.h"

#include "lib/plugins/http.h"

namespace corvelin::lib {

void register_cors_fetch_plugin(Application& app)
{
    // The same requests as the HTTP plugin's; the page script only ever sends http(s).
    register_fetch_commands(app, "cors-fetch", UrlScopeCheck::Unchecked);
}

} // namespace corvelin::lib
