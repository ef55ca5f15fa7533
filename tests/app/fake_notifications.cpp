// A notification server for tests: owns org.freedesktop.Notifications on the
// session bus and appends "summary|body" of each notification to the file
// named by its one argument. Prints "ready" once it owns the name.

#include "bus_name_server.h"

#include <fstream>
#include <gio/gio.h>
#include <string>

namespace {

// The only interface of the node; on_call dispatches on these method names, and Notify's argument
// list is the one g_variant_get reads below.
char const* const introspection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

std::string record_file;
// Each Notify takes the next id, starting at 1; replaces_id is read but does not change the count.
guint32 next_id = 1;

void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer)
{
    std::string name = method;
    if (name == "GetCapabilities") {
        // The ^as format takes a NULL-terminated array of strings.
        char const* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
    } else if (name == "Notify") {
        char const *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // The & formats borrow the strings for this call without copying them; the nullptr
        // arguments skip the actions, the hints and the timeout. Each line recorded is
        // app|summary|body.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                      nullptr, nullptr);
        std::ofstream(record_file, std::ios::app) << app << "|" << summary << "|" << body << "\n";
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
    } else {
        // CloseNotification, and any other method, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Exits with 2 when the record file is not given, and with 1 when there is no session bus.
    if (argc != 2)
        return 2;
    record_file = argv[1];
    auto* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    GError* error = nullptr;
    auto* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return 1;
    // Static, so the vtable outlives the object registration it is passed to.
    static GDBusInterfaceVTable const vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
    return corvelin::test::serve_bus_name(bus, "org.freedesktop.Notifications");
}
