// The store file: what reaches the disk, corrupt files, store names.

#include "app/services/store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvelin::app {
namespace {

using corvelin::testing::TemporaryDirectory;
using nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole file in binary so bytes compare exactly; a missing file yields an empty string.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Binary mode keeps the text byte for byte; an existing file is truncated first.
void write_text(fs::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Turns a failed open into an exception carrying the store's message, so a test that needs an open
// store fails with that reason.
std::unique_ptr<StoreFile> open_ok(fs::path const& file)
{
    auto opened = StoreFile::open(file);
    if (!opened)
        throw std::runtime_error(opened.error().message);
    return std::move(opened).value();
}

// File names only, sorted, so comparisons do not depend on directory order.
std::vector<fs::path> folder_entries(fs::path const& folder)
{
    std::vector<fs::path> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StoreFile, ChangesSurviveReopeningInInsertionOrderAndLeaveNoTemporaryFiles)
{
    TemporaryDirectory folder;
    auto file = folder.path() / ".config";
    {
        auto store = open_ok(file);
        EXPECT_TRUE(store->entries().empty());
        // Nothing changed: nothing written.
        ASSERT_TRUE(store->save().ok());
        // A fresh store that was never changed writes nothing, so the file still does not exist.
        EXPECT_FALSE(fs::exists(file));

        // Setting an existing key again replaces its value in place, so insertion order is that of
        // the first set.
        store->set("player.playMode", "LIST_LOOP");
        store->set("account.auth", nullptr);
        store->set("cache.limit", 5);
        store->set("player.volume", json{{"volume", 100}, {"isMute", false}});
        store->set("player.playMode", "SHUFFLE"); // keeps its place
        // erase reports whether the key was there: true once, false on the second call.
        EXPECT_TRUE(store->erase("cache.limit"));
        EXPECT_FALSE(store->erase("cache.limit"));
        ASSERT_TRUE(store->save().ok());
    }
    // After saving, the folder holds only the store file, so nothing written on the way is left
    // behind.
    EXPECT_EQ(folder_entries(folder.path()), std::vector<fs::path>{".config"});

    auto store = open_ok(file);
    std::vector<std::string> keys;
    for (auto const& [key, value] : store->entries().items())
        keys.push_back(key);
    // "cache.limit" is gone, and "player.playMode" stays first although it was set again last.
    EXPECT_EQ(keys, (std::vector<std::string>{"player.playMode", "account.auth", "player.volume"}));
    EXPECT_EQ(store->get("player.playMode"), json("SHUFFLE"));
    // A stored null is present; a missing key is not.
    EXPECT_EQ(store->get("account.auth"), json(nullptr));
    EXPECT_EQ(store->get("cache.limit"), std::nullopt);
    // The raw file is plain JSON with nested objects kept as objects.
    EXPECT_EQ(json::parse(read_text(file))["player.volume"]["volume"], 100);

    // Clearing counts as a change: save then writes an empty object rather than leaving the old
    // file or removing it.
    store->clear();
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(json::parse(read_text(file)), json::object());
}

// reload discards the unsaved set of "a" and takes whatever the file holds now, and leaves the
// store clean.
TEST(StoreFile, ReloadDropsUnsavedChangesAndTakesTheFile)
{
    TemporaryDirectory folder;
    auto file = folder.path() / "settings.json";
    write_text(file, R"({"a":1})");
    auto store = open_ok(file);
    store->set("a", 2);
    write_text(file, R"({"b":3})");
    ASSERT_TRUE(store->reload().ok());
    EXPECT_EQ(store->get("a"), std::nullopt);
    EXPECT_EQ(store->get("b"), json(3));
    EXPECT_FALSE(store->dirty());
}

// The parent folder does not exist, so save cannot write; the message names the store by file name
// only.
TEST(StoreFile, SaveIntoAMissingFolderIsAnError)
{
    TemporaryDirectory folder;
    auto store = open_ok(folder.path() / "gone" / ".config");
    store->set("a", 1);
    auto saved = store->save();
    ASSERT_FALSE(saved.ok());
    auto const& error = saved.error();
    EXPECT_NE(error.message.find("cannot save store .config"), std::string::npos) << error.message;
    // A failed save keeps the change pending, so a later save can still write it.
    EXPECT_TRUE(store->dirty());
}

// A file's text and the reason the store gives for refusing it.
using CorruptText = std::pair<std::string, char const*>;

// Each parameter is a corrupt file text with the reason the store must report.
class CorruptStoreFile : public ::testing::TestWithParam<CorruptText> {};

TEST_P(CorruptStoreFile, IsReportedAndKeptAsideThenTheStoreStartsEmpty)
{
    auto [text, reason] = GetParam();
    TemporaryDirectory folder;
    auto file = folder.path() / ".config";
    write_text(file, text);

    auto opened = StoreFile::open(file);
    ASSERT_FALSE(opened.ok());
    auto message = opened.error().message;
    EXPECT_NE(message.find(std::string("store .config is corrupt (") + reason + ")"), std::string::npos)
        << message;

    auto names = folder_entries(folder.path());
    // The damaged file is moved aside, not copied: only the set-aside copy remains under its new
    // name.
    ASSERT_EQ(names.size(), 1u);
    auto aside = names.front().string();
    EXPECT_TRUE(aside.starts_with(".config.corrupt-")) << aside;
    // The message names the copy, so the user can find it.
    EXPECT_NE(message.find(aside), std::string::npos) << message;
    EXPECT_EQ(read_text(folder.path() / aside), text);

    // The next load finds no file and starts empty; the copy stays.
    EXPECT_TRUE(open_ok(file)->entries().empty());
    // A second corrupt file of the same second does not overwrite the first copy.
    write_text(file, text);
    ASSERT_FALSE(StoreFile::open(file).ok());
    // Each corrupt file gets its own set-aside name, so the count grows to two.
    EXPECT_EQ(folder_entries(folder.path()).size(), 2u);
}

// Truncated JSON and raw bytes fail to parse; an array and a number parse but are not objects; the
// last nests 1 + 64 = 65 levels.
INSTANTIATE_TEST_SUITE_P(Texts, CorruptStoreFile,
                         ::testing::Values(CorruptText{R"({"player.playMode": "LIST_)", "not valid JSON"},
                                           CorruptText{"\x01\x02\xff", "not valid JSON"},
                                           CorruptText{R"(["a", "b"])", "not a JSON object"},
                                           CorruptText{"42", "not a JSON object"},
                                           // One level past the bound: the object and 64 arrays in it.
                                           CorruptText{R"({"a":)" + std::string(64, '[') +
                                                           std::string(64, ']') + "}",
                                                       "nested deeper than 64 levels"}));

// A file that holds no entry is an empty store, unless its caller never leaves it so (the
// settings): then it is damage, set aside and listed among the store's copies.
TEST(StoreFile, AFileHoldingNoEntryIsDamageOnlyWhereTheCallerSaysSo)
{
    // The empty file, "{}" and whitespace around "{}" are each tried in a fresh folder.
    for (auto const& [text, reason] :
         std::vector<CorruptText>{{"", "empty"}, {"{}", "holds no entry"}, {" {\n}\n", "holds no entry"}}) {
        TemporaryDirectory folder;
        auto file = folder.path() / ".config";
        write_text(file, text);
        // By default such a file opens as an empty store and stays where it is, uncopied.
        EXPECT_TRUE(open_ok(file)->entries().empty());
        EXPECT_EQ(folder_entries(folder.path()), std::vector<fs::path>{".config"});
        EXPECT_TRUE(set_aside_copies(folder.path(), ".config").empty());

        // With EmptyFile::Damaged the same file is corrupt: zero bytes give "empty", an object
        // without keys gives "holds no entry".
        auto opened = StoreFile::open(file, EmptyFile::Damaged);
        ASSERT_FALSE(opened.ok()) << text;
        EXPECT_NE(opened.error().message.find(std::string("store .config is corrupt (") + reason + ")"),
                  std::string::npos)
            << opened.error().message;
        auto copies = set_aside_copies(folder.path(), ".config");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_text(folder.path() / copies.front()), text);
        // Copies are listed per store name, so another name finds none.
        EXPECT_TRUE(set_aside_copies(folder.path(), "other").empty());
    }
}

TEST(StoreName, OnlyPlainNamesInsideTheDataFolder)
{
    // Dots inside a name are allowed, as in "a..b".
    for (auto const* name : {".config", "settings.json", "a..b"})
        EXPECT_TRUE(check_store_name(name).ok()) << name;
    // Empty names, dot entries, paths that climb, absolute paths and names with a folder part are
    // refused, and so is "picked-folders.json" though it is a plain name.
    for (auto const* name :
         {"", ".", "..", "../.config", "/etc/passwd", "sub/.config", "picked-folders.json"})
        EXPECT_FALSE(check_store_name(name).ok()) << name;
}

} // namespace
} // namespace corvelin::app
