#pragma once

// The desktop's credential store (the Secret Service over D-Bus, through
// libsecret). One item per key in the default collection, under the
// program's own schema "app.corvelin.Credential" with the attribute "key".
// Nothing is ever kept anywhere else: without a Secret Service every call
// fails.
//
// Thread safety: any thread. Every call blocks on the session bus (and may
// start the service), so call it from a worker, never from the event loop.

#include "util/result.h"

#include <optional>
#include <string>

namespace corvelin::secret {

struct SecretError {
    std::string message;
};

// The value stored under key, or nothing when there is none.
Result<std::optional<std::string>, SecretError> lookup(std::string const& key);
// Stores (or replaces) the value under key.
Result<void, SecretError> store(std::string const& key, std::string const& value);
// Removes the value under key; a key without a value is no error.
Result<void, SecretError> remove(std::string const& key);

} // namespace corvelin::secret
