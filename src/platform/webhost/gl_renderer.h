#pragma once

// What draws the machine's GL: its graphics hardware, or a renderer in software (Mesa's
// llvmpipe or softpipe), which is all GL has where the machine offers no render node (no
// graphics hardware, a virtual machine) or Mesa is told to draw in software. Composited
// through a software GL, every change of a page is drawn twice by the processor; the web view
// then does better without compositing.

#include <filesystem>

namespace corvelin::webhost {

enum class GlRenderer { Hardware, Software };

// Told from the environment and the device folder alone: no GL library is loaded to ask.
// `devices` is where the kernel puts the render nodes ("renderD128" and on).
GlRenderer gl_renderer(std::filesystem::path const& devices = "/dev/dri");

} // namespace corvelin::webhost
