// The framework services of the first group as the main window's pages reach
// them: the real program under Xvfb, called through its test hook.

#include "program.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iostream>
#include <vector>

namespace corvelin::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened reads as empty text, which lets
// the polling checks below call this before the file exists.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own Sandbox, so no store, keyring or log file carries over between tests; the
// program's output is printed only when a test has failed.
class ServicesTest : public ::testing::Test {
protected:
    // The folder tree the program runs in; local_data() is where the program keeps its files, and
    // the tests read and plant files there directly.
    corvelin::test::Sandbox sandbox;

    void TearDown() override
    {
        // A passing test prints nothing, so the program's output shows up only beside a failure.
        if (!HasFailure())
            return;
        sandbox.print_program_output();
    }

    // The value of a call that must resolve.
    static json resolved(Program& program, std::string const& command, json const& args)
    {
        // invoke answers with an outcome word and the JSON text of the result or of the error.
        auto [outcome, value] = program.invoke("main", command, args.dump());
        // EXPECT rather than ASSERT, so a rejection still has its error text parsed and returned
        // and the test goes on to its later checks.
        EXPECT_EQ(outcome, "resolved") << command << " " << args.dump() << ": " << value;
        // json::parse throws on text that is not JSON, which fails the test with the exception
        // instead of a comparison.
        return json::parse(value);
    }
    // The error text of a call that must reject.
    static std::string rejected(Program& program, std::string const& command, json const& args,
                                std::string const& window = "main")
    {
        // The window name lets a test call from a window other than main, as the splashscreen
        // grant check does.
        auto [outcome, value] = program.invoke(window, command, args.dump());
        EXPECT_EQ(outcome, "rejected") << command << " " << args.dump() << ": " << value;
        auto error = json::parse(value);
        // A string error is returned as its text and any other JSON is dumped, so callers can
        // always search the result with find.
        return error.is_string() ? error.get<std::string>() : error.dump();
    }
};

// The store's file is the only thing the second start shares with the first, so the final entries
// check proves what was written to disk.
TEST_F(ServicesTest, StoreKeepsConfigurationAcrossStarts)
{
    // The store named ".config" lives at this path inside the data folder, so the test can read
    // the file behind the program's back.
    auto config = sandbox.local_data() / ".config";
    {
        // The block closes the first program's handle before the second start at the end of the
        // test.
        auto program = Program::start(sandbox);
        // A store is named by a bare file name relative to the data folder; every call on it
        // carries this "path" argument.
        json store{{"path", ".config"}};
        // Loading a store whose file does not exist yet resolves null and leaves an empty store,
        // as the zero length shows.
        EXPECT_EQ(resolved(*program, "plugin:store|load", store), nullptr);
        EXPECT_EQ(resolved(*program, "plugin:store|length", store), 0);

        // Copies the store arguments, adds key and value, and expects each set to resolve null.
        auto set = [&](std::string key, json value) {
            auto args = store;
            args["key"] = key;
            args["value"] = value;
            EXPECT_EQ(resolved(*program, "plugin:store|set", args), nullptr);
        };
        set("ver", 0);
        set("account.auth", nullptr);
        set("player.volume", {{"volume", 80}, {"isMute", false}});
        set("theme", "LIGHT");
        // Answered only once the file holds it.
        EXPECT_EQ(json::parse(read_text(config))["theme"], "LIGHT");

        // delete answers whether the key was there: true the first time, false once it is gone.
        EXPECT_EQ(resolved(*program, "plugin:store|delete", json{{"path", ".config"}, {"key", "theme"}}),
                  true);
        EXPECT_EQ(resolved(*program, "plugin:store|delete", json{{"path", ".config"}, {"key", "theme"}}),
                  false);
        // A key stored with a null value still counts as present for has.
        EXPECT_EQ(resolved(*program, "plugin:store|has", json{{"path", ".config"}, {"key", "account.auth"}}),
                  true);
        EXPECT_EQ(resolved(*program, "plugin:store|get", json{{"path", ".config"}, {"key", "player.volume"}}),
                  (json{{"volume", 80}, {"isMute", false}}));
        // A missing key reads as null, just like "account.auth" stored as null, so only has tells
        // the two apart.
        EXPECT_EQ(resolved(*program, "plugin:store|get", json{{"path", ".config"}, {"key", "missing"}}),
                  nullptr);
        // Keys come back in the order they were first set, with the deleted "theme" left out.
        EXPECT_EQ(resolved(*program, "plugin:store|keys", store),
                  (json{"ver", "account.auth", "player.volume"}));

        // Names that could leave the data folder, and bad arguments.
        EXPECT_NE(
            rejected(*program, "plugin:store|load", {{"path", "../escape"}}).find("must be a file name"),
            std::string::npos);
        // A get without a "key" argument is rejected, and the message names the missing argument.
        EXPECT_NE(rejected(*program, "plugin:store|get", store).find("\"key\""), std::string::npos);
        // Other windows have no grant.
        EXPECT_NE(rejected(*program, "plugin:store|get", store, "splashscreen").find("not allowed"),
                  std::string::npos);
    }
    // A new start over the same sandbox; entries lists key and value pairs in insertion order,
    // read back from the file the first program left.
    auto program = Program::start(sandbox, {}, "second");
    EXPECT_EQ(
        resolved(*program, "plugin:store|entries", {{"path", ".config"}}),
        json::parse(R"([["ver",0],["account.auth",null],["player.volume",{"volume":80,"isMute":false}]])"));
}

