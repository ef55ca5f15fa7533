/*
 * Decides whether the machine's GL is drawn by hardware or software. It checks Mesa's
 * LIBGL_ALWAYS_SOFTWARE variable first, then whether the device folder holds any render node.
 */
#include "platform/webhost/gl_renderer.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace corvelin::webhost {
namespace {

// Mesa's own switch to its software renderer, read as Mesa reads a yes.
bool software_forced()
{
    char const* value = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (!value)
        return false;
    // The match is exact and case-sensitive, so "Yes" or "on" count as no.
    constexpr std::array<std::string_view, 4> yes{"1", "true", "yes", "y"};
    for (auto word : yes)
        if (word == value)
            return true;
    return false;
}

} // namespace

GlRenderer gl_renderer(std::filesystem::path const& devices)
{
    if (software_forced())
        return GlRenderer::Software;
    std::error_code error;
    // A missing or unreadable folder sets error, which ends the loop and gives Software.
    for (std::filesystem::directory_iterator entry(devices, error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().filename().string().starts_with("renderD"))
            return GlRenderer::Hardware;
    return GlRenderer::Software;
}

} // namespace corvelin::webhost
