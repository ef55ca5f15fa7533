// The credentials a user saved, across starts of the real program under Xvfb, with a stand-in
// Secret Service on the sandbox's bus: a settings file found damaged, clearing the data while
// the service answers late, and a service that does not take a write.

#include "program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvelin::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every credential the program keeps, with a value a user may have saved.
json saved_credentials()
{
    return {
        {"account.auth",
         {{"token", "t-alice"},
          {"refreshToken", "r-alice"},
          {"tokenExpire", "1"},
          {"refreshTokenExpire", "2"}}},
        {"audio.source.remoteSource.aliyunDrive.auth",
         {{"access_token", "a-alice"}, {"refresh_token", "ar-alice"}, {"expires_in", 7200}}},
        {"audio.source.remoteSource.baiduDrive.auth",
         {{"access_token", "b-alice"},
          {"refresh_token", "br-alice"},
          {"expires_in", 7200},
          {"scope", "netdisk"}}},
        {"audio.source.remoteSource.webdavDrive.auth",
         {{"name", "nas"},
          {"protocol", "http"},
          {"addr", "127.0.0.1"},
          {"port", 9},
          {"username", "u"},
          {"password", "pw-alice"},
          {"path", ""}}},
        {"scrape.chatCompletion.key", "sk-alice"},
    };
}

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Texts of the component kit's messages the page shows, and of those it has shown since
// record_messages() (a brief one leaves the page after a few seconds).
constexpr char const* shown_messages = "return [...new Set([...(window.__messages ?? []), "
                                       "...document.querySelectorAll('.el-message__content')])]"
                                       ".map((m) => m.textContent.trim());";
constexpr char const* record_messages = R"(
    window.__messages = [];
    new MutationObserver(() => {
      for (const message of document.querySelectorAll('.el-message__content'))
        if (!window.__messages.includes(message)) window.__messages.push(message);
    }).observe(document.body, { childList: true, subtree: true });
    return null;)";

// A click as a user makes it, and the button of the message box the last click opened.
std::string click(std::string const& selector)
{
    return "document.querySelector(" + json(selector).dump() + ").click(); return null;";
}

// 大模型密钥 typed into the settings screen's field as a user does, and the field left.
std::string type_chat_key(std::string const& key)
{
    return "const input = document.querySelector('input[data-role=chat-completion-key]'); input.value = " +
           json(key).dump() +
           "; input.dispatchEvent(new Event('input')); input.dispatchEvent(new Event('change')); return "
           "null;";
}

class CredentialsTest : public ::testing::Test {
protected:
    Sandbox sandbox;
    std::unique_ptr<Child> service;

    void TearDown() override
    {
        if (HasFailure())
            sandbox.print_program_output();
    }

    // The stand-in Secret Service on the sandbox's bus, with its options.
    void start_service(std::vector<std::string> options)
    {
        options.insert(options.begin(), CORVELIN_STANDIN_SECRET_SERVICE);
        auto out = sandbox.root() / "secrets.out";
        service = Child::spawn(options, sandbox.environment(), out);
        ASSERT_TRUE(eventually([&] { return read_text(out).find("ready") != std::string::npos; }));
    }

    // A start after the first: with a settings file, the start looks its credentials up.
    void write_settings() const
    {
        fs::create_directories(sandbox.local_data());
        std::ofstream(sandbox.local_data() / ".config") << R"({"ver": 0, "theme": "DARK"})";
    }

    std::unique_ptr<Program> start(std::string const& name)
    {
        auto program = Program::start(sandbox, {}, name);
        EXPECT_TRUE(eventually(
            [&] {
                auto state = program->state("main");
                return state.value("exists", false) && state.value("visible", false);
            },
            std::chrono::seconds(30)));
        program->wait_for_page("main");
        return program;
    }

    static void quit(std::unique_ptr<Program>& program)
    {
        program->send({{"op", "tray"}, {"id", "quit"}});
        ASSERT_EQ(program->child().wait(std::chrono::seconds(15)), 0);
        program.reset();
    }

