#include "platform/secret/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace corvelin::secret {
namespace {

SecretSchema const* schema()
{
    static SecretSchema const instance = {
        "app.corvelin.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &instance;
}

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// secret_password_free wipes the memory before freeing it.
struct PasswordDeleter {
    void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordDeleter>;

SecretError error_of(GError* raw)
{
    ErrorPtr error(raw);
    std::string detail = error && error->message ? error->message : "unknown failure";
    // No bus, or nobody owning the Secret Service name on it.
    if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR))
        return SecretError{"no credential store available (Secret Service): " + detail};
    return SecretError{"credential store failed: " + detail};
}

} // namespace

void lookup(std::string const& key, std::function<void(LookupResult)> done)
{
    using Done = std::function<void(LookupResult)>;
    auto finished = [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        PasswordPtr password(secret_password_lookup_finish(result, &error));
        if (error)
            return (*done)(error_of(error));
        (*done)(password ? std::optional<std::string>(password.get()) : std::nullopt);
    };
    // libsecret copies the attributes before it returns.
    secret_password_lookup(schema(), nullptr, finished, new Done(std::move(done)), "key", key.c_str(),
                           static_cast<char*>(nullptr));
}

Result<void, SecretError> store(std::string const& key, std::string const& value)
{
    GError* error = nullptr;
    auto label = "Corvelin: " + key;
    bool stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   &error, "key", key.c_str(), static_cast<char*>(nullptr));
    if (error)
        return error_of(error);
    if (!stored)
        return SecretError{"credential store failed: the value was not stored"};
    return {};
}

Result<void, SecretError> remove(std::string const& key)
{
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), static_cast<char*>(nullptr));
    if (error)
        return error_of(error);
    return {};
}

} // namespace corvelin::secret
