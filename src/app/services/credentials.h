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
// Threads: handlers run on the event loop and only queue the call; the bus
// calls run on a task-runtime worker, one after another in call order.

namespace corvelin::app {

class ServiceHost;

void register_credentials_plugin(ServiceHost& app);

} // namespace corvelin::app
