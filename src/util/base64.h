#pragma once

// Base64 with the standard alphabet and padding (RFC 4648, section 4), through
// libsodium: how bytes cross a JSON text (a file to and from the page, a
// download's chunks) and how keys and signatures are written.
//
// Any thread; pure functions.

#include "util/result.h"

#include <string>
#include <string_view>

namespace corvelin::util {

std::string to_base64(std::string_view bytes);

enum class Whitespace {
    Refused,
    Skipped, // spaces and line breaks between the characters, as in a text file's Base64
};

// The bytes a Base64 text stands for; fails for anything else (a character
// outside the alphabet, missing padding, trailing text).
Result<std::string> from_base64(std::string_view text, Whitespace whitespace = Whitespace::Refused);

} // namespace corvelin::util
