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

std::vector<SecretEntry> lookup_ok(std::string const& key)
{
    auto found = lookup_answer(key);
    if (!found)
        throw std::runtime_error(found.error().message);
    return found.value();
}

void store_ok(std::string const& key, std::string const& value, std::optional<std::string> const& owner)
{
    if (auto stored = store(key, value, owner); !stored)
        throw std::runtime_error(stored.error().message);
}

void remove_ok(std::string const& key, std::optional<Owned> const& owned = std::nullopt)
{
    if (auto removed = remove(key, owned); !removed)
        throw std::runtime_error(removed.error().message);
}

// What a key holds, as (value, owner or "-") pairs.
std::vector<std::pair<std::string, std::string>> held(std::string const& key)
{
    std::vector<std::pair<std::string, std::string>> list;
    for (auto const& entry : lookup_ok(key))
        list.emplace_back(entry.value, entry.owner.value_or("-"));
    return list;
}

using Held = std::vector<std::pair<std::string, std::string>>;

// One entry per key whoever stores it: a store replaces the entry of an earlier version (without
// an owner) and another owner's, and a removal for one owner leaves another's.
TEST(SecretStoreWithKeyring, OneEntryPerKeyEachRecordingItsOwner)
{
    auto const account = "account.auth";
    auto const drive = "audio.source.remoteSource.aliyunDrive.auth";
    EXPECT_EQ(held(account), Held{});

    store_ok(account, R"({"token":"t-0"})", std::nullopt);
    store_ok(drive, R"({"access_token":"a"})", std::nullopt);
    EXPECT_EQ(held(account), (Held{{R"({"token":"t-0"})", "-"}}));

    store_ok(account, R"({"token":"t-x"})", "file-x");
    EXPECT_EQ(held(account), (Held{{R"({"token":"t-x"})", "file-x"}}));
    store_ok(account, R"({"token":"t-y"})", "file-y");
    EXPECT_EQ(held(account), (Held{{R"({"token":"t-y"})", "file-y"}}));
    store_ok(account, R"({"token":"t-1"})", std::nullopt);
    EXPECT_EQ(held(account), (Held{{R"({"token":"t-1"})", "-"}}));
    store_ok(account, R"({"token":"t-2"})", std::nullopt);
    EXPECT_EQ(held(account), (Held{{R"({"token":"t-2"})", "-"}}));

    remove_ok(account, Owned{"file-x"});
    EXPECT_EQ(held(account), (Held{{R"({"token":"t-2"})", "-"}}));
    remove_ok(account, Owned{std::nullopt});
    EXPECT_EQ(held(account), Held{});
    store_ok(account, R"({"token":"t-x"})", "file-x");
    remove_ok(account, Owned{std::nullopt});
    EXPECT_EQ(held(account), (Held{{R"({"token":"t-x"})", "file-x"}}));
    remove_ok(account);
    EXPECT_EQ(held(account), Held{});
    EXPECT_EQ(held(drive), (Held{{R"({"access_token":"a"})", "-"}}));

    // Text beyond ASCII comes back unchanged; removing what is not there is fine.
    store_ok("webdav", "密码 ✓", "file-x");
    EXPECT_EQ(held("webdav"), (Held{{"密码 ✓", "file-x"}}));
    remove_ok(account);
}

TEST(SecretStoreWithoutService, EveryCallFailsClearly)
{
    auto found = lookup_answer("account.auth");
    ASSERT_FALSE(found.ok());
    auto const& message = found.error().message;
    EXPECT_TRUE(message.starts_with("no credential store available (Secret Service): ")) << message;
    auto stored = store("account.auth", "secret-value", "file-x");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().message.find("secret-value"), std::string::npos);
    EXPECT_FALSE(remove("account.auth").ok());
}

} // namespace
} // namespace corvelin::secret