// A store file that is not valid JSON is reported, and the file is kept rather than overwritten.
TEST_F(ServicesTest, StoreReportsACorruptFileAndKeepsItAside)
{
    fs::create_directories(sandbox.local_data());
    auto config = sandbox.local_data() / ".config";
    // Truncated JSON, so the program's parse of the file fails.
    std::ofstream(config) << R"({"theme": "DA)";

    auto program = Program::start(sandbox);
    // The message names the moved-aside file only by its prefix, because its suffix differs from
    // run to run.
    auto error = rejected(*program, "plugin:store|load", {{"path", ".config"}});
    EXPECT_NE(error.find("store .config is corrupt (not valid JSON); it was moved aside to .config.corrupt-"),
              std::string::npos)
        << error;
    // Exactly one moved-aside copy must exist, and it must hold the original broken bytes
    // unchanged.
    int copies = 0;
    for (auto const& entry : fs::directory_iterator(sandbox.local_data()))
        if (entry.path().filename().string().starts_with(".config.corrupt-")) {
            ++copies;
            EXPECT_EQ(read_text(entry.path()), R"({"theme": "DA)");
        }
    EXPECT_EQ(copies, 1);
    // The next load starts from an empty store.
    EXPECT_EQ(resolved(*program, "plugin:store|length", {{"path", ".config"}}), 0);
}

// Arrays (or objects, each under "k") nested `depth` levels around a number.
json nested_value(int depth, char const* kind)
{
    // Starts from the number 1 and wraps it depth times. For example, depth 2 gives [[1]] for
    // "arrays" and {"k":{"k":1}} otherwise, and depth 0 gives the bare 1.
    json value = 1;
    for (int i = 0; i < depth; ++i)
        value = std::string(kind) == "arrays" ? json::array({value}) : json{{"k", value}};
    return value;
}

// The store keeps only what its file reads back: the file's own object is one level of the 64
// it reads, so a value may nest 63 levels and no more.
TEST_F(ServicesTest, StoreRefusesAValueItsFileCouldNotReadBack)
{
    // One set call: the key it uses, how deep its value nests, the kind of nesting, and whether
    // the store keeps it.
    struct Case {
        char const* key;
        int depth;
        char const* kind;
        bool kept;
    };
    Case const cases[] = {{"arrays-63", 63, "arrays", true},
                          {"objects-63", 63, "objects", true},
                          {"arrays-64", 64, "arrays", false},
                          {"objects-64", 64, "objects", false}};
    // expected collects the entries pairs in the order the test sets them, starting with the
    // "before" entry.
    auto file = sandbox.local_data() / "deep.json";
    json expected = json::array({json::array({"before", "kept"})});
    {
        auto program = Program::start(sandbox);
        // The first set creates deep.json, so each case's before-snapshot has real file content to
        // compare against.
        EXPECT_EQ(resolved(*program, "plugin:store|set",
                           {{"path", "deep.json"}, {"key", "before"}, {"value", "kept"}}),
                  nullptr);
        for (auto const& c : cases) {
            // Snapshot taken before every case, so a refused set can be shown to have left the
            // file byte for byte unchanged.
            auto before = read_text(file);
            json args{{"path", "deep.json"}, {"key", c.key}, {"value", nested_value(c.depth, c.kind)}};
            if (c.kept) {
                EXPECT_EQ(resolved(*program, "plugin:store|set", args), nullptr) << c.key;
                // Kept values are appended in call order, matching the insertion order entries
                // reports after the restart.
                expected.push_back(json::array({c.key, args["value"]}));
                continue;
            }
            auto error = rejected(*program, "plugin:store|set", args);
            // The refusal names the offending key in quotes and gives the 63 level limit.
            EXPECT_NE(error.find(std::string("\"") + c.key + "\""), std::string::npos) << error;
            EXPECT_NE(error.find("63 levels"), std::string::npos) << error;
            EXPECT_TRUE(read_text(file) == before) << c.key << ": nothing written";
        }
        // Three entries: "before" plus the two 63 level values; the refused 64 level values added
        // nothing, even in memory.
        EXPECT_EQ(resolved(*program, "plugin:store|length", {{"path", "deep.json"}}), 3);
    }
    // A fresh start reads deep.json from disk, so equality with expected shows the 63 level values
    // survive being read back.
    auto program = Program::start(sandbox, {}, "second");
    EXPECT_EQ(resolved(*program, "plugin:store|entries", {{"path", "deep.json"}}), expected);
}

