/*
 * Checks for and shows desktop notifications through libnotify's calls, which notify_library.cpp
 * resolves from the library on first use. Both functions first make sure libnotify is initialised
 * under the given application name. Availability means the server answered a server-info query;
 * showing builds one notification and puts the server's error text into the returned Error.
 */
#include "platform/desktop/notifier.h"

#include <libnotify/notify.h>

#include <memory>

namespace corvelin::desktop {
namespace {

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

bool initialised(std::string const& app_name)
{
    // notify_init runs only while libnotify is not yet initialised, so a later call under another
    // name keeps the first name.
    return notify_is_initted() || notify_init(app_name.c_str());
}

} // namespace

bool notifications_available(std::string const& app_name)
{
    if (!initialised(app_name))
        return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    // Only whether the server answered matters; the four strings it fills are freed at once.
    bool answered = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return answered;
}

Result<void> show_notification(std::string const& app_name, std::string const& title, std::string const& body,
                               std::string const& icon)
{
    constexpr char const* unsupported =
        "notification: not supported: no notification server on the session bus";
    if (!initialised(app_name))
        return Error{unsupported};
    // An empty body or icon is passed as null, which leaves that part out.
    std::unique_ptr<NotifyNotification, ObjectDeleter> notification(notify_notification_new(
        title.c_str(), body.empty() ? nullptr : body.c_str(), icon.empty() ? nullptr : icon.c_str()));
    GError* raw = nullptr;
    bool shown = notify_notification_show(notification.get(), &raw);
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    // With a GError the failure ends in its message in brackets; without one it ends in "(no
    // answer)".
    if (!shown)
        return Error{std::string(unsupported) + " (" +
                     (error && error->message ? error->message : "no answer") + ")"};
    return {};
}

} // namespace corvelin::desktop
