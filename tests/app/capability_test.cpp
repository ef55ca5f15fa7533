/*
 * Tests the capability table generated at build time and the app configuration. check gives a
 * verdict for a command key, window label and page origin. For an allowed key, it also lists the
 * scopes that apply, as JSON text, the command's own before the plugin's global one.
 * split_plugin_key splits "plugin:name|command" keys and rejects malformed ones. parse_config
 * reads the built-in configuration and throws runtime_error on broken input.
 */
#include "app/capability.h"
#include "app/config.h"
#include "app/generated.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace corvelin::app {
namespace {

struct CheckCase {
    char const* key;
    char const* window;
    PageOrigin origin;
    Verdict verdict;
};

void PrintTo(CheckCase const& c, std::ostream* out)
{
    *out << c.key << " from " << c.window << (c.origin == PageOrigin::Local ? " (local)" : " (remote)");
}

class CapabilityCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CapabilityCheck, GrantsOnlyMainAndLocalPages)
{
    CapabilityTable table(generated::capability());
    auto const& c = GetParam();
    EXPECT_EQ(table.check(c.key, c.window, c.origin).verdict, c.verdict);
}

// Only the "main" window with a local page is granted, and even then only listed commands. shell's
// open and spawn are refused while stdin_write is allowed. Keys absent from the table, such as
// "plugin:fs|" and "loading_complete", are refused by check.
INSTANTIATE_TEST_SUITE_P(
    Keys, CapabilityCheck,
    ::testing::Values(CheckCase{"plugin:fs|read_file", "main", PageOrigin::Local, Verdict::Allowed},
                      CheckCase{"plugin:fs|read_file", "splashscreen", PageOrigin::Local, Verdict::Refused},
                      CheckCase{"plugin:fs|read_file", "extra", PageOrigin::Local, Verdict::Refused},
                      CheckCase{"plugin:fs|read_file", "main", PageOrigin::Remote, Verdict::Refused},
                      CheckCase{"plugin:shell|open", "main", PageOrigin::Local, Verdict::Refused},
                      CheckCase{"plugin:shell|spawn", "main", PageOrigin::Local, Verdict::Refused},
                      CheckCase{"plugin:shell|stdin_write", "main", PageOrigin::Local, Verdict::Allowed},
                      CheckCase{"plugin:window|start_dragging", "main", PageOrigin::Local, Verdict::Allowed},
                      CheckCase{"plugin:window|set_title", "main", PageOrigin::Local, Verdict::Refused},
                      CheckCase{"plugin:fs|", "main", PageOrigin::Local, Verdict::Refused},
                      CheckCase{"loading_complete", "main", PageOrigin::Local, Verdict::Refused}));

TEST(CapabilityTable, ResolvedTableHasTheGrantedKeysWithTheirScopes)
{
    CapabilityTable table(generated::capability());
    // 190 framework and plugin keys (the store's "asides" among them), and the three of the
    // credentials plugin.
    EXPECT_EQ(table.key_count(), 193u);
    EXPECT_EQ(table.check("plugin:credentials|get", "main", PageOrigin::Local).verdict, Verdict::Allowed);
    EXPECT_EQ(table.check("plugin:store|asides", "main", PageOrigin::Local).verdict, Verdict::Allowed);
    // The program's own commands are open to every window and are not in the table.
    EXPECT_FALSE(table.contains("loading_complete"));

    auto fetch = table.check("plugin:http|fetch", "main", PageOrigin::Local);
    ASSERT_EQ(fetch.verdict, Verdict::Allowed);
    ASSERT_EQ(fetch.scopes.size(), 1u);
    // allow_json holds a JSON array of URL patterns, HTTPS before HTTP.
    auto urls = nlohmann::json::parse(fetch.scopes[0].allow_json);
    EXPECT_EQ(urls.at(0), nlohmann::json({{"url", "https://*:*"}}));
    EXPECT_EQ(urls.at(1), nlohmann::json({{"url", "http://*:*"}}));

    // A command of a plugin with a global scope sees it after its own.
    auto open_url = table.check("plugin:opener|open_url", "main", PageOrigin::Local);
    // Two scopes apply here: the command's own, with the "alipan" pattern, comes before the
    // plugin's global one, with "mailto:*".
    ASSERT_EQ(open_url.scopes.size(), 2u);
    EXPECT_NE(open_url.scopes[0].allow_json.find("alipan"), std::string::npos);
    EXPECT_NE(open_url.scopes[1].allow_json.find("mailto:*"), std::string::npos);
}

TEST(CapabilityTable, SplitsPluginKeys)
{
    EXPECT_EQ(split_plugin_key("plugin:fs|read_file"),
              (std::pair<std::string, std::string>{"fs", "read_file"}));
    // Rejected keys cover a missing "plugin:" prefix, a missing "|", an empty plugin name, an
    // empty command name, and a plain command name.
    for (auto const* bad : {"fs|read_file", "plugin:fs", "plugin:|x", "plugin:fs|", "play_with_file"})
        EXPECT_EQ(split_plugin_key(bad), std::nullopt) << bad;
}

TEST(AppConfig, BuiltInConfigurationParsesAndBrokenOnesThrow)
{
    auto config = parse_config(generated::config_json());
    EXPECT_EQ(config.identifier, "app.corvelin");
    ASSERT_EQ(config.windows.size(), 2u);
    EXPECT_EQ(config.windows[0].label, "splashscreen");
    EXPECT_EQ(config.windows[1].label, "main");
    EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"corvelin"});
    // Both an empty object and text that is not JSON must throw runtime_error.
    EXPECT_THROW(parse_config("{}"), std::runtime_error);
    EXPECT_THROW(parse_config("not json"), std::runtime_error);
}

} // namespace
} // namespace corvelin::app
