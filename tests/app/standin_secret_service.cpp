// A Secret Service that holds its items in memory, for the program's credential cases: it owns
// org.freedesktop.secrets on the session bus and answers what libsecret's password calls send
// (the service's and the items' properties, a "plain" session, SearchItems, GetSecrets,
// CreateItem on the default collection, Item.Delete). Items are found by all of the attributes
// asked for, as a real service finds them: a search, and the item CreateItem replaces, match
// every item holding those attributes whatever others it holds. Prints "ready" once it owns the
// name.
//
//   standin_secret_service [--answer-after-ms N] [--ignore-writes] [--refuse-deletes]
//
// --answer-after-ms: every call is answered, and only then carried out, N ms after it arrived,
//   as a keyring looks from the bus while it waits on its unlock prompt.
// --ignore-writes: CreateItem and Item.Delete are never answered (and never carried out);
//   lookups are.
// --refuse-deletes: Item.Delete is answered with an error (and not carried out), as a keyring
//   whose owner denies it.

#include "bus_name_server.h"

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// GetAll on this path reports the one collection; take_calls only takes calls whose path starts
// with it, which covers every path below.
constexpr char const* service_path = "/org/freedesktop/secrets";
// The only collection; new items get numbered paths under it.
constexpr char const* collection_path = "/org/freedesktop/secrets/collection/login";
// CreateItem sent here lands in the same collection as one sent to the collection path.
constexpr char const* default_alias_path = "/org/freedesktop/secrets/aliases/default";
// The only session OpenSession hands out; every returned secret names it.
constexpr char const* session_path = "/org/freedesktop/secrets/session/plain";

// One stored secret: attributes for lookups, the raw bytes, and the content type given at
// creation, returned unchanged by GetSecrets.
struct Item {
    std::map<std::string, std::string> attributes;
    std::vector<guint8> secret;
    std::string content_type;
};

// The flags are set once by main; items and next_item change only on the main loop, inside answer.
struct Service {
    GDBusConnection* bus = nullptr;
    guint answer_after_ms = 0;
    bool ignore_writes = false;
    bool refuse_deletes = false;
    // Ordered by path text, so searches list ".../10" before ".../2".
    std::map<std::string, Item> items; // by object path
    // Never decremented, so a deleted item's number is not reused.
    unsigned next_item = 1;
};

Service service;

// Copies an a{ss} dictionary; the &s format borrows strings from the variant, so they are copied
// into the map while it lives.
std::map<std::string, std::string> attributes_of(GVariant* dict)
{
    std::map<std::string, std::string> attributes;
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    char const* key = nullptr;
    char const* value = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
        attributes[key] = value;
    return attributes;
}

// The item must hold every wanted key with the same value; extra attributes do not matter, and an
// empty wanted map matches every item.
bool matches(Item const& item, std::map<std::string, std::string> const& wanted)
{
    for (auto const& [key, value] : wanted) {
        auto found = item.attributes.find(key);
        if (found == item.attributes.end() || found->second != value)
            return false;
    }
    return true;
}

// The (oayays) secret of a plain session: session path, empty parameters, secret bytes, content
// type.
GVariant* secret_value(Item const& item)
{
    return g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.secret.data(), item.secret.size(), 1),
        item.content_type.c_str());
}

// An empty list gives an empty array, as SearchItems' locked list always is.
GVariant* paths(std::vector<std::string> const& list)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    for (auto const& path : list)
        g_variant_builder_add(&builder, "o", path.c_str());
    return g_variant_builder_end(&builder);
}

