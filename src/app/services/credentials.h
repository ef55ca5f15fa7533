#pragma once

// The credentials plugin: secrets of the front end (sign-in and drive tokens)
// in the desktop's credential store, one entry per key, each recording the
// owner that stored it (the front end's settings file) or none (an entry of an
// earlier version, or stored without an owner). There is no fallback:
// without a credential store every call is rejected with "no credential store
// available (Secret Service): <reason>", and nothing is written in clear text.
//
// Commands ("plugin:credentials|COMMAND"):
//   get    {key, owner}  -> null when the key has no entry, else {value, owner}:
//                           the entry stored by owner when there is one, else
//                           another entry of the key (the caller compares owner)
//   set    {key, value, owner}
//                        -> null once stored; the entry replaces every entry of
//                           the key, whoever stored it; value must be a string
//                           (the front end stores a value's JSON text)
//   delete {key[, owner]} -> null; without "owner" every entry of the key goes,
//                           with it only that owner's; none there is no error
// key must be a non-empty string; owner a non-empty string, or null (or
// absent from get and set) for "without an owner". Values never appear in the
// log.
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