    // Stores every saved credential through the store "config", as the screens do; one at a time,
    // as a late service takes several of its delays for each.
    static void save_credentials(Program& program)
    {
        auto const saved = saved_credentials();
        for (auto const& [key, value] : saved.items())
            program.eval("main",
                         std::string(page_config_store) + "await config.updateConfig(" + json(key).dump() +
                             ", " + value.dump() + "); return null;",
                         std::chrono::seconds(30));
    }

    // What the credential service holds under each credential key, read through the program.
    static json stored_credentials(Program& program)
    {
        auto stored = program.eval("main", "const keys = " + keys().dump() + R"(;
            const texts = [];
            for (const key of keys)
              texts.push(await window.__CORVELIN__.invoke('plugin:credentials|get', { key: 'corvelin.config:' + key }));
            return texts;)",
                                   std::chrono::seconds(30));
        json found = json::object();
        for (std::size_t i = 0; i < stored.size(); ++i)
            found[keys()[i].get<std::string>()] =
                stored[i].is_null() ? json(nullptr) : json::parse(stored[i].at("value").get<std::string>());
        return found;
    }

    // The credential keys' values in the store "config".
    static json in_memory(Program& program)
    {
        return program.eval(
            "main", std::string(page_config_store) + "return Object.fromEntries(" + keys().dump() +
                        ".map((key) => [key, JSON.parse(JSON.stringify(config.config[key] ?? null))]));");
    }

    static json keys()
    {
        json list = json::array();
        auto const saved = saved_credentials();
        for (auto const& [key, value] : saved.items())
            list.push_back(key);
        return list;
    }

    static json none()
    {
        json list = json::object();
        for (auto const& key : keys())
            list[key.get<std::string>()] = nullptr;
        return list;
    }
};

// ".config" cut mid-write: the start that sets it aside runs as a guest and says where the old
// file is, the start after it is a guest with only what was typed since, and the credentials wait
// in the service for the old file, which signs the user in again once it is mended and renamed
// back; a 大模型密钥 typed at the reset start is the new file's, never the old one's.
TEST_F(CredentialsTest, ADamagedSettingsFileCostsNoCredentialAndTheOldFileSignsInAgain)
{
    ASSERT_NO_FATAL_FAILURE(start_service({}));
    auto program = start("signed-in");
    save_credentials(*program);
    program->eval("main", std::string(page_config_store) + R"(
        await config.updateConfig('account', { accountId: 'alice-1', username: 'Alice', uuid: 'u-a' });
        await config.updateConfig('audio.source.remoteSource.aliyunDrive.resourceDriveId', 'res-1');
        return null;)");
    ASSERT_NO_FATAL_FAILURE(quit(program));
    auto const file = sandbox.local_data() / ".config";
    auto const good = read_text(file);
    std::ofstream(file, std::ios::trunc) << good.substr(0, good.size() / 2);

    program = start("damaged");
    std::vector<fs::path> asides;
    for (auto const& entry : fs::directory_iterator(sandbox.local_data()))
        if (entry.path().filename().string().starts_with(".config.corrupt-"))
            asides.push_back(entry.path());
    ASSERT_EQ(asides.size(), 1u);
    auto const aside = asides.front();
    EXPECT_TRUE(eventually([&] {
        for (auto const& text : program->eval("main", shown_messages))
            if (text.get<std::string>().find(aside.string()) != std::string::npos)
                return true;
        return false;
    })) << program->eval("main", shown_messages).dump();
    EXPECT_EQ(
        program->eval("main", std::string(page_config_store) + "return config.config.account.accountId;"),
        "guest");
    EXPECT_EQ(in_memory(*program), none());
    EXPECT_EQ(stored_credentials(*program), saved_credentials());
    program->eval("main",
                  std::string(page_config_store) +
                      "await config.updateConfig('scrape.chatCompletion.key', 'sk-typed'); return null;");
    ASSERT_NO_FATAL_FAILURE(quit(program));

    auto typed = none();
    typed["scrape.chatCompletion.key"] = "sk-typed";
    program = start("after");
    EXPECT_EQ(in_memory(*program), typed);
    ASSERT_NO_FATAL_FAILURE(quit(program));

    // The user mends the copy and renames it back.
    std::ofstream(aside, std::ios::trunc) << good;
    fs::rename(aside, file);
    program = start("restored");
    auto own = saved_credentials();
    own["scrape.chatCompletion.key"] = nullptr;
    EXPECT_TRUE(eventually([&] { return in_memory(*program) == own; })) << in_memory(*program).dump();
    EXPECT_EQ(program->eval("main", std::string(page_config_store) + R"(
        return [config.config.account.username, config.config['audio.source.remoteSource.aliyunDrive.resourceDriveId']];)"),
              json({"Alice", "res-1"}));
}

