#pragma once

// The end of a stand-in bus service's main(): owns name on the connection,
// prints "ready" once it does, and serves until the name is lost. Answers the
// process's exit code.

#include <gio/gio.h>

#include <cstdio>

namespace corvelin::test {

inline int serve_bus_name(GDBusConnection* bus, char const* name)
{
    auto* loop = g_main_loop_new(nullptr, false);
    g_bus_own_name_on_connection(
        bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, char const*, gpointer) {
            std::puts("ready");
            std::fflush(stdout);
        },
        [](GDBusConnection*, char const*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); },
        loop, nullptr);
    g_main_loop_run(loop);
    return 0;
}

} // namespace corvelin::test
