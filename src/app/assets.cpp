/*
 * Pages are found in the embedded table by path with fallbacks, decompressed from brotli with a
 * length check, and typed by extension; serve_page calls resolve, decompress and content_type_for
 * in that order.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace corvelin::app {

AssetEntry const* AssetTable::find(std::string_view key) const
{
    // A linear scan; when keys repeat, the first entry wins.
    auto it =
        std::find_if(m_entries.begin(), m_entries.end(), [&](AssetEntry const& e) { return e.key == key; });
    return it == m_entries.end() ? nullptr : &*it;
}

AssetEntry const* AssetTable::resolve(std::string_view request_path) const
{
    // For "settings" the tries are "/settings", "/settings.html", "/settings/index.html", then
    // "/index.html".
    std::string path(request_path);
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    if (auto const* entry = find(path))
        return entry;
    if (auto const* entry = find(path + ".html"))
        return entry;
    std::string with_index = path;
    // path is never empty here, so back() is defined.
    if (with_index.back() != '/')
        with_index += '/';
    if (auto const* entry = find(with_index + "index.html"))
        return entry;
    return find("/index.html");
}

Result<std::string> decompress(AssetEntry const& entry)
{
    // One byte more than recorded, so a longer stream shows up as a mismatch.
    std::string plain(entry.plain_size + 1, '\0');
    // Capacity on the way in, bytes written on the way out. Any result other than success, a
    // buffer too small included, is reported as corrupt; a stream exactly one byte longer than
    // recorded fails the length check.
    std::size_t decoded_size = plain.size();
    auto result = BrotliDecoderDecompress(entry.stored.size(),
                                          reinterpret_cast<std::uint8_t const*>(entry.stored.data()),
                                          &decoded_size, reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return Error{"the stored bytes of " + std::string(entry.key) + " are corrupt"};
    if (decoded_size != entry.plain_size)
        return Error{std::string(entry.key) + " is not of its recorded length"};
    plain.resize(decoded_size);
    return plain;
}

std::string_view content_type_for(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".lrc", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".wasm", "application/wasm"},
        {".mp3", "audio/mpeg"},
    }};
    // Only the last component is searched for a dot, so "/v1.2/readme" has no extension, and
    // "/a/x.tar.gz" is looked up by ".gz", which is not listed.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    // Lowercased before matching, so "COVER.JPG" is image/jpeg.
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto const& [suffix, type] : types)
        if (suffix == extension)
            return type;
    return "application/octet-stream";
}

} // namespace corvelin::app
