#pragma once

// The desktop's credential store (the Secret Service over D-Bus, through
// libsecret). One item per key in the default collection, under the
// program's own schema "app.corvelin.Credential" with the attribute "key".
// Nothing is ever kept anywhere else: without a Secret Service every call
// fails.
//
// Thread safety: any thread. store and remove block on the session bus (and
// may start the service), so call them from a worker, never from the event
// loop; lookup never blocks.

#include "util/result.h"

#include <functional>
#include <optional>
#include <string>

namespace corvelin::secret {

struct SecretError {
    std::string message;
};

using LookupResult = Result<std::optional<std::string>, SecretError>;

// Looks up the value stored under key and returns at once. done is called
// once, on the calling thread's thread-default main context (the event
// loop's when called there), with the value, nothing when there is none, or
// the error. A service that owns its bus name but does not answer makes done
// wait out the bus's time-outs (25 s for each call libsecret makes).
void lookup(std::string const& key, std::function<void(LookupResult)> done);
// Stores (or replaces) the value under key.
Result<void, SecretError> store(std::string const& key, std::string const& value);
// Removes the value under key; a key without a value is no error.
Result<void, SecretError> remove(std::string const& key);

} // namespace corvelin::secret