// 清除 → 清除 while the service answers every call 1.5 s late: the start stopped waiting for the
// saved credentials, and the message comes only once every entry is gone; the late answers of
// the start's lookups bring none back.
TEST_F(CredentialsTest, ClearingTheDataWithALateServiceDeletesEveryCredentialBeforeItSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(start_service({"--answer-after-ms", "1500"}));
    write_settings();
    auto program = start("saving");
    save_credentials(*program);
    ASSERT_NO_FATAL_FAILURE(quit(program));

    program = start("late");
    EXPECT_NE(program->output().find("内未应答，暂按不可用继续"), std::string::npos);
    program->eval("main", record_messages);
    // When the message shows, what the service holds then (its answers come in call order).
    program->eval("main", std::string(page_config_store) + "const keys = " + keys().dump() + R"(;
        window.__atMessage = null;
        new MutationObserver((_, observer) => {
          if (!window.__messages.some((m) => m.textContent.includes('数据已经清除'))) return;
          observer.disconnect();
          Promise.all(keys.map((key) => window.__CORVELIN__.invoke('plugin:credentials|get', { key: 'corvelin.config:' + key })))
            .then((texts) => (window.__atMessage = texts));
        }).observe(document.body, { childList: true, subtree: true });
        return null;)");
    program->eval("main", click(".header [data-role=settings]"));
    ASSERT_TRUE(eventually(
        [&] { return program->eval("main", "return !!document.querySelector('[data-role=empty-data]')"); }));
    program->eval("main", click("[data-role=empty-data]"));
    ASSERT_TRUE(eventually(
        [&] { return program->eval("main", "return !!document.querySelector('.el-message-box')"); }));
    program->eval("main", R"(
        [...document.querySelector('.el-message-box').querySelectorAll('button')]
          .find((b) => b.textContent.trim() === '清除').click();
        return null;)");

    ASSERT_TRUE(eventually([&] { return !program->eval("main", "return window.__atMessage").is_null(); },
                           std::chrono::seconds(90)))
        << program->eval("main", shown_messages).dump();
    EXPECT_EQ(program->eval("main", "return window.__atMessage"),
              json(std::vector<json>(keys().size(), nullptr)));
    EXPECT_EQ(in_memory(*program), none());
    EXPECT_EQ(stored_credentials(*program), none());
}

// A new 大模型密钥 typed while the service answers lookups but never a write: once the bus gives
// up on the write, the user is told, as a settings file that takes no change is.
TEST_F(CredentialsTest, ACredentialTheServiceDoesNotTakeIsTold)
{
    ASSERT_NO_FATAL_FAILURE(start_service({"--ignore-writes"}));
    write_settings();
    auto program = start("program");
    program->eval("main", record_messages);
    program->eval("main", click(".header [data-role=settings]"));
    ASSERT_TRUE(eventually([&] {
        return program->eval("main",
                             "return !!document.querySelector('input[data-role=chat-completion-key]')");
    }));
    program->eval("main", type_chat_key("sk-new"));
    // The bus's own time-out for the write is 25 s.
    EXPECT_TRUE(eventually(
        [&] {
            return program->eval("main", shown_messages) ==
                   json({"凭据无法保存到系统的凭据服务，本次的更改在重启后会丢失"});
        },
        std::chrono::seconds(60)))
        << program->eval("main", shown_messages).dump();
    EXPECT_NE(program->output().find("凭据服务不可用，凭据仅保留到本次退出：scrape.chatCompletion.key"),
              std::string::npos);
}

