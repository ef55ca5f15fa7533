#pragma once

// The embedded front-end files: a table of brotli-compressed entries keyed by
// their absolute path in the front end's build output ("/index.html"), made at
// build time by tools/pack.
//
// Thread safety: the table is immutable static data; every function may be
// called from any thread.

#include "util/result.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvelin::app {

struct AssetEntry {
    std::string_view key;    // "/assets/main-1a2b3c4d.js"
    std::string_view stored; // brotli stream
    std::size_t plain_size;  // length after decompression
};

// What the start-up hands to the context thread: static data only.
struct AssetTableDescriptor {
    std::span<AssetEntry const> entries;
};

class AssetTable {
public:
    explicit AssetTable(AssetTableDescriptor descriptor) : m_entries(descriptor.entries) {}

    std::span<AssetEntry const> entries() const { return m_entries; }

    // Exact lookup by key.
    AssetEntry const* find(std::string_view key) const;

    // The page a request path leads to: the path itself, then with ".html",
    // then with "/index.html", and last "/index.html" (how history-mode routes
    // reach the main page). A path without a leading "/" is looked up with one.
    // Empty only when the table has no "/index.html".
    AssetEntry const* resolve(std::string_view request_path) const;

private:
    std::span<AssetEntry const> m_entries;
};

// The entry's plain bytes; fails when the stream is corrupt or its length is
// not the recorded one.
Result<std::string> decompress(AssetEntry const& entry);

// The MIME type for a file name by its extension ("text/html; charset=utf-8",
// "text/javascript", ...); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

} // namespace corvelin::app
