// A Secret Service that never answers, as a keyring waiting on its unlock prompt looks from the
// bus: owns org.freedesktop.secrets on the session bus, and every method call sent to it is
// dropped unanswered, so each caller waits out its own time-out. Prints "ready" once it owns
// the name.

#include "bus_name_server.h"

#include <gio/gio.h>

#include <cstdio>

namespace {

GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
{
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

} // namespace

int main()
{
    GError* error = nullptr;
    auto* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
    return corvelin::test::serve_bus_name(bus, "org.freedesktop.secrets");
}
