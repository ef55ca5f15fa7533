#pragma once

// Owning handles for curl's C objects and the process-wide curl start, shared
// by the HTTP clients in this folder. Only for src/platform/http.

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvelin::http::curl {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Text = std::unique_ptr<char, TextDeleter>;

// curl_global_init is not guaranteed thread-safe on every build, so the first
// client of the process does it, exactly once.
inline void init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What every request of the program keeps to: only http and https, also after
// a redirect (no file:, ftp: or other schemes), and no signals (many threads).
inline void use_web_protocols_only(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

} // namespace corvelin::http::curl