// The start that sets a damaged ".config" aside ends (as in a crash or a power cut) right after
// its Nth write of the new ".config" (0: with no new ".config" on disk). The file set aside is one from
// before settings files had ids, whose credentials have none either: the next start is a guest holding none
// of them, and deletes none of them.
class CrashAfterSettingsWrite : public CredentialsTest, public ::testing::WithParamInterface<int> {};

TEST_P(CrashAfterSettingsWrite, LeavesTheNextStartNoOtherFilesCredentialsAndDeletesNone)
{
    ASSERT_NO_FATAL_FAILURE(start_service({}));
    write_settings();
    auto program = start("signed-in");
    save_credentials(*program);
    ASSERT_NO_FATAL_FAILURE(quit(program));
    auto const file = sandbox.local_data() / ".config";
    auto const good = read_text(file);
    std::ofstream(file, std::ios::trunc) << good.substr(0, good.size() / 2);

    // 0: the new file never reached the disk (a full disk), ended after the first write refused.
    auto const writes = GetParam();
    sandbox.set_variable("CORVELIN_TEST_END_AFTER_SAVE", ".config:" + std::to_string(std::max(writes, 1)));
    program = Program::start(sandbox, {}, "ended");
    ASSERT_TRUE(program->child().wait(std::chrono::seconds(60)).has_value());
    program.reset();
    if (writes == 0)
        fs::remove(file);
    sandbox.set_variable("CORVELIN_TEST_END_AFTER_SAVE", "");

    program = start("next");
    EXPECT_EQ(program->eval("main", std::string(page_config_store) +
                                        "return config.config.account?.accountId ?? null;"),
              "guest");
    EXPECT_EQ(in_memory(*program), none());
    EXPECT_EQ(stored_credentials(*program), saved_credentials());
}

// The first writes: the new file's id, then the defaults (which the store takes in more than one
// write).
INSTANTIATE_TEST_SUITE_P(Writes, CrashAfterSettingsWrite, ::testing::Values(0, 1, 2, 3),
                         [](auto const& info) { return "Write" + std::to_string(info.param); });

// 大模型密钥 emptied while the service stores but refuses every deletion: the user is told, and the
// key is not used again by the next start.
TEST_F(CredentialsTest, ARefusedDeletionIsToldAndTheKeyIsNotUsedAgain)
{
    ASSERT_NO_FATAL_FAILURE(start_service({"--refuse-deletes"}));
    write_settings();
    auto program = start("program");
    program->eval("main",
                  std::string(page_config_store) +
                      "await config.updateConfig('scrape.chatCompletion.key', 'sk-old'); return null;");
    program->eval("main", record_messages);
    program->eval("main", click(".header [data-role=settings]"));
    ASSERT_TRUE(eventually([&] {
        return program->eval(
                   "main",
                   "return document.querySelector('input[data-role=chat-completion-key]')?.value ?? null") ==
               "sk-old";
    }));
    program->eval("main", type_chat_key(""));
    EXPECT_TRUE(eventually([&] {
        return program->eval("main", shown_messages) ==
               json({"凭据无法从系统的凭据服务删除，已删除的凭据不再使用，下次启动时再次删除"});
    })) << program->eval("main", shown_messages).dump();
    EXPECT_NE(program->output().find("凭据服务未能删除凭据，下次启动时再次删除：scrape.chatCompletion.key"),
              std::string::npos);
    ASSERT_NO_FATAL_FAILURE(quit(program));

    program = start("again");
    EXPECT_EQ(in_memory(*program), none());
}

} // namespace
} // namespace corvelin::test
