#pragma once

// The credentials plugin: secrets of the front end (sign-in and drive tokens)
// in the desktop's credential store, one entry per key. There is no fallback:
// without a credential store every call is rejected with "no credential store
// available (Secret Service): <reason>", and nothing is written in clear text.
//
// Commands ("plugin:credentials|COMMAND"):
//   get    {key}         -> the stored text, or null when the key has none
//   set    {key, value}  -> null once stored; value must be a string (the
//                           front end stores a value's JSON text)
//   delete {key}         -> null; a key without an entry is no error
// key must be a non-empty string. Values never appear in the log.
//
// Threads: handlers run on the event loop and only queue the call. Calls are
// taken in call order, so a lookup sees every write asked for before it:
// set and delete block a task-runtime worker until the service has answered,
// one after another; a lookup is sent from the event loop without blocking
// and leaves the queue at once, so a service that does not answer holds up
// neither the next lookup nor a worker (its answer comes when the service's
// does, or the bus's time-out).

namespace corvelin::app {

class ServiceHost;

void register_credentials_plugin(ServiceHost& app);

} // namespace corvelin::app
