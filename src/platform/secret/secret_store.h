#pragma once

// The desktop's credential store (the Secret Service over D-Bus, through
// libsecret). Items live in the default collection under the program's own
// schema "app.corvelin.Credential" with the attributes "key" and, for an item
// stored on behalf of an owner, "owner" (the front end's settings file that
// stored it). One item per key: storing replaces every item of the key,
// whoever stored it. Items stored without an owner (as earlier versions did)
// have no "owner" attribute. Nothing is ever kept anywhere else: without a
// Secret Service every call fails.
//
// Thread safety: any thread. store and remove block on the session bus (and
// may start the service), so call them from a worker, never from the event
// loop; lookup never blocks.

#include "util/result.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvelin::secret {

struct SecretError {
    std::string message;
};

// One stored item: its value and who stored it (nothing: stored without an owner).
struct SecretEntry {
    std::string value;
    std::optional<std::string> owner;
};

// Every item of a key; more than one only when a store was cut short between
// writing the new item and removing the others.
using LookupResult = Result<std::vector<SecretEntry>, SecretError>;

// Looks up the items stored under key and returns at once. done is called
// once, on the calling thread's thread-default main context (the event
// loop's when called there), with the items (none when there is none) or the
// error. A service that owns its bus name but does not answer makes done wait
// out the bus's time-outs (25 s for each call libsecret makes).
void lookup(std::string const& key, std::function<void(LookupResult)> done);
// Stores value under key for owner (nothing: without an owner), then removes
// every other item of the key. A failure to store leaves the old items.
Result<void, SecretError> store(std::string const& key, std::string const& value,
                                std::optional<std::string> const& owner);
// Which items of a key remove takes.
struct Owned {
    // Only the items stored by this owner (nothing: those stored without one).
    std::optional<std::string> owner;
};
// Removes every item of key, or with `owned` only that owner's; a key without
// an item is no error.
Result<void, SecretError> remove(std::string const& key, std::optional<Owned> const& owned = std::nullopt);

} // namespace corvelin::secret
