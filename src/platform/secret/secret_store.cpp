/*
 * Keeps credentials in the desktop's Secret Service through libsecret. Every item sits under one
 * schema, with a "key" attribute and an optional "owner" attribute. lookup searches all items of a
 * key asynchronously and hands back each readable value with its owner; store and remove run
 * synchronously. store writes the new item before deleting the key's items whose owner differs, so
 * a failure in between leaves extra items rather than none. The GLib objects are held by
 * unique_ptr deleters, so each early return frees them.
 */
#include "platform/secret/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace corvelin::secret {
namespace {

constexpr char const* key_attribute = "key";
constexpr char const* owner_attribute = "owner";

SecretSchema const* schema()
{
    // Built once on first call; the null-named entry ends the attribute list that libsecret reads.
    static SecretSchema const instance = {
        "app.corvelin.Credential",
        SECRET_SCHEMA_NONE,
        {
            {key_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {owner_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &instance;
}

// Every search takes all items (not only the first) and unlocks them as a lookup always did.
constexpr auto search_flags =
    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct HashDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashPtr = std::unique_ptr<GHashTable, HashDeleter>;

// A list of SecretItem, each held once.
struct ItemsDeleter {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsDeleter>;

// secret_value_unref wipes the memory of the last reference before freeing it.
struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// Takes ownership of raw and frees it on return; a null error or message gives "unknown failure".
// D-Bus and I/O errors are reported as no store being available, anything else as a store failure.
SecretError error_of(GError* raw)
{
    ErrorPtr error(raw);
    std::string detail = error && error->message ? error->message : "unknown failure";
    // No bus, or nobody owning the Secret Service name on it.
    if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR))
        return SecretError{"no credential store available (Secret Service): " + detail};
    return SecretError{"credential store failed: " + detail};
}

// The attributes every item of the key holds.
HashPtr key_attributes(std::string const& key)
{
    // Only the key attribute is set, so a search with it matches items of any owner and items
    // without one. The variadic list ends with a null cast to char* so it has pointer width.
    return HashPtr(
        secret_attributes_build(schema(), key_attribute, key.c_str(), static_cast<char*>(nullptr)));
}

// Empty when the item has no attributes or no owner attribute; the attribute table is released on
// return.
std::optional<std::string> owner_of(SecretItem* item)
{
    HashPtr attributes(secret_item_get_attributes(item));
    if (!attributes)
        return std::nullopt;
    auto const* owner = static_cast<char const*>(g_hash_table_lookup(attributes.get(), owner_attribute));
    return owner ? std::optional<std::string>(owner) : std::nullopt;
}

// Items whose value cannot be read as text are skipped, so the result can be shorter than the
// list; an empty list gives an empty vector.
std::vector<SecretEntry> entries_of(GList* items)
{
    std::vector<SecretEntry> entries;
    for (auto* node = items; node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        ValuePtr value(secret_item_get_secret(item));
        // An item that stayed locked has no value to give.
        char const* text = value ? secret_value_get_text(value.get()) : nullptr;
        if (text)
            entries.push_back({text, owner_of(item)});
    }
    return entries;
}

Result<ItemsPtr, SecretError> items_of(std::string const& key)
{
    GError* error = nullptr;
    auto attributes = key_attributes(key);
    // Unlike search_flags, secret values are not loaded: callers read only owners and delete
    // items.
    ItemsPtr items(secret_service_search_sync(
        nullptr, schema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &error));
    if (error)
        return error_of(error);
    return items;
}

// Deletes the items of key for which `drop` holds.
template <typename Drop> Result<void, SecretError> remove_items(std::string const& key, Drop drop)
{
    auto items = items_of(key);
    if (!items)
        return std::move(items).error();
    // Stops at the first failed delete; items deleted before it stay deleted.
    for (auto* node = items.value().get(); node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (!drop(owner_of(item)))
            continue;
        GError* error = nullptr;
        secret_item_delete_sync(item, nullptr, &error);
        if (error)
            return error_of(error);
    }
    return {};
}

} // namespace

void lookup(std::string const& key, std::function<void(LookupResult)> done)
{
    using Done = std::function<void(LookupResult)>;
    // A lambda without captures, so it converts to the C callback; it takes back the heap Done and
    // frees it after calling done once, on either branch.
    auto finished = [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        ItemsPtr items(secret_service_search_finish(nullptr, result, &error));
        if (error)
            return (*done)(error_of(error));
        (*done)(entries_of(items.get()));
    };
    // libsecret keeps its own reference to the attributes.
    auto attributes = key_attributes(key);
    // done moves to the heap because this call returns before the search ends.
    secret_service_search(nullptr, schema(), attributes.get(), search_flags, nullptr, finished,
                          new Done(std::move(done)));
}

Result<void, SecretError> store(std::string const& key, std::string const& value,
                                std::optional<std::string> const& owner)
{
    GError* error = nullptr;
    auto label = "Corvelin: " + key;
    auto attributes = key_attributes(key);
    // Both strings are duplicated because the table built by secret_attributes_build frees its
    // keys and values.
    if (owner)
        g_hash_table_insert(attributes.get(), g_strdup(owner_attribute), g_strdup(owner->c_str()));
    bool stored = secret_password_storev_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value.c_str(), nullptr, &error);
    if (error)
        return error_of(error);
    if (!stored)
        return SecretError{"credential store failed: the value was not stored"};
    // The new item first: a failure here or a crash before it leaves an item the owner finds.
    auto others = remove_items(key, [&owner](std::optional<std::string> const& of) { return of != owner; });
    if (!others)
        return SecretError{"stored, but an older item of the key was not removed: " + others.error().message};
    return {};
}

Result<void, SecretError> remove(std::string const& key, std::optional<Owned> const& owned)
{
    // Without owned, every item of the key goes. Otherwise only items whose owner equals
    // owned->owner go, so an item without an owner stays.
    return remove_items(
        key, [&owned](std::optional<std::string> const& of) { return !owned || of == owned->owner; });
}

} // namespace corvelin::secret
