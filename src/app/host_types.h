#pragma once

// The web host's window, tray and page types as the application names them.

#include "platform/webhost/window_host.h"

namespace corvelin::app {

using webhost::CloseDecision;
using webhost::ContextMenuItem;
using webhost::HostDelegate;
using webhost::IconPixels;
using webhost::SchemeResponse;
using webhost::TrayMenuItem;
using webhost::WindowAction;
using webhost::WindowHost;
using webhost::WindowState;

// The origin of the application's own pages.
inline constexpr char const* app_origin = "app://localhost";

} // namespace corvelin::app
