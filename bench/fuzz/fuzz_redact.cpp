// libFuzzer target: redact() on any text, and on what it made of it, then the
// escaping of control characters after it. Each pass is a linear scan, so
// libFuzzer's time limit also catches a pass that turns quadratic on some input.

#include "platform/log/log.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    (void)corvelin::log::redact(corvelin::log::redact(text));
    // What a record carries never holds a control character: no C0 byte, no C1
    // control (C2 80..C2 9F) and no bidi or format control (E2 80 8E..8F,
    // E2 80 AA..AE, E2 81 A6..A9).
    auto written = corvelin::log::escape_controls(corvelin::log::redact(text));
    auto byte = [&](std::size_t i) {
        return i < written.size() ? static_cast<unsigned char>(written[i]) : 0;
    };
    for (std::size_t i = 0; i < written.size(); ++i) {
        auto c = byte(i);
        if (c < 0x20 || c == 0x7f)
            __builtin_trap();
        if (c == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f)
            __builtin_trap();
        if (c == 0xe2 && byte(i + 1) == 0x80 &&
            (byte(i + 2) == 0x8e || byte(i + 2) == 0x8f || (byte(i + 2) >= 0xaa && byte(i + 2) <= 0xae)))
            __builtin_trap();
        if (c == 0xe2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xa6 && byte(i + 2) <= 0xa9)
            __builtin_trap();
    }
    return 0;
}
