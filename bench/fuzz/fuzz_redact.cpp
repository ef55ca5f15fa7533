// libFuzzer target: redact() on any text, and on what it made of it, then the
// escaping of control characters after it. Each pass is a linear scan, so
// libFuzzer's time limit also catches a pass that turns quadratic on some input.

#include "platform/log/log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The characters a record must never carry raw: C1 controls, the soft hyphen, the bidi and
// format controls, line and paragraph separators, invisible operators, the byte order mark and
// the tag characters.
bool hidden(char32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e ||
           (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff || (c >= 0xe0000 && c <= 0xe007f);
}

// The character a well-formed UTF-8 sequence at `at` stands for, with its length; 0 for none.
std::size_t decode(std::string const& text, std::size_t at, char32_t& c)
{
    auto byte = [&](std::size_t i) -> unsigned {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    std::size_t length = byte(0) >= 0xf0 && byte(0) <= 0xf4   ? 4
                         : byte(0) >= 0xe0 && byte(0) <= 0xef ? 3
                         : byte(0) >= 0xc2 && byte(0) <= 0xdf ? 2
                                                              : 0;
    if (length == 0)
        return 0;
    c = byte(0) & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        c = c << 6 | (byte(i) & 0x3f);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    (void)corvelin::log::redact(corvelin::log::redact(text));
    // What a record carries never holds a C0 byte or DEL, nor one of the hidden characters.
    auto written = corvelin::log::escape_controls(corvelin::log::redact(text));
    for (std::size_t i = 0; i < written.size(); ++i) {
        auto b = static_cast<unsigned char>(written[i]);
        if (b < 0x20 || b == 0x7f)
            __builtin_trap();
        char32_t c = 0;
        if (decode(written, i, c) > 0 && hidden(c))
            __builtin_trap();
    }
    return 0;
}
