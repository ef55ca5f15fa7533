#pragma once

// Static data that the build generates from the front end's output, the icons
// and the files in config/ (see tools/pack.cpp). Nothing here is read from disk
// at run time.

#include "app/assets.h"
#include "app/capability.h"

#include <string_view>

namespace corvelin::app::generated {

struct IconImage {
    int width;
    int height;
    std::string_view rgba; // width * height * 4 bytes, rows top to bottom
};

AssetTableDescriptor asset_table();
IconImage window_icon();
IconImage tray_icon();

std::string_view config_json();
CapabilityData capability();

} // namespace corvelin::app::generated
