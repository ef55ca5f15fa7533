#pragma once

// Checks a minisign signature (libsodium's Ed25519) of a downloaded file
// against a public key. Both the prehashed ("ED": BLAKE2b-512 of the file is
// signed) and the legacy ("Ed": the file itself is signed) forms are
// accepted; the key id must match, and the trusted comment's global
// signature must verify too, so the comment cannot be swapped.
//
// Any thread; pure functions.

#include <string>
#include <string_view>

namespace corvelin::util {

enum class SignatureCheck { Valid, BadKey, BadSignatureText, WrongKey, Mismatch, BadTrustedComment };

// public_key: the two-line public-key file, its Base64 (as the build setting
// holds it), or only the key line. signature: the signature file's text or
// its Base64 (as update manifests carry it).
SignatureCheck verify_minisign(std::string_view content, std::string_view signature,
                               std::string_view public_key);

char const* describe(SignatureCheck check);

} // namespace corvelin::util
