// The framework services of the first group as the main window's pages reach
// them: the real program under Xvfb, called through its test hook.

#include "program.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

namespace corvelin::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ServicesTest : public ::testing::Test {
protected:
    Sandbox sandbox;

    void TearDown() override
    {
        if (!HasFailure())
            return;
        for (auto const& item : fs::directory_iterator(sandbox.root())) {
            if (item.path().extension() != ".out")
                continue;
            std::ifstream in(item.path());
            std::cerr << "--- " << item.path().filename().string() << "\n" << in.rdbuf() << "\n";
        }
    }

    // The value of a call that must resolve.
    static json resolved(Program& program, std::string const& command, json const& args)
    {
        auto [outcome, value] = program.invoke("main", command, args.dump());
        EXPECT_EQ(outcome, "resolved") << command << " " << args.dump() << ": " << value;
        return json::parse(value);
    }
    // The error text of a call that must reject.
    static std::string rejected(Program& program, std::string const& command, json const& args,
                                std::string const& window = "main")
    {
        auto [outcome, value] = program.invoke(window, command, args.dump());
        EXPECT_EQ(outcome, "rejected") << command << " " << args.dump() << ": " << value;
        auto error = json::parse(value);
        return error.is_string() ? error.get<std::string>() : error.dump();
    }
};

TEST_F(ServicesTest, StoreKeepsConfigurationAcrossStarts)
{
    auto config = sandbox.local_data() / ".config";
    {
        auto program = Program::start(sandbox);
        json store{{"path", ".config"}};
        EXPECT_EQ(resolved(*program, "plugin:store|load", store), nullptr);
        EXPECT_EQ(resolved(*program, "plugin:store|length", store), 0);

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

        EXPECT_EQ(resolved(*program, "plugin:store|delete", json{{"path", ".config"}, {"key", "theme"}}), true);
        EXPECT_EQ(resolved(*program, "plugin:store|delete", json{{"path", ".config"}, {"key", "theme"}}), false);
        EXPECT_EQ(resolved(*program, "plugin:store|has", json{{"path", ".config"}, {"key", "account.auth"}}),
                  true);
        EXPECT_EQ(resolved(*program, "plugin:store|get", json{{"path", ".config"}, {"key", "player.volume"}}),
                  (json{{"volume", 80}, {"isMute", false}}));
        EXPECT_EQ(resolved(*program, "plugin:store|get", json{{"path", ".config"}, {"key", "missing"}}), nullptr);
        EXPECT_EQ(resolved(*program, "plugin:store|keys", store), (json{"ver", "account.auth", "player.volume"}));

        // Names that could leave the data folder, and bad arguments.
        EXPECT_NE(rejected(*program, "plugin:store|load", {{"path", "../escape"}}).find("must be a file name"),
                  std::string::npos);
        EXPECT_NE(rejected(*program, "plugin:store|get", store).find("\"key\""), std::string::npos);
        // Other windows have no grant.
        EXPECT_NE(rejected(*program, "plugin:store|get", store, "splashscreen").find("not allowed"),
                  std::string::npos);
    }
    auto program = Program::start(sandbox, {}, "second");
    EXPECT_EQ(resolved(*program, "plugin:store|entries", {{"path", ".config"}}),
              json::parse(R"([["ver",0],["account.auth",null],["player.volume",{"volume":80,"isMute":false}]])"));
}

TEST_F(ServicesTest, StoreReportsACorruptFileAndKeepsItAside)
{
    fs::create_directories(sandbox.local_data());
    auto config = sandbox.local_data() / ".config";
    std::ofstream(config) << R"({"theme": "DA)";

    auto program = Program::start(sandbox);
    auto error = rejected(*program, "plugin:store|load", {{"path", ".config"}});
    EXPECT_NE(error.find("store .config is corrupt (not valid JSON); it was moved aside to .config.corrupt-"),
              std::string::npos)
        << error;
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

TEST_F(ServicesTest, CredentialsLiveInTheKeyringOnly)
{
    // A fresh keyring on the sandbox's bus, unlocked with an empty password line.
    auto keyring = Child::spawn(
        {"/bin/sh", "-c", "printf '\\n' | exec gnome-keyring-daemon --unlock --components=secrets"},
        sandbox.environment(), sandbox.root() / "keyring.out");
    ASSERT_EQ(keyring->wait(std::chrono::seconds(20)), 0);

    auto program = Program::start(sandbox);
    std::string const secret = R"({"token":"tok-3f9a","refreshToken":"ref-77"})";
    EXPECT_EQ(resolved(*program, "plugin:credentials|get", {{"key", "account.auth"}}), nullptr);
    EXPECT_EQ(resolved(*program, "plugin:credentials|set", {{"key", "account.auth"}, {"value", secret}}), nullptr);
    EXPECT_EQ(resolved(*program, "plugin:credentials|get", {{"key", "account.auth"}}), secret);

    // Nothing of it in clear text in the program's files.
    for (auto const& entry : fs::recursive_directory_iterator(sandbox.local_data()))
        if (entry.is_regular_file())
            EXPECT_EQ(read_text(entry.path()).find("tok-3f9a"), std::string::npos) << entry.path();

    EXPECT_EQ(resolved(*program, "plugin:credentials|delete", {{"key", "account.auth"}}), nullptr);
    EXPECT_EQ(resolved(*program, "plugin:credentials|get", {{"key", "account.auth"}}), nullptr);
    EXPECT_NE(rejected(*program, "plugin:credentials|set", {{"key", "account.auth"}, {"value", 5}}).find("\"value\""),
              std::string::npos);
    EXPECT_NE(rejected(*program, "plugin:credentials|get", {{"key", ""}}).find("must not be empty"),
              std::string::npos);
}

} // namespace
} // namespace corvelin::test
