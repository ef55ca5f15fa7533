#include "platform/webhost/gl_renderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvelin::webhost {
namespace {

struct Machine {
    char const* name;
    std::optional<std::vector<std::string>> nodes; // the device folder's entries; nothing: no folder
    char const* forced;                            // LIBGL_ALWAYS_SOFTWARE, or null for unset
    GlRenderer expected;
};

class GlRendererTest : public testing::TestWithParam<Machine> {
protected:
    void SetUp() override
    {
        if (char const* was = std::getenv("LIBGL_ALWAYS_SOFTWARE"))
            m_saved = was;
        m_folder =
            std::filesystem::path(testing::TempDir()) / ("gl-renderer-" + std::string(GetParam().name));
        std::filesystem::remove_all(m_folder);
    }
    void TearDown() override
    {
        if (m_saved)
            setenv("LIBGL_ALWAYS_SOFTWARE", m_saved->c_str(), 1);
        else
            unsetenv("LIBGL_ALWAYS_SOFTWARE");
        std::filesystem::remove_all(m_folder);
    }

    std::filesystem::path m_folder;
    std::optional<std::string> m_saved;
};

TEST_P(GlRendererTest, TellsSoftwareFromTheRenderNodesAndMesasSwitch)
{
    auto const& machine = GetParam();
    if (machine.nodes) {
        std::filesystem::create_directories(m_folder);
        for (auto const& node : *machine.nodes)
            std::ofstream(m_folder / node) << "";
    }
    if (machine.forced)
        setenv("LIBGL_ALWAYS_SOFTWARE", machine.forced, 1);
    else
        unsetenv("LIBGL_ALWAYS_SOFTWARE");
    EXPECT_EQ(gl_renderer(m_folder), machine.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Machines, GlRendererTest,
    testing::Values(Machine{"render_node", std::vector<std::string>{"card0", "renderD128"}, nullptr,
                            GlRenderer::Hardware},
                    Machine{"card_only", std::vector<std::string>{"card0"}, nullptr, GlRenderer::Software},
                    Machine{"no_folder", std::nullopt, nullptr, GlRenderer::Software},
                    Machine{"forced", std::vector<std::string>{"renderD128"}, "1", GlRenderer::Software},
                    Machine{"forced_off", std::vector<std::string>{"renderD128"}, "0", GlRenderer::Hardware}),
    [](testing::TestParamInfo<Machine> const& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvelin::webhost