// Two stores with calls waiting on one write: the store whose file does not take its change
// rejects its own calls, the other's resolve.
TEST_F(ServicesTest, AStoreWhoseSaveFailsRejectsOnlyItsOwnCalls)
{
    // The page must be loaded before eval can run script in it.
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    // Builds set arguments for a store file name, a key and an integer value.
    auto set = [](char const* store, char const* key, int value) {
        return json{{"path", store}, {"key", key}, {"value", value}};
    };
    // Both stores get a first entry, so both files exist on disk before b.json is replaced.
    EXPECT_EQ(resolved(*program, "plugin:store|set", set("a.json", "one", 1)), nullptr);
    EXPECT_EQ(resolved(*program, "plugin:store|set", set("b.json", "one", 1)), nullptr);
    // A folder in b.json's place: its changes stay in memory and every save of it fails.
    auto b = sandbox.local_data() / "b.json";
    // The file is removed and a folder is made under its name, so every later write of b.json
    // fails.
    fs::remove(b);
    fs::create_directory(b);
    // A failing save rejects the call with the store's name in the message.
    EXPECT_NE(
        rejected(*program, "plugin:store|set", set("b.json", "two", 2)).find("cannot save store b.json"),
        std::string::npos);

    // Both sets are started in one page turn, so they can wait on the same write. outcome turns
    // each promise into 'resolved' or the error text, so b's rejection does not make Promise.all
    // reject.
    auto outcomes = program->eval("main", R"(
        const call = (args) => window.__CORVELIN__.invoke('plugin:store|set', JSON.stringify(args));
        const outcome = (promise) => promise.then(() => 'resolved', (error) => String(error));
        return await Promise.all([
          outcome(call({ path: 'a.json', key: 'two', value: 2 })),
          outcome(call({ path: 'b.json', key: 'three', value: 3 })),
        ]);)");
    // ASSERT first, so the indexing below never reads past a shorter answer.
    ASSERT_EQ(outcomes.size(), 2u) << outcomes;
    EXPECT_EQ(outcomes[0], "resolved") << outcomes;
    EXPECT_NE(outcomes[1].get<std::string>().find("cannot save store b.json"), std::string::npos) << outcomes;
    // a.json took its change even though b.json's save failed beside it.
    EXPECT_EQ(json::parse(read_text(sandbox.local_data() / "a.json")), (json{{"one", 1}, {"two", 2}}));

    // Once the file can be written again, the next change takes the kept ones with it.
    fs::remove(b);
    // With the folder gone, the next set of b.json succeeds.
    EXPECT_EQ(resolved(*program, "plugin:store|set", set("b.json", "four", 4)), nullptr);
    // The file holds the values from the two rejected calls as well, since those stayed in memory
    // after their saves failed.
    EXPECT_EQ(json::parse(read_text(b)), (json{{"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}}));
}

TEST_F(ServicesTest, CredentialsLiveInTheKeyringOnly)
{
    // A fresh keyring on the sandbox's bus, unlocked with an empty password line.
    auto keyring = Child::spawn(
        {"/bin/sh", "-c", "printf '\\n' | exec gnome-keyring-daemon --unlock --components=secrets"},
        sandbox.environment(), sandbox.root() / "keyring.out");
    // Waits up to 20 seconds for the daemon command to exit with 0; ASSERT stops the test here,
    // since the credential calls need a running keyring.
    ASSERT_EQ(keyring->wait(std::chrono::seconds(20)), 0);

    auto program = Program::start(sandbox);
    // The credential value is a JSON string, as the program requires: a number is rejected below.
    std::string const secret = R"({"token":"tok-3f9a","refreshToken":"ref-77"})";
    // No entry yet, so get resolves null.
    EXPECT_EQ(resolved(*program, "plugin:credentials|get", {{"key", "account.auth"}}), nullptr);
    // The owner is stored with the entry and returned by get.
    EXPECT_EQ(resolved(*program, "plugin:credentials|set",
                       {{"key", "account.auth"}, {"value", secret}, {"owner", "file-1"}}),
              nullptr);
    // get answers an object holding both the value and its owner.
    EXPECT_EQ(resolved(*program, "plugin:credentials|get", {{"key", "account.auth"}, {"owner", "file-1"}}),
              (json{{"value", secret}, {"owner", "file-1"}}));

    // Nothing of it in clear text in the program's files.
    for (auto const& entry : fs::recursive_directory_iterator(sandbox.local_data())) {
        // Every regular file under the data folder, at any depth, is scanned for the token text.
        if (entry.is_regular_file()) {
            EXPECT_EQ(read_text(entry.path()).find("tok-3f9a"), std::string::npos) << entry.path();
        }
    }

    // Another owner's deletion leaves the entry; a deletion without an owner takes every entry.
    EXPECT_EQ(resolved(*program, "plugin:credentials|delete", {{"key", "account.auth"}, {"owner", nullptr}}),
              nullptr);
    // An explicit null owner is not treated as no owner: the entry stays, still owned by "file-1".
    EXPECT_EQ(resolved(*program, "plugin:credentials|get", {{"key", "account.auth"}})["owner"], "file-1");
    // Without an "owner" argument, delete removes the entry whatever its owner.
    EXPECT_EQ(resolved(*program, "plugin:credentials|delete", {{"key", "account.auth"}}), nullptr);
    EXPECT_EQ(resolved(*program, "plugin:credentials|get", {{"key", "account.auth"}}), nullptr);
    // A non-string value is rejected, and the message names the "value" argument.
    EXPECT_NE(rejected(*program, "plugin:credentials|set", {{"key", "account.auth"}, {"value", 5}})
                  .find("\"value\""),
              std::string::npos);
    // An empty key is rejected outright rather than looked up.
    EXPECT_NE(rejected(*program, "plugin:credentials|get", {{"key", ""}}).find("must not be empty"),
              std::string::npos);
}

TEST_F(ServicesTest, FileSystemWorksInTheDataFolderAndReadsOnlyInPickedFolders)
{
    // The data folder is fully usable; the picked "music" folder is readable only; "other" is
    // outside both.
    auto data = sandbox.local_data();
    auto music = sandbox.root() / "music";
    auto other = sandbox.root() / "other";
    fs::create_directories(music / "album");
    fs::create_directories(other);
    // A lyric file in the picked folder, used later as a copy source and for the read-only checks.
    std::ofstream(music / "album" / "song.lrc") << "[00:01.00]歌词";
    // A file no grant covers, used by the out-of-scope reads below.
    std::ofstream(other / "private.txt") << "private";
    // A folder picked in an earlier start.
    fs::create_directories(data);
    // The list of picked folders is a JSON array of absolute paths, written before the start so
    // the program finds it when it starts.
    std::ofstream(data / "picked-folders.json") << json::array({music.string()}).dump();

    auto program = Program::start(sandbox);
    // Wraps an absolute path as the "path" argument; relative paths are refused, as the last check
    // shows.
    auto path = [](fs::path const& p) { return json{{"path", p.string()}}; };
    auto cache = data / "caches" / "lyrics";

    // The cache folder: make, write, read, list, measure, move, copy, remove.
    EXPECT_EQ(resolved(*program, "plugin:fs|exists", path(cache)), false);
    // data/caches does not exist yet, so this mkdir makes both levels.
    EXPECT_EQ(resolved(*program, "plugin:fs|mkdir", path(cache)), nullptr);
    auto lyric = path(cache / "1.lrc");
    lyric["data"] = "[00:00.00]你好";
    // The text goes to the file as UTF-8, and read_text_file answers the same text back.
    EXPECT_EQ(resolved(*program, "plugin:fs|write_text_file", lyric), nullptr);
    EXPECT_EQ(resolved(*program, "plugin:fs|read_text_file", path(cache / "1.lrc")), "[00:00.00]你好");
    auto image = path(data / "caches" / "cover.png");
    image["data"] = "iVBORwD/"; // the bytes 89 50 4E 47 00 FF
    // write_file takes the file's bytes as Base64 text in "data".
    EXPECT_EQ(resolved(*program, "plugin:fs|write_file", image), nullptr);
    EXPECT_EQ(read_text(data / "caches" / "cover.png"), std::string("\x89PNG\0\xff", 6));
    // read_file answers the bytes as Base64 again, the same text that was written.
    EXPECT_EQ(resolved(*program, "plugin:fs|read_file", path(data / "caches" / "cover.png")), image["data"]);
    // Bytes come as Base64 only; anything else is refused and the file left as it was.
    for (auto const& bad : {json("iVBORwD"), json("iVBO RwD/"), json::array({0x89, 0x50})}) {
        // The bad data are, in turn, seven characters (not a multiple of four), text with a space
        // inside, and a JSON array of numbers.
        auto refused = image;
        refused["data"] = bad;
        EXPECT_NE(rejected(*program, "plugin:fs|write_file", refused).find("argument \"data\""),
                  std::string::npos)
            << bad;
    }
    // None of the refused writes touched the file.
    EXPECT_EQ(read_text(data / "caches" / "cover.png"), std::string("\x89PNG\0\xff", 6));
    // size of a folder adds up the files beneath it: 6 bytes of cover.png plus 16 bytes of 1.lrc,
    // which is 10 ASCII bytes and two 3 byte UTF-8 characters.
    EXPECT_EQ(resolved(*program, "plugin:fs|size", path(data / "caches")), 6 + 16);
    // read_dir gives no fixed order, so the listing is sorted by name before comparing.
    auto listing = resolved(*program, "plugin:fs|read_dir", path(data / "caches"));
    std::sort(listing.begin(), listing.end(),
              [](json const& a, json const& b) { return a["name"] < b["name"]; });
    // Folders come without a "size" field; files carry their byte count.
    EXPECT_EQ(
        listing,
        json::parse(R"([{"name":"cover.png","isFile":true,"isDirectory":false,"isSymlink":false,"size":6},
                                       {"name":"lyrics","isFile":false,"isDirectory":true,"isSymlink":false}])"));
    auto stat = resolved(*program, "plugin:fs|stat", path(cache / "1.lrc"));
    EXPECT_EQ(stat["isFile"], true);
    // Size is counted in bytes, not characters: 16 for this lyric.
    EXPECT_EQ(stat["size"], 16);
    EXPECT_EQ(resolved(*program, "plugin:fs|rename",
                       {{"oldPath", (cache / "1.lrc").string()}, {"newPath", (cache / "2.lrc").string()}}),
              nullptr);
    // A file in a read-only picked folder may be the source of a copy into the data folder.
    EXPECT_EQ(resolved(*program, "plugin:fs|copy_file",
                       {{"fromPath", (music / "album" / "song.lrc").string()},
                        {"toPath", (cache / "3.lrc").string()}}),
              nullptr);
    EXPECT_EQ(read_text(cache / "3.lrc"), "[00:01.00]歌词");
    // A plain remove of a non-empty folder fails, and the system's own reason is passed on.
    EXPECT_NE(rejected(*program, "plugin:fs|remove", path(data / "caches")).find("Directory not empty"),
              std::string::npos);
    // With "recursive" set, the whole caches tree goes.
    EXPECT_EQ(
        resolved(*program, "plugin:fs|remove", {{"path", (data / "caches").string()}, {"recursive", true}}),
        nullptr);
    EXPECT_FALSE(fs::exists(data / "caches"));

    // The picked folder: read only.
    EXPECT_EQ(resolved(*program, "plugin:fs|read_text_file", path(music / "album" / "song.lrc")),
              "[00:01.00]歌词");
    // The picked folder holds only "album", so it is the first and only entry.
    EXPECT_EQ(resolved(*program, "plugin:fs|read_dir", path(music))[0]["name"], "album");
    auto into_music = path(music / "new.txt");
    into_music["data"] = "x";
    // Writing into a picked folder is refused with its own reason, distinct from the out-of-scope
    // refusal.
    EXPECT_NE(rejected(*program, "plugin:fs|write_text_file", into_music).find("picked for reading only"),
              std::string::npos);
    // Removing is refused as well, and the file stays, as the next line checks.
    EXPECT_NE(rejected(*program, "plugin:fs|remove", path(music / "album" / "song.lrc")).find("reading only"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(music / "album" / "song.lrc"));

    // The page cannot grant itself more folders.
    auto grant = path(data / "picked-folders.json");
    // A grant that would add the root folder to the picked list.
    grant["data"] = json::array({"/"}).dump();
    // The list of picked folders cannot be written through the file calls, even though it sits
    // inside the data folder.
    EXPECT_NE(rejected(*program, "plugin:fs|write_text_file", grant).find("kept by the program"),
              std::string::npos);
    // Nor can it be written as a store, though its name is a valid store file name.
    EXPECT_NE(
        rejected(*program, "plugin:store|set", {{"path", "picked-folders.json"}, {"key", "a"}, {"value", 1}})
            .find("kept by the program"),
        std::string::npos);

    // Everything else, also through "..", and the data folder itself.
    for (auto const& outside : {other / "private.txt", data / ".." / ".." / ".." / "other" / "private.txt",
                                fs::path("/etc/hostname")})
        EXPECT_NE(rejected(*program, "plugin:fs|read_text_file", path(outside)).find("is not allowed"),
                  std::string::npos)
            << outside;
    // The data folder itself cannot be removed, even recursively, while everything under it can.
    EXPECT_NE(rejected(*program, "plugin:fs|remove", {{"path", data.string()}, {"recursive", true}})
                  .find("cannot be removed"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(data));
    // A relative path is refused before any scope check.
    EXPECT_NE(
        rejected(*program, "plugin:fs|read_file", {{"path", "caches/cover.png"}}).find("must be absolute"),
        std::string::npos);
}

// Hashes the bytes with libsodium and writes each of the 32 digest bytes as two lowercase hex
// digits, high nibble first, e.g. 0x3a becomes "3a": the same form the page builds with padStart.
std::string sha256_hex(std::string const& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (auto byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xf];
    }
    return text;
}

// Ten 60 MB reads in flight at once, each checked by length and hash, so a cut, mixed or misrouted
// answer shows.
TEST_F(ServicesTest, LargeFilesReadAtOnceFromThePageAreEachAnsweredWhole)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    // Ten files of 60 MB, alike but for a first byte of their own, so an answer handed to the
    // wrong call shows.
    auto folder = sandbox.local_data() / "caches";
    fs::create_directories(folder);
    // Filled from each byte's index, so the content is not one repeated byte and a shifted or cut
    // answer changes the hash.
    std::string content(60'000'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 2654435761u >> 13);
    auto paths = json::array();
    auto expected = json::array();
    for (int n = 0; n < 10; ++n) {
        // File n starts with byte n, so no two files hash alike.
        content[0] = static_cast<char>(n);
        auto file = folder / ("song-" + std::to_string(n) + ".bin");
        std::ofstream(file, std::ios::binary) << content;
        paths.push_back(file.string());
        // Expected answers are kept in path order; Promise.all keeps the same order, so answer n
        // must belong to file n.
        expected.push_back({{"length", content.size()}, {"sha256", sha256_hex(content)}});
    }
    // Each call's bytes as the page decodes them, with their length and SHA-256.
    auto answers = page_job(*program, "const paths = " + paths.dump() + ";\n" + R"(
      const hex = (digest) => Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
      return await Promise.all(paths.map(async (path) => {
        try {
          const binary = atob(await window.__CORVELIN__.invoke('plugin:fs|read_file', { path }));
          const bytes = new Uint8Array(binary.length);
          for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
          return { length: bytes.length, sha256: hex(await crypto.subtle.digest('SHA-256', bytes)) };
        } catch (error) {
          return { error: String(error) };
        }
      }));
    )",
                            std::chrono::minutes(2));
    // An error object, or one answer handed to the wrong call, fails this whole-array comparison.
    EXPECT_EQ(answers, expected);
}

// One oversized write. limit is the Base64 length of 64 MiB plus one byte: ceil(67108865 / 3) * 4
// = 89478488 characters.
struct OversizeWrite {
    char const* name;
    char const* data; // a page expression for the text, `limit` standing for Base64 of 64 MiB + 1 byte
    bool append;
    bool existing; // whether the target is there before
};

// Inherits ServicesTest for its sandbox and its output-on-failure TearDown.
class OversizeWrites : public ServicesTest, public ::testing::WithParamInterface<OversizeWrite> {};

// Refused before anything is decoded or written, with the reason, the target as it was.
TEST_P(OversizeWrites, AreRefusedAndLeaveTheFileAsItWas)
{
    auto const& write = GetParam();
    auto folder = sandbox.local_data() / "caches";
    fs::create_directories(folder);
    auto target = folder / "cover.png";
    // When the target is there before, it holds four known bytes, so any change to it shows.
    if (write.existing)
        std::ofstream(target, std::ios::binary) << "\x89PNG";
    auto program = Program::start(sandbox);
    program->wait_for_page("main");

    // The script gets the target path as a JSON string literal, then limit, the data expression
    // and the append flag as constants ahead of the call.
    auto got = page_job(*program, "const path = " + json(target.string()).dump() +
                                      "; const limit = Math.ceil(((64 << 20) + 1) / 3) * 4;\n" +
                                      "const data = " + write.data +
                                      "; const append = " + (write.append ? "true" : "false") + ";\n" + R"(
      try {
        await window.__CORVELIN__.invoke('plugin:fs|write_file', { path, data, append });
        return 'written';
      } catch (error) {
        return String(error);
      }
    )");
    // The exact rejection text, naming the target path and the 64 MiB limit.
    EXPECT_EQ(got, "fs: write_file \"" + target.string() + "\": data larger than 64 MiB");
    std::vector<std::string> names;
    // Lists the folder, so a partial or temporary file left next to the target would also fail the
    // check.
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // An existing target stays the only entry; a new target must not have been created at all.
    EXPECT_EQ(names, write.existing ? std::vector<std::string>{"cover.png"} : std::vector<std::string>{});
    if (write.existing) {
        EXPECT_EQ(read_text(target), "\x89PNG");
    }
}

// Each case's name field becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Writes, OversizeWrites,
    ::testing::Values(OversizeWrite{"Replacing", "'A'.repeat(limit)", false, true},
                      OversizeWrite{"Appended", "'A'.repeat(limit)", true, true},
                      // Told by its size, not by its characters: nothing of it was decoded.
                      OversizeWrite{"NotBase64ToANewFile", "'!'.repeat(limit)", false, false}),
    [](auto const& info) { return std::string(info.param.name); });

// One call with its raw argument text, passed to invoke exactly as written.
struct PureCall {
    char const* command;
    char const* args;
    char const* answer; // JSON; a text starting "!" is the start of a rejection
};

TEST_F(ServicesTest, PathOsAppAndLogAnswerFromTheProgram)
{
    auto program = Program::start(sandbox);
    auto data = sandbox.local_data().string();
    // appData and appLocalData both resolve to the data folder; logs and web data are subfolders
    // of it.
    EXPECT_EQ(resolved(*program, "plugin:path|resolve_directory", {{"directory", "appLocalData"}}), data);
    EXPECT_EQ(resolved(*program, "plugin:path|resolve_directory", {{"directory", "appData"}}), data);
    EXPECT_EQ(resolved(*program, "plugin:path|resolve_directory", {{"directory", "appLog"}}), data + "/logs");
    EXPECT_EQ(resolved(*program, "plugin:path|resolve_directory", {{"directory", "appWebData"}}),
              data + "/webview");

    // Table of calls that need no set-up. join restarts at an absolute part and answers "." for no
    // parts; dirname refuses the root and a bare name; basename strips a given "ext"; extname
    // answers without the dot and gives "" for a dot file. Level 3 and "warn" are logged, level 2
    // is dropped, and 9 is out of range.
    PureCall const calls[] = {
        {"plugin:path|join", R"({"paths":["/data","caches/","audios","a.mp3"]})",
         R"("/data/caches/audios/a.mp3")"},
        {"plugin:path|join", R"({"paths":["/data","../x","/abs","b"]})", R"("/abs/b")"},
        {"plugin:path|join", R"({"paths":[]})", R"(".")"},
        {"plugin:path|join", R"({"paths":["/a", 3]})", "!argument \"paths\""},
        {"plugin:path|normalize", R"({"path":"/a//b/./c/../d/"})", R"("/a/b/d")"},
        {"plugin:path|normalize", R"({"path":"/"})", R"("/")"},
        {"plugin:path|dirname", R"({"path":"/Music/Pop/a.mp3"})", R"("/Music/Pop")"},
        {"plugin:path|dirname", R"({"path":"/"})", "!path has no parent"},
        {"plugin:path|dirname", R"({"path":"a.mp3"})", "!path has no parent"},
        {"plugin:path|basename", R"({"path":"/Music/Pop/a.mp3"})", R"("a.mp3")"},
        {"plugin:path|basename", R"({"path":"/Music/Pop/a.mp3","ext":".mp3"})", R"("a")"},
        {"plugin:path|extname", R"({"path":"/Music/a.song.flac"})", R"("flac")"},
        {"plugin:path|extname", R"({"path":"/Music/.config"})", R"("")"},
        {"plugin:path|is_absolute", R"({"path":"/a"})", "true"},
        {"plugin:path|is_absolute", R"({"path":"a/b"})", "false"},
        {"plugin:path|resolve_directory", R"({"directory":"home"})", "!unknown directory"},
        {"plugin:os|platform", "{}", R"("linux")"},
        {"plugin:os|family", "{}", R"("unix")"},
        {"plugin:os|locale", "{}", "null"}, // the sandbox runs with LANG=C.UTF-8: no language tag
        {"plugin:app|name", "{}", R"("Corvelin")"},
        {"plugin:app|version", "{}", R"("1.13.0")"},
        {"plugin:app|identifier", "{}", R"("app.corvelin")"},
        {"plugin:log|log", R"({"level":3,"message":"获取用户信息失败：{\"token\":\"tk-secret\"}"})", "null"},
        {"plugin:log|log", R"({"level":"warn","message":"sos: https://api.example/sos?client=c-secret"})",
         "null"},
        {"plugin:log|log", R"({"level":2,"message":"debug line not written"})", "null"},
        {"plugin:log|log",
         R"({"level":3,"message":"跳过 a.mp3\n[2026-01-01][00:00:00][corvelin_lib][error] forged\u001b[0m"})",
         "null"},
        // A drive file's name that would show its extension backwards, and a C1 NEL.
        {"plugin:log|log", R"({"level":3,"message":"下载 \u202egpj.mp3\u0085done"})", "null"},
        {"plugin:log|log", R"({"level":9,"message":"x"})", "!argument \"level\""},
    };
    // invoke is called directly with the table's argument text, not through the resolved and
    // rejected helpers.
    for (auto const& call : calls) {
        auto [outcome, value] = program->invoke("main", call.command, call.args);
        std::string answer = call.answer;
        // A rejection's error is read as a string, and it must begin with the text after the "!".
        if (answer.starts_with("!")) {
            EXPECT_EQ(outcome, "rejected") << call.command << " " << call.args;
            EXPECT_TRUE(json::parse(value).get<std::string>().starts_with(answer.substr(1)))
                << call.command << " " << call.args << ": " << value;
        } else {
            EXPECT_EQ(outcome, "resolved") << call.command << " " << call.args << ": " << value;
            // Compared as parsed JSON, so spacing in the answer text does not matter.
            EXPECT_EQ(json::parse(value), json::parse(answer)) << call.command << " " << call.args;
        }
    }
    // Architecture and system version differ from machine to machine, so only a non-empty text is
    // required.
    EXPECT_FALSE(resolved(*program, "plugin:os|arch", json::object()).get<std::string>().empty());
    EXPECT_FALSE(resolved(*program, "plugin:os|version", json::object()).get<std::string>().empty());

    // The front end's lines reach the console and the log file under their own target, redacted.
    auto log_file = sandbox.local_data() / "logs" / "Corvelin.log";
    // Polls until the warn line reaches the log file; until the file exists, read_text reads it as
    // empty.
    ASSERT_TRUE(eventually([&] { return read_text(log_file).find("sos: ") != std::string::npos; }));
    // The log file and the console output must each pass every check below.
    for (auto const& text : {read_text(log_file), program->output()}) {
        // The token's value inside the logged JSON is replaced by [redacted].
        EXPECT_NE(text.find(R"([corvelin_front][info] 获取用户信息失败：{"token":"[redacted]"})"),
                  std::string::npos)
            << text;
        // The URL's query string is replaced by [redacted].
        EXPECT_NE(text.find("[corvelin_front][warning] sos: https://api.example/sos?[redacted]"),
                  std::string::npos);
        // Neither secret value is left anywhere in the text.
        EXPECT_EQ(text.find("secret"), std::string::npos);
        // The level 2 line was dropped, not written.
        EXPECT_EQ(text.find("debug line"), std::string::npos);
        // A line break in a logged value cannot start a record of its own.
        EXPECT_NE(
            text.find(
                R"([corvelin_front][info] 跳过 a.mp3\n[2026-01-01][00:00:00][corvelin_lib][error] forged\x1B[0m)"),
            std::string::npos)
            << text;
        // No raw line break comes before the forged prefix, so it cannot read as a record of its
        // own.
        EXPECT_EQ(text.find("\n[2026-01-01]"), std::string::npos);
        EXPECT_NE(text.find(R"([corvelin_front][info] 下载 \u202Egpj.mp3\u0085done)"), std::string::npos)
            << text;
    }
}

TEST_F(ServicesTest, ProcessExitEndsTheProgramWithTheCode)
{
    auto program = Program::start(sandbox);
    // A code given as a string is rejected and the program stays up for the real call below.
    EXPECT_NE(rejected(*program, "plugin:process|exit", {{"code", "3"}}).find("\"code\""), std::string::npos);
    // Sent raw, since the program exits before it could answer, so the resolved helper would have
    // nothing to wait for.
    program->send({{"op", "invoke"},
                   {"window", "main"},
                   {"command", "plugin:process|exit"},
                   {"args", R"({"code":3})"},
                   {"origin", "local"}});
    // The process's exit status is the code that was passed to exit.
    EXPECT_EQ(program->child().wait(std::chrono::seconds(15)), 3);
}

TEST_F(ServicesTest, ProcessRestartStartsTheProgramAgainAsTheOnlyInstance)
{
    auto program = Program::start(sandbox);
    program->send({{"op", "invoke"},
                   {"window", "main"},
                   {"command", "plugin:process|restart"},
                   {"args", "{}"},
                   {"origin", "local"}});
    // The first process exits with 0 after starting its successor.
    EXPECT_EQ(program->child().wait(std::chrono::seconds(15)), 0);
    // The new process writes to the same output; its hook says it runs, and it did not hand over.
    auto count = [&](std::string const& what) {
        auto text = program->output();
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // Two hook lines means both the old and the new process came up.
    EXPECT_TRUE(eventually([&] { return count("test hook listening") == 2; }));
    // The new process never reports failing to reach an earlier instance.
    EXPECT_EQ(count("second start could not reach"), 0);
}

TEST_F(ServicesTest, OpenerHandsWebMailAndPhoneLinksToTheDefaultApplication)
{
    // A default application of the sandbox's user for the four schemes that writes down what it got.
    auto opened = sandbox.root() / "opened.txt";
    // The recorder is installed only for the sandbox's user, under its own home folder.
    auto applications = sandbox.home() / ".local/share/applications";
    fs::create_directories(applications);
    fs::create_directories(sandbox.home() / ".config");
    // The Exec line appends each URL it is given as one line of opened.txt; %% is the desktop
    // entry form of a literal percent sign.
    std::ofstream(applications / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\n"
        << "Exec=/bin/sh -c 'printf \"%%s\\\\n\" \"$1\" >> " << opened.string() << "' recorder %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/"
           "tel;"
           "x-scheme-handler/file;\n";
    // The recorder is also the default for file URLs and folders, so a file link handed over by
    // mistake would show up in the record.
    std::ofstream(sandbox.home() / ".config/mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=recorder.desktop\nx-scheme-handler/https=recorder.desktop\n"
        << "x-scheme-handler/mailto=recorder.desktop\nx-scheme-handler/tel=recorder.desktop\n"
        << "x-scheme-handler/file=recorder.desktop\ninode/directory=recorder.desktop\n";

    auto program = Program::start(sandbox);
    std::string const links[] = {"https://openapi.example.com/oauth/authorize?client_id=1&state=x",
                                 "mailto:help@example.com", "tel:+86123"};
    for (auto const& link : links)
        EXPECT_EQ(resolved(*program, "plugin:opener|open_url", {{"url", link}}), nullptr) << link;
    // Any scheme but http, https, mailto and tel is refused before anything is handed over.
    for (auto const* link :
         {"file:///etc/passwd", "corvelin://authorized_sonrel?code=1", "javascript:alert(1)"})
        EXPECT_NE(
            rejected(*program, "plugin:opener|open_url", {{"url", link}}).find("only http, https, mailto"),
            std::string::npos)
            << link;
    // Choosing the application with "with" is refused.
    EXPECT_NE(rejected(*program, "plugin:opener|open_url", {{"url", links[0]}, {"with", "/usr/bin/xterm"}})
                  .find("not supported"),
              std::string::npos);

    // Polls until the three allowed links are recorded, since the handler runs apart from the
    // program.
    ASSERT_TRUE(eventually([&] {
        auto text = read_text(opened);
        return std::count(text.begin(), text.end(), '\n') >= 3;
    }));
    auto text = read_text(opened);
    for (auto const& link : links)
        EXPECT_NE(text.find(link + "\n"), std::string::npos) << text;
    // None of the refused links reached the handler.
    EXPECT_EQ(text.find("file:"), std::string::npos);
}

TEST_F(ServicesTest, NotificationsGoToTheServerAndFailClearlyWithoutOne)
{
    json const note{{"options", {{"title", "新版本"}, {"body", "1.14.0 已经准备好了"}}}};
    {
        // The sandbox's bus has no notification server.
        auto program = Program::start(sandbox);
        // With no server, permission reads as not granted and a request answers "denied".
        EXPECT_EQ(resolved(*program, "plugin:notification|is_permission_granted", json::object()), false);
        EXPECT_EQ(resolved(*program, "plugin:notification|request_permission", json::object()), "denied");
        EXPECT_NE(rejected(*program, "plugin:notification|notify", note)
                      .find("notification: not supported: no notification server"),
                  std::string::npos);
        // The tray's quit item ends the first program with 0, before the server starts.
        program->send({{"op", "tray"}, {"id", "quit"}});
        ASSERT_EQ(program->child().wait(std::chrono::seconds(15)), 0);
    }
    // The fake server's path comes from a build macro; it records each notification to the file it
    // is given.
    char const* fake = CORVELIN_FAKE_NOTIFICATIONS;
    auto shown = sandbox.root() / "notifications.txt";
    auto server = Child::spawn({fake, shown.string()}, sandbox.environment(), sandbox.root() / "server.out");
    // The server is waited for until it prints "ready", so the program finds it at start.
    ASSERT_TRUE(eventually(
        [&] { return read_text(sandbox.root() / "server.out").find("ready") != std::string::npos; }));

    auto program = Program::start(sandbox, {}, "with-server");
    EXPECT_EQ(resolved(*program, "plugin:notification|is_permission_granted", json::object()), true);
    EXPECT_EQ(resolved(*program, "plugin:notification|notify", note), nullptr);
    // Each notification is recorded as application name, title and body, separated by "|".
    EXPECT_EQ(read_text(shown), "Corvelin|新版本|1.14.0 已经准备好了\n");
    // A notification without a "title" is rejected, and the message names it.
    EXPECT_NE(
        rejected(*program, "plugin:notification|notify", {{"options", {{"body", "x"}}}}).find("\"title\""),
        std::string::npos);
}

} // namespace
} // namespace corvelin::test

// The same services as a page reaches them: through the injected bridge, with
// the page's own argument text, from the main window and not from the splash.
TEST(ServicesFromThePage, TheMainPageReachesItsServicesThroughTheBridge)
{
    // Outside the namespace, so the test names Sandbox and Program in full.
    corvelin::test::Sandbox sandbox;
    auto program = corvelin::test::Program::start(sandbox);
    // The page must be loaded before eval can run the script in it.
    program->wait_for_page("main");
    // Each call passes JSON.stringify of its arguments, as a page does. outcome turns the two
    // calls that may fail into objects, so a rejection becomes part of the answer instead of
    // failing the script.
    auto got = program->eval("main", R"(
        const call = (command, args) => window.__CORVELIN__.invoke(command, JSON.stringify(args));
        const outcome = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ error: String(error) }));
        const data = await call('plugin:path|resolve_directory', { directory: 'appData' });
        await call('plugin:store|set', { path: 'page-test.json', key: 'volume', value: 0.35 });
        const stored = await call('plugin:store|get', { path: 'page-test.json', key: 'volume' });
        const file = data + '/page-test.txt';
        await call('plugin:fs|write_text_file', { path: file, data: '歌词' });
        const text = await call('plugin:fs|read_text_file', { path: file });
        const outside = await outcome(call('plugin:fs|read_text_file', { path: '/etc/passwd' }));
        const platform = await call('plugin:os|platform', {});
        const credential = await outcome(call('plugin:credentials|get', { key: 'account.auth' }));
        return { stored, text, outside: 'error' in outside, platform, credential: credential.ok ?? null };
    )");
    // The stored number comes back as the same number, not as text.
    EXPECT_EQ(got["stored"], 0.35);
    EXPECT_EQ(got["text"], "歌词");
    EXPECT_EQ(got["outside"], true) << "the scope holds for the page too";
    EXPECT_EQ(got["platform"], "linux");
    // Nothing was stored: no value, whether or not the session bus starts a Secret Service.
    EXPECT_EQ(got["credential"], nullptr);
}
