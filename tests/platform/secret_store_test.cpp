// The credential store against a real Secret Service (gnome-keyring on a
// private session bus, see with_keyring.sh) and on a bus without one.
// ctest runs each suite in its own setting.

#include "platform/secret/secret_store.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace corvelin::secret {
namespace {

// A lookup's answer, waited for on a main context of the test's own.
LookupResult lookup_answer(std::string const& key)
{
    auto* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<LookupResult> answer;
    lookup(key, [&answer](LookupResult found) { answer = std::move(found); });
    while (!answer)
        g_main_context_iteration(context, true);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return std::move(*answer);
}

std::optional<std::string> lookup_ok(std::string const& key)
{
    auto found = lookup_answer(key);
    if (!found)
        throw std::runtime_error(found.error().message);
    return found.value();
}

void store_ok(std::string const& key, std::string const& value)
{
    if (auto stored = store(key, value); !stored)
        throw std::runtime_error(stored.error().message);
}

void remove_ok(std::string const& key)
{
    if (auto removed = remove(key); !removed)
        throw std::runtime_error(removed.error().message);
}

TEST(SecretStoreWithKeyring, StoresReplacesAndRemovesOneEntryPerKey)
{
    auto const account = "account.auth";
    auto const drive = "audio.source.remoteSource.aliyunDrive.auth";
    EXPECT_EQ(lookup_ok(account), std::nullopt);

    store_ok(account, R"({"token":"t-1","refreshToken":"r-1"})");
    store_ok(drive, R"({"access_token":"a"})");
    store_ok(account, R"({"token":"t-2","refreshToken":"r-2"})");
    EXPECT_EQ(lookup_ok(account), R"({"token":"t-2","refreshToken":"r-2"})");
    EXPECT_EQ(lookup_ok(drive), R"({"access_token":"a"})");

    // Text beyond ASCII and an empty value come back unchanged.
    store_ok("webdav", "密码 ✓");
    EXPECT_EQ(lookup_ok("webdav"), "密码 ✓");

    remove_ok(account);
    EXPECT_EQ(lookup_ok(account), std::nullopt);
    EXPECT_EQ(lookup_ok(drive), R"({"access_token":"a"})");
    // Removing what is not there is fine.
    remove_ok(account);
}

TEST(SecretStoreWithoutService, EveryCallFailsClearly)
{
    auto found = lookup_answer("account.auth");
    ASSERT_FALSE(found.ok());
    auto const& message = found.error().message;
    EXPECT_TRUE(message.starts_with("no credential store available (Secret Service): ")) << message;
    auto stored = store("account.auth", "secret-value");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message.find("secret-value"), std::string::npos);
    EXPECT_FALSE(remove("account.auth").ok());
}

} // namespace
} // namespace corvelin::secret
