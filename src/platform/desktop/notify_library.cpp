// The desktop notification library, opened with the first notification rather than with the
// program: nothing on the way to the first window shows one.
//
// This file defines the notification functions notifier.cpp calls, under their own names, so
// that file is written against <libnotify/notify.h> as usual. Without the library every call
// fails (nothing initialised, no notification made or shown); the reason is logged once.

#include "platform/log/log.h"
#include "platform/runtime/load_once.h"
#include "platform/runtime/shared_library.h"

#include <optional>
#include <string>

#include <libnotify/notify.h>

// Hidden: the executable exports its symbols (the window toolkit asks for that), and exported,
// the definitions below would stand in for the library's own functions in its internal calls.
#define CORVELIN_NOTIFY_ENTRY extern "C" __attribute__((visibility("hidden")))

namespace corvelin::desktop {
namespace {

char const* const soname = "libnotify.so.4";

struct Library {
    decltype(&::notify_init) init = nullptr;
    decltype(&::notify_is_initted) is_initted = nullptr;
    decltype(&::notify_get_server_info) get_server_info = nullptr;
    decltype(&::notify_notification_new) notification_new = nullptr;
    decltype(&::notify_notification_show) notification_show = nullptr;
};

void resolve_all(runtime::SharedLibrary& library, Library& functions)
{
    library.resolve(functions.init, "notify_init");
    library.resolve(functions.is_initted, "notify_is_initted");
    library.resolve(functions.get_server_info, "notify_get_server_info");
    library.resolve(functions.notification_new, "notify_notification_new");
    library.resolve(functions.notification_show, "notify_notification_show");
}

Result<Library> load()
{
    return runtime::load_functions<Library>(soname, resolve_all);
}

Library const* library()
{
    static runtime::LoadOnce<Library> once;
    return once.get(load, [](std::string const& failure) {
        log::warn(log::target::host, "cannot load the notification library: " + failure);
    });
}

} // namespace
} // namespace corvelin::desktop

using corvelin::desktop::library;

CORVELIN_NOTIFY_ENTRY gboolean notify_init(char const* app_name)
{
    auto const* notify = library();
    return notify ? notify->init(app_name) : FALSE;
}

CORVELIN_NOTIFY_ENTRY gboolean notify_is_initted()
{
    auto const* notify = library();
    return notify ? notify->is_initted() : FALSE;
}

CORVELIN_NOTIFY_ENTRY gboolean notify_get_server_info(char** name, char** vendor, char** version, char** spec)
{
    auto const* notify = library();
    return notify ? notify->get_server_info(name, vendor, version, spec) : FALSE;
}

CORVELIN_NOTIFY_ENTRY NotifyNotification* notify_notification_new(char const* summary, char const* body,
                                                                  char const* icon)
{
    auto const* notify = library();
    return notify ? notify->notification_new(summary, body, icon) : nullptr;
}

CORVELIN_NOTIFY_ENTRY gboolean notify_notification_show(NotifyNotification* notification, GError** error)
{
    auto const* notify = library();
    return notify ? notify->notification_show(notification, error) : FALSE;
}
