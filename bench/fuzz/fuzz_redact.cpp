// libFuzzer target: redact() on any text, and on what it made of it, then the
// escaping of control characters after it. Each pass is a linear scan, so
// libFuzzer's time limit also catches a pass that turns quadratic on some input.

#include "platform/log/log.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<char const*>(data), size);
    (void)corvelin::log::redact(corvelin::log::redact(text));
    // What a record carries never holds a control character.
    for (char c : corvelin::log::escape_controls(corvelin::log::redact(text))) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            __builtin_trap();
    }
    return 0;
}
