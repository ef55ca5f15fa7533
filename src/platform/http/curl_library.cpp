// libcurl, opened when the program first speaks HTTP rather than with the program. With what it
// links (TLS, HTTP/2, SSH, LDAP, Kerberos and more) it costs about 9 ms of loading and library
// constructors before main(), and nothing on the way to the first window makes a request.
//
// This file defines the part of curl's interface that the HTTP clients in this folder call,
// under curl's own names, so they are written against <curl/curl.h> as usual. Each call goes to
// the library, which the first call opens. Without the library (or one of its functions) every
// call fails as curl reports failures: null handles, CURLE_FAILED_INIT and the like; the reason
// is logged once.

#include "platform/log/log.h"
#include "platform/runtime/load_once.h"
#include "platform/runtime/shared_library.h"

#include <cstdarg>
#include <optional>
#include <string>

#include <curl/curl.h>

// Hidden: the executable exports its symbols (the window toolkit asks for that), and exported,
// the definitions below would stand in for the library's own functions in its internal calls.
#define CORVELIN_CURL_ENTRY extern "C" __attribute__((visibility("hidden")))

namespace corvelin::http::curl {
namespace {

// The library's file name: its interface number has been 4 since 2006.
char const* const soname = "libcurl.so.4";

// A function pointer that only passes through; curl casts it back by the option.
using AnyFunction = void (*)();

struct Library {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_unescape) easy_unescape = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_share_init) share_init = nullptr;
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
    decltype(&::curl_share_cleanup) share_cleanup = nullptr;
};

void resolve_all(runtime::SharedLibrary& library, Library& functions)
{
    library.resolve(functions.global_init, "curl_global_init");
    library.resolve(functions.easy_init, "curl_easy_init");
    library.resolve(functions.easy_setopt, "curl_easy_setopt");
    library.resolve(functions.easy_getinfo, "curl_easy_getinfo");
    library.resolve(functions.easy_perform, "curl_easy_perform");
    library.resolve(functions.easy_reset, "curl_easy_reset");
    library.resolve(functions.easy_cleanup, "curl_easy_cleanup");
    library.resolve(functions.easy_strerror, "curl_easy_strerror");
    library.resolve(functions.easy_unescape, "curl_easy_unescape");
    library.resolve(functions.slist_append, "curl_slist_append");
    library.resolve(functions.slist_free_all, "curl_slist_free_all");
    library.resolve(functions.url, "curl_url");
    library.resolve(functions.url_set, "curl_url_set");
    library.resolve(functions.url_get, "curl_url_get");
    library.resolve(functions.url_cleanup, "curl_url_cleanup");
    library.resolve(functions.free, "curl_free");
    library.resolve(functions.share_init, "curl_share_init");
    library.resolve(functions.share_setopt, "curl_share_setopt");
    library.resolve(functions.share_cleanup, "curl_share_cleanup");
}

Result<Library> load()
{
    return runtime::load_functions<Library>(soname, resolve_all);
}

// Opened on the first call, from any thread; the library stays open.
Library const* library()
{
    static runtime::LoadOnce<Library> once;
    return once.get(load, [](std::string const& failure) {
        log::error(log::target::host, "cannot load libcurl: " + failure);
    });
}

} // namespace
} // namespace corvelin::http::curl

using corvelin::http::curl::AnyFunction;
using corvelin::http::curl::library;

CORVELIN_CURL_ENTRY CURLcode curl_global_init(long flags)
{
    auto const* curl = library();
    return curl ? curl->global_init(flags) : CURLE_FAILED_INIT;
}

CORVELIN_CURL_ENTRY CURL* curl_easy_init()
{
    auto const* curl = library();
    return curl ? curl->easy_init() : nullptr;
}

// curl takes the one argument after the option by the option's type, which its number says.
CORVELIN_CURL_ENTRY CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    auto const* curl = library();
    if (!curl)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = curl->easy_setopt(handle, option, va_arg(arguments, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = curl->easy_setopt(handle, option, va_arg(arguments, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        result = curl->easy_setopt(handle, option, va_arg(arguments, AnyFunction));
    else if (option < CURLOPTTYPE_BLOB)
        result = curl->easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    else
        result = curl->easy_setopt(handle, option, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

// Every kind of information is written through the one pointer that follows.
CORVELIN_CURL_ENTRY CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    auto const* curl = library();
    if (!curl)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    auto result = curl->easy_getinfo(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

CORVELIN_CURL_ENTRY CURLcode curl_easy_perform(CURL* handle)
{
    auto const* curl = library();
    return curl ? curl->easy_perform(handle) : CURLE_FAILED_INIT;
}

CORVELIN_CURL_ENTRY void curl_easy_reset(CURL* handle)
{
    if (auto const* curl = library())
        curl->easy_reset(handle);
}

CORVELIN_CURL_ENTRY void curl_easy_cleanup(CURL* handle)
{
    if (auto const* curl = library())
        curl->easy_cleanup(handle);
}

CORVELIN_CURL_ENTRY char const* curl_easy_strerror(CURLcode code)
{
    auto const* curl = library();
    return curl ? curl->easy_strerror(code) : "libcurl could not be loaded";
}

CORVELIN_CURL_ENTRY char* curl_easy_unescape(CURL* handle, char const* text, int length, int* out_length)
{
    auto const* curl = library();
    return curl ? curl->easy_unescape(handle, text, length, out_length) : nullptr;
}

CORVELIN_CURL_ENTRY curl_slist* curl_slist_append(curl_slist* list, char const* text)
{
    auto const* curl = library();
    return curl ? curl->slist_append(list, text) : nullptr;
}

CORVELIN_CURL_ENTRY void curl_slist_free_all(curl_slist* list)
{
    if (auto const* curl = library())
        curl->slist_free_all(list);
}

CORVELIN_CURL_ENTRY CURLU* curl_url()
{
    auto const* curl = library();
    return curl ? curl->url() : nullptr;
}

CORVELIN_CURL_ENTRY CURLUcode curl_url_set(CURLU* url, CURLUPart part, char const* content,
                                           unsigned int flags)
{
    auto const* curl = library();
    return curl ? curl->url_set(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CORVELIN_CURL_ENTRY CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags)
{
    auto const* curl = library();
    return curl ? curl->url_get(url, part, content, flags) : CURLUE_BAD_HANDLE;
}

CORVELIN_CURL_ENTRY void curl_url_cleanup(CURLU* url)
{
    if (auto const* curl = library())
        curl->url_cleanup(url);
}

CORVELIN_CURL_ENTRY void curl_free(void* pointer)
{
    if (auto const* curl = library())
        curl->free(pointer);
}

CORVELIN_CURL_ENTRY CURLSH* curl_share_init()
{
    auto const* curl = library();
    return curl ? curl->share_init() : nullptr;
}

// The two lock functions are function pointers; which data to share is an int (an enum
// passed on); the user data is a pointer.
CORVELIN_CURL_ENTRY CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...)
{
    auto const* curl = library();
    if (!curl)
        return CURLSHE_NOT_BUILT_IN;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
        result = curl->share_setopt(share, option, va_arg(arguments, int));
    else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC)
        result = curl->share_setopt(share, option, va_arg(arguments, AnyFunction));
    else
        result = curl->share_setopt(share, option, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

CORVELIN_CURL_ENTRY CURLSHcode curl_share_cleanup(CURLSH* share)
{
    auto const* curl = library();
    return curl ? curl->share_cleanup(share) : CURLSHE_INVALID;
}
