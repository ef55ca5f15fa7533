#pragma once

// The application context: everything fixed at build time that the running
// application needs (configuration, resolved capability, embedded assets and
// the run-time icons). Built once at start-up on a thread of its own.

#include "app/assets.h"
#include "app/capability.h"
#include "app/config.h"
#include "app/host_types.h"

namespace corvelin::app {

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
};

struct AppContext {
    AppConfig config;
    CapabilityTable capability;
    AssetTable assets{AssetTableDescriptor{}};
    IconPixels window_icon;
    IconPixels tray_icon;
    PackageInfo package;
};

// Assembles the context from the generated data. Throws when the configuration
// is broken.
AppContext build_context(AssetTableDescriptor descriptor);

// The body of the context-creation thread: build_context, nothing added.
AppContext make_context(AssetTableDescriptor descriptor);

} // namespace corvelin::app