// Carries out CreateItem(properties, secret, replace) and returns (item path, prompt).
GVariant* create_item(GVariant* body)
{
    GVariant* properties = nullptr;
    GVariant* secret = nullptr;
    gboolean replace = false;
    g_variant_get(body, "(@a{sv}@(oayays)b)", &properties, &secret, &replace);
    Item item;
    GVariant* attributes =
        g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
    // Without an Attributes property the item is stored with none.
    if (attributes) {
        item.attributes = attributes_of(attributes);
        g_variant_unref(attributes);
    }
    // Child 2 of the secret struct holds the value bytes; the session and parameters are not read.
    GVariant* value = g_variant_get_child_value(secret, 2);
    gsize size = 0;
    auto const* bytes = static_cast<guint8 const*>(g_variant_get_fixed_array(value, &size, 1));
    item.secret.assign(bytes, bytes + size);
    g_variant_unref(value);
    char const* content_type = nullptr;
    g_variant_get_child(secret, 3, "&s", &content_type);
    item.content_type = content_type;
    g_variant_unref(secret);
    g_variant_unref(properties);

    // With replace set, every held item that holds all the new attributes is a candidate and the
    // last in path order wins, overwritten under its old path; a new item with no attributes
    // therefore matches every held item. Otherwise, or with no match, a new numbered path is made,
    // so equal attribute sets may coexist.
    std::string path;
    if (replace)
        for (auto const& [existing, held] : service.items)
            if (matches(held, item.attributes))
                path = existing;
    if (path.empty())
        path = std::string(collection_path) + "/" + std::to_string(service.next_item++);
    service.items[path] = std::move(item);
    // "/" as prompt tells the caller no prompt is needed.
    return g_variant_new("(oo)", path.c_str(), "/");
}

// The reply to one call, carried out now.
GDBusMessage* answer(GDBusMessage* call)
{
    // Missing header fields become empty strings so the comparisons below never see null.
    std::string interface = g_dbus_message_get_interface(call) ? g_dbus_message_get_interface(call) : "";
    std::string member = g_dbus_message_get_member(call) ? g_dbus_message_get_member(call) : "";
    std::string path = g_dbus_message_get_path(call) ? g_dbus_message_get_path(call) : "";
    GVariant* body = g_dbus_message_get_body(call);
    // Each success reply is built from the call, so it goes to its sender as the answer to that
    // call.
    auto reply = [&](GVariant* value) {
        auto* message = g_dbus_message_new_method_reply(call);
        g_dbus_message_set_body(message, value);
        return message;
    };

    if (interface == "org.freedesktop.DBus.Properties" && member == "GetAll") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        // The collection path and unknown paths get an empty dictionary.
        if (path == service_path)
            g_variant_builder_add(&builder, "{sv}", "Collections", paths({collection_path}));
        if (auto item = service.items.find(path); item != service.items.end()) {
            GVariantBuilder attributes;
            g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
            for (auto const& [key, value] : item->second.attributes)
                g_variant_builder_add(&attributes, "{ss}", key.c_str(), value.c_str());
            g_variant_builder_add(&builder, "{sv}", "Attributes", g_variant_builder_end(&attributes));
            g_variant_builder_add(&builder, "{sv}", "Label", g_variant_new_string(""));
            g_variant_builder_add(&builder, "{sv}", "Locked", g_variant_new_boolean(false));
            g_variant_builder_add(&builder, "{sv}", "Created", g_variant_new_uint64(0));
            g_variant_builder_add(&builder, "{sv}", "Modified", g_variant_new_uint64(0));
        }
        return reply(g_variant_new("(@a{sv})", g_variant_builder_end(&builder)));
    }
    if (interface == "org.freedesktop.Secret.Service" && member == "OpenSession") {
        char const* algorithm = nullptr;
        g_variant_get_child(body, 0, "&s", &algorithm);
        // Only "plain" is served: no key exchange, so the output is an empty string and secrets
        // travel as plain bytes.
        if (std::strcmp(algorithm, "plain") != 0)
            return g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.NotSupported",
                                                   "only plain sessions");
        return reply(g_variant_new("(vo)", g_variant_new_string(""), session_path));
    }
    if (interface == "org.freedesktop.Secret.Service" && member == "SearchItems") {
        GVariant* wanted = g_variant_get_child_value(body, 0);
        auto attributes = attributes_of(wanted);
        g_variant_unref(wanted);
        std::vector<std::string> found;
        for (auto const& [item_path, item] : service.items)
            if (matches(item, attributes))
                found.push_back(item_path);
        // Every match is reported unlocked.
        return reply(g_variant_new("(@ao@ao)", paths(found), paths({})));
    }
    if (interface == "org.freedesktop.Secret.Service" && member == "GetSecrets") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{o(oayays)}"));
        GVariantIter iter;
        GVariant* wanted = g_variant_get_child_value(body, 0);
        g_variant_iter_init(&iter, wanted);
        char const* item_path = nullptr;
        // Paths that hold no item are left out of the reply without error.
        while (g_variant_iter_next(&iter, "&o", &item_path))
            if (auto found = service.items.find(item_path); found != service.items.end())
                g_variant_builder_add(&builder, "{o@(oayays)}", item_path, secret_value(found->second));
        g_variant_unref(wanted);
        return reply(g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&builder)));
    }
    if (interface == "org.freedesktop.Secret.Service" && member == "Unlock") {
        // Returns the requested objects as unlocked with no prompt; nothing here is ever locked.
        return reply(g_variant_new("(@aoo)", g_variant_get_child_value(body, 0), "/"));
    }
    if (interface == "org.freedesktop.Secret.Service" && member == "ReadAlias") {
        return reply(g_variant_new("(o)", collection_path));
    }
    // CreateItem on any other path falls through to UnknownMethod.
    if (interface == "org.freedesktop.Secret.Collection" && member == "CreateItem" &&
        (path == collection_path || path == default_alias_path)) {
        return reply(create_item(body));
    }
    // Checked before the item is looked up, so any path gets AccessDenied and nothing is erased.
    if (interface == "org.freedesktop.Secret.Item" && member == "Delete" && service.refuse_deletes)
        return g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.AccessDenied",
                                               "deleting %s is not allowed", path.c_str());
    // erase returns 1 only when the path held an item; an unknown path falls through to
    // UnknownMethod.
    if (interface == "org.freedesktop.Secret.Item" && member == "Delete" && service.items.erase(path) == 1) {
        return reply(g_variant_new("(o)", "/"));
    }
    // Every call not handled above, on any interface.
    return g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "%s.%s on %s",
                                           interface.c_str(), member.c_str(), path.c_str());
}

