// The state files the program reads at start, as a user's data folder may hold them, and a
// settings file that stops taking changes: the real program under Xvfb.

#include "program.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace corvelin::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// make builds the damaged thing at the store's path.
struct DamagedConfig {
    char const* name;
    void (*make)(fs::path const& file);
    fs::file_type aside_type; // what the kept copy is: the damaged thing itself, never a link's target
};

void PrintTo(DamagedConfig const& c, std::ostream* out)
{
    *out << c.name;
}

// Each test runs the real program in its own sandbox; its output is printed only when the test
// failed.
class StateFilesTest : public ::testing::Test {
protected:
    Sandbox sandbox;

    void TearDown() override
    {
        if (HasFailure())
            sandbox.print_program_output();
    }

    // A missing "exists" or "visible" field counts as false.
    static bool main_visible(Program& program)
    {
        auto state = program.state("main");
        return state.value("exists", false) && state.value("visible", false);
    }

    // Quits through the tray item, expects exit status 0 within 15 seconds, and empties the
    // caller's pointer so the next start begins afresh.
    static void quit(std::unique_ptr<Program>& program)
    {
        program->send({{"op", "tray"}, {"id", "quit"}});
        ASSERT_EQ(program->child().wait(std::chrono::seconds(15)), 0);
        program.reset();
    }
};

class DamagedConfigTest : public StateFilesTest, public ::testing::WithParamInterface<DamagedConfig> {};

TEST_P(DamagedConfigTest, StartsAsAFirstStartKeepsTheFileAsideAndSavesAgain)
{
    auto data = sandbox.local_data();
    fs::create_directories(data);
    auto file = data / ".config";
    // The damage is put in place before the program starts.
    GetParam().make(file);

    // "damaged" and "after" label the two runs.
    auto program = Program::start(sandbox, {}, "damaged");
    ASSERT_TRUE(eventually([&] { return main_visible(*program); }));
    EXPECT_TRUE(eventually(
        [&] { return program->output().find("store .config is corrupt (") != std::string::npos; }));
    // Exactly one copy must be set aside, whatever kind of damage.
    std::vector<fs::path> asides;
    for (auto const& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().starts_with(".config.corrupt-"))
            asides.push_back(entry.path());
    ASSERT_EQ(asides.size(), 1u);
    // symlink_status does not follow links, so for LinkToADevice the kept copy is the link itself.
    EXPECT_EQ(fs::symlink_status(asides.front()).type(), GetParam().aside_type);

    // A setting change must still be accepted and read back.
    EXPECT_EQ(program->eval("main", std::string(page_config_store) + R"(
        await config.updateConfig('theme', 'LIGHT');
        return config.config.theme;)"),
              "LIGHT");
    quit(program);
    // After quitting, the store path is a regular file again, not the link, fifo, socket or folder
    // it was.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));

    program = Program::start(sandbox, {}, "after");
    ASSERT_TRUE(eventually([&] { return main_visible(*program); }));
    // The second run reads the setting the first one saved.
    EXPECT_EQ(program->eval("main", std::string(page_config_store) + "return config.config.theme;"), "LIGHT");
}

// depth arrays inside one object: nested(100'000) gives 100001 levels.
std::string nested(std::size_t depth)
{
    return R"({"theme":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Garbage passes the length 10 because its literal holds a NUL; without it the string would stop
// at that byte.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedConfigTest,
    ::testing::Values(
        DamagedConfig{"TooDeep", [](fs::path const& f) { std::ofstream(f) << nested(100'000); },
                      fs::file_type::regular},
        DamagedConfig{"Fifo", [](fs::path const& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
                      fs::file_type::fifo},
        DamagedConfig{"LinkToADevice", [](fs::path const& f) { fs::create_symlink("/dev/zero", f); },
                      fs::file_type::symlink},
        DamagedConfig{"Socket", [](fs::path const& f) { corvelin::testing::make_socket_file(f); },
                      fs::file_type::socket},
        DamagedConfig{"Directory",
                      [](fs::path const& f) {
                          fs::create_directory(f);
                          std::ofstream(f / "kept") << "x";
                      },
                      fs::file_type::directory},
        // Sparse: over the limit by its size, without the disk space.
        DamagedConfig{"TooLarge",
                      [](fs::path const& f) {
                          std::ofstream(f) << R"({"theme": "DARK"})";
                          // (64 << 20) + 1 = 67108865 bytes, one byte past 64 MiB.
                          fs::resize_file(f, (std::uintmax_t{64} << 20) + 1);
                      },
                      fs::file_type::regular},
        DamagedConfig{"Truncated", [](fs::path const& f) { std::ofstream(f) << R"({"theme": "DA)"; },
                      fs::file_type::regular},
        // What a crash or a damaged disk often leaves: an emptied file, or one without entries.
        DamagedConfig{"Empty", [](fs::path const& f) { std::ofstream{f}; }, fs::file_type::regular},
        DamagedConfig{"NoEntry", [](fs::path const& f) { std::ofstream(f) << "{}\n"; },
                      fs::file_type::regular},
        DamagedConfig{
            "Garbage",
            [](fs::path const& f) { std::ofstream(f) << std::string("\x89PNG\r\n\x1a\n\0\xff", 10); },
            fs::file_type::regular}),
    [](auto const& info) { return std::string(info.param.name); });

// ".config" taken away under the running program: each change is refused with a warning in the
// log, and the user is told once.
TEST_F(StateFilesTest, ASettingThatCannotBeSavedIsWarnedAndToldOnce)
{
    auto program = Program::start(sandbox);
    ASSERT_TRUE(eventually([&] { return main_visible(*program); }));
    auto file = sandbox.local_data() / ".config";
    ASSERT_TRUE(fs::is_regular_file(file));
    // A folder in place of the file makes every later save fail.
    fs::remove(file);
    fs::create_directory(file);

    // The observer records each message element once, so a message shown again is not counted
    // twice; each of the three changes pushes true when it is refused.
    auto refused = program->eval("main", std::string(page_config_store) + R"(
        const shown = [];
        new MutationObserver(() => {
          for (const message of document.querySelectorAll('.el-message__content'))
            if (!shown.includes(message)) shown.push(message);
        }).observe(document.body, { childList: true, subtree: true });
        window.__toasts = shown;
        const refused = [];
        for (const theme of ['LIGHT', 'DARK', 'LIGHT'])
          await config.updateConfig('theme', theme).then(() => refused.push(false), () => refused.push(true));
        return refused;)");
    EXPECT_EQ(refused, json::array({true, true, true}));
    // Three refusals produce exactly one message with this text.
    EXPECT_TRUE(eventually([&] {
        return program->eval("main", "return window.__toasts.map((m) => m.textContent.trim())") ==
               json::array({"设置无法保存到配置文件，本次的更改在重启后会丢失"});
    }));
    auto output = program->output();
    // The log holds both the store's save error and the program's own warning line.
    EXPECT_NE(output.find("cannot save store .config: "), std::string::npos);
    EXPECT_NE(output.find("配置文件写入失败："), std::string::npos);
}

} // namespace
} // namespace corvelin::test
