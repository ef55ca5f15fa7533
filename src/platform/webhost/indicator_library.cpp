// The tray indicator's library, opened on a thread of its own while the program starts rather
// than with the program: with the menu libraries it links it adds several libraries to load
// before main(), on the thread that then opens the windows. The tray is made after the window
// toolkit has started, and by then the library is in.
//
// This file defines the three indicator functions the host calls, under their own names, so
// gtk_host.cpp is written against the indicator's header as usual. Without the library every
// call does nothing and no indicator is made; the reason is logged once.

#include "platform/log/log.h"
#include "platform/runtime/load_once.h"
#include "platform/runtime/shared_library.h"
#include "platform/webhost/gtk_host.h"

#include <optional>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>

// Hidden: the executable exports its symbols (the window toolkit asks for that), and exported,
// the definitions below would stand in for the library's own functions in its internal calls.
#define CORVELIN_INDICATOR_ENTRY extern "C" __attribute__((visibility("hidden")))

namespace corvelin::webhost {
namespace {

char const* const soname = "libayatana-appindicator3.so.1";

struct Library {
    decltype(&::app_indicator_new_with_path) new_with_path = nullptr;
    decltype(&::app_indicator_set_status) set_status = nullptr;
    decltype(&::app_indicator_set_menu) set_menu = nullptr;
};

void resolve_all(runtime::SharedLibrary& library, Library& functions)
{
    library.resolve(functions.new_with_path, "app_indicator_new_with_path");
    library.resolve(functions.set_status, "app_indicator_set_status");
    library.resolve(functions.set_menu, "app_indicator_set_menu");
}

Result<Library> load()
{
    return runtime::load_functions<Library>(soname, resolve_all);
}

Library const* library()
{
    static runtime::LoadOnce<Library> once;
    return once.get(load, [](std::string const& failure) {
        log::warn(log::target::host, "cannot load the tray indicator's library: " + failure);
    });
}

} // namespace

void preload_tray()
{
    library();
}

} // namespace corvelin::webhost

using corvelin::webhost::library;

CORVELIN_INDICATOR_ENTRY AppIndicator* app_indicator_new_with_path(gchar const* id, gchar const* icon_name,
                                                                   AppIndicatorCategory category,
                                                                   gchar const* icon_theme_path)
{
    auto const* indicator = library();
    return indicator ? indicator->new_with_path(id, icon_name, category, icon_theme_path) : nullptr;
}

CORVELIN_INDICATOR_ENTRY void app_indicator_set_status(AppIndicator* self, AppIndicatorStatus status)
{
    if (auto const* indicator = library())
        indicator->set_status(self, status);
}

CORVELIN_INDICATOR_ENTRY void app_indicator_set_menu(AppIndicator* self, GtkMenu* menu)
{
    if (auto const* indicator = library())
        indicator->set_menu(self, menu);
}
#pragma GCC diagnostic pop
