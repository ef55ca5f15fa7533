#pragma once

// The notification plugin: desktop notifications through the session's
// notification server. The desktop asks no per-program permission, so
// "permission" means that a server is there.
//
// Commands ("plugin:notification|COMMAND"):
//   is_permission_granted {}  -> true when a notification server answers, else false
//   request_permission    {}  -> "granted" when a server answers, else "denied"
//   permission_state      {}  -> the same as request_permission
//   notify {options: {title, body?, icon?}}
//                             -> null once the server took it; without a server rejected with
//                                "notification: not supported: no notification server on the
//                                session bus" (and the bus's reason)
// The other notification commands of the capability are not provided.
//
// Threads: handlers queue the call; the bus calls run on a task-runtime
// worker, one after another.

namespace corvelin::app {

class ServiceHost;

void register_notification_plugin(ServiceHost& app);

} // namespace corvelin::app
