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
// Writes the Base64 of bytes at the end of out, which grows at most once: a large
// answer reserved beforehand is written in place, with nothing copied.
void append_base64(std::string& out, std::string_view bytes);
// The length of the Base64 text of `size` bytes.
std::size_t base64_length(std::size_t size);

enum class Whitespace {
    Refused,
    Skipped, // spaces and line breaks between the characters, as in a text file's Base64
};

// The bytes a Base64 text stands for; fails for anything else (a character
// outside the alphabet, missing padding, trailing text).
Result<std::string> from_base64(std::string_view text, Whitespace whitespace = Whitespace::Refused);

// How many bytes a Base64 text without whitespace stands for, from its length and
// padding alone: a bound checked before anything is decoded. Exact for a text
// from_base64 takes.
std::size_t decoded_size(std::string_view text);

} // namespace corvelin::util