// Judged by member name alone, whatever the interface or path.
bool is_write(GDBusMessage* call)
{
    auto const* member = g_dbus_message_get_member(call);
    return member && (std::strcmp(member, "CreateItem") == 0 || std::strcmp(member, "Delete") == 0);
}

// Carries out the call, sends its reply, releases both messages, and returns G_SOURCE_REMOVE so it
// runs once.
gboolean answer_now(gpointer data)
{
    auto* call = static_cast<GDBusMessage*>(data);
    auto* reply = answer(call);
    g_dbus_connection_send_message(service.bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(call);
    return G_SOURCE_REMOVE;
}

// On the main loop, in arrival order.
gboolean take_call(gpointer data)
{
    auto* call = static_cast<GDBusMessage*>(data);
    // A dropped write gets no reply, so the caller waits out its own time-out.
    if (service.ignore_writes && is_write(call)) {
        g_object_unref(call);
        return G_SOURCE_REMOVE;
    }
    if (service.answer_after_ms == 0)
        return answer_now(call);
    // The timer takes over the call's reference and releases it in answer_now.
    g_timeout_add(service.answer_after_ms, answer_now, call);
    return G_SOURCE_REMOVE;
}

// Runs on GDBus's worker thread: every call is taken over by the main loop, none is answered
// by GDBus itself.
GDBusMessage* take_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
{
    // Only incoming method calls not addressed to the bus daemon are taken; signals, replies and
    // everything else pass through.
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_destination(message), "org.freedesktop.DBus") != 0) {
        auto const* sender_path = g_dbus_message_get_path(message);
        // Calls on paths outside the service's are left to GDBus.
        if (sender_path && g_str_has_prefix(sender_path, service_path)) {
            // The filter owns the message; returning null removes it from GDBus's own dispatch,
            // and the reference passes to take_call, which must release it.
            g_idle_add(take_call, message);
            return nullptr;
        }
    }
    return message;
}

} // namespace

int main(int argc, char** argv)
{
    // Flags may come in any order; an unknown one, or --answer-after-ms with no value after it,
    // prints usage and exits with status 2.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--answer-after-ms") == 0 && i + 1 < argc)
            service.answer_after_ms = static_cast<guint>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--ignore-writes") == 0)
            service.ignore_writes = true;
        else if (std::strcmp(argv[i], "--refuse-deletes") == 0)
            service.refuse_deletes = true;
        else {
            std::fprintf(stderr, "usage: %s [--answer-after-ms N] [--ignore-writes] [--refuse-deletes]\n",
                         argv[0]);
            return 2;
        }
    }
    GError* error = nullptr;
    service.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!service.bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    // Added before the name is owned, so no call reaches the service unfiltered.
    g_dbus_connection_add_filter(service.bus, take_calls, nullptr, nullptr);
    return corvelin::test::serve_bus_name(service.bus, "org.freedesktop.secrets");
}
