/*
 * Tests the compressed asset table and its helpers. Fixture compresses a few texts with Brotli
 * into a table shaped like the front end's output. The parameterized test checks how a requested
 * path is resolved to a key. Other tests check that decompression enforces the recorded plain
 * length, and that the built table decompresses fully with every script reachable. They also check
 * the icon sizes and the content type chosen by extension.
 */
#include "app/assets.h"
#include "app/generated.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvelin::app {
namespace {

// The output buffer gets Brotli's worst-case size plus slack. size goes in as the buffer's
// capacity and comes back as the bytes written, and the string is then cut to that length. Quality
// 5 is enough for test data.
std::string compressed(std::string const& plain)
{
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<std::uint8_t const*>(plain.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

// A small table shaped like the front end's output.
struct Fixture {
    std::vector<std::string> keys{"/index.html", "/splashscreen.html", "/docs/index.html",
                                  "/assets/main-1a.js"};
    std::vector<std::string> stored;
    std::vector<AssetEntry> entries;
    Fixture()
    {
        // Every key's plain text is "content of " plus the key, so each entry's plain_size is that
        // string's length.
        for (auto const& key : keys)
            stored.push_back(compressed("content of " + key));
        for (std::size_t i = 0; i < keys.size(); ++i)
            entries.push_back({keys[i], stored[i], ("content of " + keys[i]).size()});
    }
};

struct LookupCase {
    char const* request;
    char const* key;
};

// Lets gtest name a failing case by its request and expected key rather than by raw bytes.
void PrintTo(LookupCase const& c, std::ostream* out)
{
    *out << '"' << c.request << "\" -> " << c.key;
}

class AssetLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, FollowsTheLookupOrder)
{
    Fixture fixture;
    AssetTable table({fixture.entries});
    auto const* entry = table.resolve(GetParam().request);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->key, GetParam().key);
}

// Resolution order shown by the cases: an exact key first, then a missing leading "/" added, then
// ".html" appended, then "/index.html" under a folder. Any other path, including "/" and the empty
// string, falls back to "/index.html".
INSTANTIATE_TEST_SUITE_P(Paths, AssetLookup,
                         ::testing::Values(LookupCase{"/assets/main-1a.js", "/assets/main-1a.js"},
                                           LookupCase{"index.html", "/index.html"},
                                           LookupCase{"splashscreen", "/splashscreen.html"},
                                           LookupCase{"/splashscreen", "/splashscreen.html"},
                                           LookupCase{"/docs", "/docs/index.html"},
                                           LookupCase{"/docs/", "/docs/index.html"},
                                           LookupCase{"/settings", "/index.html"},
                                           LookupCase{"/album/detail", "/index.html"},
                                           LookupCase{"/", "/index.html"}, LookupCase{"", "/index.html"}));

TEST(AssetTable, DecompressionChecksTheRecordedLength)
{
    Fixture fixture;
    // The first entry is "/index.html", whose plain text is "content of /index.html".
    auto entry = fixture.entries[0];
    EXPECT_EQ(decompress(entry).value(), "content of /index.html");
    auto longer = entry;
    // A recorded length one smaller or one larger than the real output must both fail. A stream
    // cut in half must fail as well.
    longer.plain_size -= 1;
    EXPECT_FALSE(decompress(longer).ok());
    auto shorter = entry;
    shorter.plain_size += 1;
    EXPECT_FALSE(decompress(shorter).ok());
    auto corrupt = entry;
    corrupt.stored = corrupt.stored.substr(0, corrupt.stored.size() / 2);
    EXPECT_FALSE(decompress(corrupt).ok());
}

TEST(AssetTable, EveryBuiltEntryDecompressesToItsPlainLength)
{
    // Runs against the table generated at build time, not the fixture, so it checks the real front
    // end's assets.
    AssetTable table(generated::asset_table());
    ASSERT_NE(table.find("/index.html"), nullptr);
    ASSERT_NE(table.find("/splashscreen.html"), nullptr);
    bool has_script = false;
    for (auto const& entry : table.entries()) {
        SCOPED_TRACE(std::string(entry.key));
        EXPECT_TRUE(entry.key.starts_with("/"));
        auto plain = decompress(entry);
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        EXPECT_EQ(plain.value().size(), entry.plain_size);
        has_script = has_script || entry.key.ends_with(".js");
    }
    EXPECT_TRUE(has_script);
    // The page names the entry script the build produced; every other script is a chunk that
    // some script of the table fetches by its file name.
    auto page = decompress(*table.find("/index.html")).value();
    std::string scripts;
    int named_by_page = 0;
    for (auto const& entry : table.entries())
        if (entry.key.ends_with(".js")) {
            scripts += decompress(entry).value();
            named_by_page += page.find(std::string(entry.key)) != std::string::npos ? 1 : 0;
        }
    EXPECT_EQ(named_by_page, 1);
    for (auto const& entry : table.entries()) {
        if (!entry.key.ends_with(".js") || page.find(std::string(entry.key)) != std::string::npos)
            continue;
        // Every other script must be fetched by file name, the part after the last "/", from some
        // script's text. All scripts are joined into one string so that any of them may name it.
        auto file_name = std::string(entry.key.substr(entry.key.rfind('/') + 1));
        EXPECT_NE(scripts.find(file_name), std::string::npos) << entry.key;
    }
}

TEST(AssetTable, RunTimeIconsAre16By16Rgba)
{
    // 16 × 16 pixels × 4 bytes of RGBA gives the expected 1024 bytes.
    for (auto icon : {generated::window_icon(), generated::tray_icon()}) {
        EXPECT_EQ(icon.width, 16);
        EXPECT_EQ(icon.height, 16);
        EXPECT_EQ(icon.rgba.size(), 1024u);
    }
}

TEST(ContentType, ByExtension)
{
    // The extension match ignores case, as ".CSS" shows. A dot in a folder name, as in
    // "/dir.d/file", is not taken as an extension.
    std::pair<char const*, char const*> const cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/main-1a.js", "text/javascript; charset=utf-8"},
        {"/assets/css/main.x.CSS", "text/css; charset=utf-8"},
        {"/a.woff", "font/woff"},
        {"/a.eot", "application/vnd.ms-fontobject"},
        {"/images/a.svg", "image/svg+xml"},
        {"/images/a.png", "image/png"},
        {"/noextension", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (auto const& [path, type] : cases)
        EXPECT_EQ(content_type_for(path), type) << path;
}

} // namespace
} // namespace corvelin::app
