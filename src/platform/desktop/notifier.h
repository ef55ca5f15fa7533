#pragma once

// Desktop notifications through the notification server of the session
// (org.freedesktop.Notifications, through libnotify).
//
// Thread safety: any thread, one call at a time (callers serialise); every
// call blocks on the session bus.

#include "util/result.h"

#include <string>

namespace corvelin::desktop {

// True when a notification server answers on the session bus.
bool notifications_available(std::string const& app_name);

// Shows one notification; fails when there is no server or it refused.
Result<void> show_notification(std::string const& app_name, std::string const& title, std::string const& body,
                               std::string const& icon);

} // namespace corvelin::desktop
