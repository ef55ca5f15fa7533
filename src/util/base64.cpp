#include "util/base64.h"

#include <sodium.h>

namespace corvelin::util {

std::string to_base64(std::string_view bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

Result<std::string> from_base64(std::string_view text, Whitespace whitespace)
{
    // Each group of four characters stands for at most three bytes.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    char const* end = nullptr;
    char const* ignored = whitespace == Whitespace::Skipped ? " \r\n" : nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          ignored, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return Error{"not Base64 text"};
    out.resize(length);
    return out;
}

} // namespace corvelin::util
