// libFuzzer target: the WebDAV multistatus parser and the JSON it writes.
// The first byte picks the character set the answer is said to be in.

#include "webdav/multistatus.h"
#include "webdav/webdav_entry.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static constexpr std::string_view charsets[] = {"UTF-8", "ISO-8859-1", "UTF-16", "windows-1252"};
    auto charset = charsets[data[0] % std::size(charsets)];
    std::string_view body(reinterpret_cast<char const*>(data + 1), size - 1);
    if (auto entries = corvelin::webdav::parse_multistatus(body, charset))
        (void)corvelin::webdav::to_json_text(*entries);
    (void)corvelin::webdav::parse_http_date(body);
    (void)corvelin::webdav::charset_of(body);
    return 0;
}
