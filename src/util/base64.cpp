/*
 * Wraps libsodium's Base64 with the original, padded variant. Encoding writes straight into the
 * caller's string. Decoding fills a buffer sized from the text's length and then trims it to what
 * was decoded.
 */
#include "util/base64.h"

#include <sodium.h>

#include <algorithm>

namespace corvelin::util {

std::string to_base64(std::string_view bytes)
{
    std::string out;
    append_base64(out, bytes);
    return out;
}

void append_base64(std::string& out, std::string_view bytes)
{
    auto const at = out.size();
    auto const length = base64_length(bytes.size());
    out.reserve(at + length + 1);
    // One byte more than the text, for libsodium's terminating NUL, which the resize below cuts
    // off again.
    out.resize(at + length + 1); // libsodium ends the text with a NUL
    sodium_bin2base64(out.data() + at, length + 1, reinterpret_cast<unsigned char const*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(at + length);
}

std::size_t base64_length(std::size_t size)
{
    // libsodium's length counts the NUL, which the text returned here leaves out.
    return sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL) - 1;
}

Result<std::string> from_base64(std::string_view text, Whitespace whitespace)
{
    // Each group of four characters stands for at most three bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    char const* ignored = whitespace == Whitespace::Skipped ? " \r\n" : nullptr;
    // The end check rejects text that libsodium stopped before the end of, such as trailing
    // characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          ignored, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return Error{"not Base64 text"};
    out.resize(length);
    return out;
}

std::size_t decoded_size(std::string_view text)
{
    // Four characters give three bytes and a partial group three quarters of its length; then each
    // '=' removes one, e.g. "QUI=" gives 3 - 1 = 2 and the unpadded "QUI" gives 2.
    auto size = text.size() / 4 * 3 + text.size() % 4 * 3 / 4;
    for (int i = 0; i < 2 && !text.empty() && text.back() == '='; ++i) {
        text.remove_suffix(1);
        size -= std::min<std::size_t>(size, 1);
    }
    return size;
}

} // namespace corvelin::util
