// The WebDAV probe and listing against a real server: lighttpd with
// mod_webdav over a folder whose names hold spaces, non-ASCII and reserved
// characters. The listing is checked against what the folder holds and
// against a raw PROPFIND of the same folder, read here with XPath.

#include "webdav/webdav_client.h"

#include "platform/http/http_client.h"
#include "support/lighttpd_server.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

namespace corvelin::webdav {
namespace {

namespace fs = std::filesystem;

// 2021-03-04T05:06:07Z and 2022-01-02T03:04:05Z.
constexpr time_t song_time = 1614834367;
constexpr time_t folder_time = 1641092645;

void set_mtime(fs::path const& path, time_t seconds)
{
    // The first timespec sets the access time and the second the modification time, both to the
    // same whole second; flag 0 follows symlinks.
    timespec const times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void write_file(fs::path const& path, std::size_t size)
{
    // The temporary stream is flushed and closed at the end of this statement, so the write cannot
    // move the modification time after set_mtime has set it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    set_mtime(path, song_time);
}

// One response of a raw PROPFIND answer, read with XPath.
struct RawEntry {
    std::string href;
    bool collection;
    std::string etag;
    std::string length;
};

// Sends a PROPFIND with the given Depth and the fixture's credentials, and returns one entry per
// response, in the server's order.
std::vector<RawEntry> raw_propfind(std::string const& url, std::string const& depth)
{
    http::Request request;
    request.method = "PROPFIND";
    request.url = url;
    request.headers = {{"Depth", depth}};
    request.basic_auth = http::BasicCredentials{"alice", "s3cret"};
    auto client = http::HttpClient::create().value();
    auto const response = client.send(request).value();
    EXPECT_EQ(response.status, 207);

    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> document(
        xmlReadMemory(response.body.data(), static_cast<int>(response.body.size()), nullptr, nullptr, 0),
        xmlFreeDoc);
    std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContext*)> context(xmlXPathNewContext(document.get()),
                                                                         xmlXPathFreeContext);
    // XPath matches namespaced elements only through a prefix, so d is bound to the DAV: namespace
    // used in every expression below.
    xmlXPathRegisterNs(context.get(), BAD_CAST "d", BAD_CAST "DAV:");
    auto evaluate = [&](std::string const& expression) {
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObject*)> result(
            xmlXPathEvalExpression(BAD_CAST expression.c_str(), context.get()), xmlXPathFreeObject);
        return result;
    };
    auto text = [&](std::string const& expression) {
        // Wrapping in string() always yields a string object, and an empty node set becomes an
        // empty string.
        auto const result = evaluate("string(" + expression + ")");
        return std::string(reinterpret_cast<char const*>(result->stringval));
    };
    std::vector<RawEntry> entries;
    auto const count = evaluate("count(/d:multistatus/d:response)")->floatval;
    // XPath positions start at 1, so the loop runs from 1 up to and including the count.
    for (int index = 1; index <= static_cast<int>(count); ++index) {
        auto const base = "/d:multistatus/d:response[" + std::to_string(index) + "]";
        // Only a propstat with a 2xx status is read, so properties the server lists under a
        // failing status are ignored.
        auto const prop = base + "/d:propstat[starts-with(d:status,'HTTP/1.1 2')]/d:prop";
        entries.push_back({text(base + "/d:href"),
                           evaluate("count(" + prop + "/d:resourcetype/d:collection)")->floatval > 0,
                           text(prop + "/d:getetag"), text(prop + "/d:getcontentlength")});
    }
    return entries;
}

// gtest is ::testing here: corvelin::testing holds the shared test helpers.
class LighttpdWebDAV : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto const album = m_root.path() / "音乐 集";
        fs::create_directories(album / "My Songs");
        write_file(album / "歌 曲.mp3", 6);
        write_file(album / "a&b #1.flac", 1000);
        // Folder times are set after the files and subfolder are created, because adding an entry
        // to a folder updates that folder's modification time.
        set_mtime(album / "My Songs", folder_time);
        set_mtime(album, folder_time);
        // The server serves m_root and requires basic auth as alice with password s3cret.
        m_server = test::LighttpdServer::start(m_root.path(), "alice", "s3cret");
        ASSERT_TRUE(m_server) << "lighttpd with mod_webdav did not start";
    }

    WebDAVAuth auth(std::string const& password = "s3cret") const
    {
        return {m_server->base_url(), "alice", password};
    }

    // m_root is declared before m_server, so the server is destroyed before its folder is.
    testing::TemporaryDirectory m_root;
    std::unique_ptr<test::LighttpdServer> m_server;
};

// The percent-encoded href of the album folder created in SetUp; the trailing slash marks a
// collection.
std::string const album_href = "/%E9%9F%B3%E4%B9%90%20%E9%9B%86/";

TEST_F(LighttpdWebDAV, ListingMatchesTheFolderAndARawPropfind)
{
    auto const entries = list(ListFileByWebDAV{"/音乐 集/", auth()}).entries;
    auto const raw = raw_propfind(m_server->base_url() + album_href, "1");
    // Depth 1 answers with the folder itself plus its three children: My Songs and the two files,
    // giving 4.
    ASSERT_EQ(entries.size(), 4u);
    // Entries are compared with the raw answer by position, so the listing must keep the server's
    // order.
    ASSERT_EQ(entries.size(), raw.size());

    // What the folder holds, independent of any answer.
    std::map<std::string, std::pair<std::int64_t, std::string>> const files{
        {album_href + "%E6%AD%8C%20%E6%9B%B2.mp3", {6, "audio/mpeg"}},
        {album_href + "a%26b%20%231.flac", {1000, "audio/flac"}},
    };
    // The album itself is expected among the folders because a Depth 1 answer includes the
    // requested collection.
    std::set<std::string> const folders{album_href, album_href + "My%20Songs/"};

    for (std::size_t index = 0; index < entries.size(); ++index) {
        SCOPED_TRACE(raw[index].href);
        auto const json = to_json_value(entries[index]);
        if (auto const* file = std::get_if<WebDAVFile>(&entries[index])) {
            EXPECT_FALSE(raw[index].collection);
            EXPECT_EQ(file->href, raw[index].href);
            EXPECT_EQ(file->tag, raw[index].etag);
            // The number is turned into text to match getcontentlength exactly, e.g. 1000 against
            // "1000".
            EXPECT_EQ(std::to_string(file->content_length), raw[index].length);
            ASSERT_TRUE(files.count(file->href));
            EXPECT_EQ(file->content_length, files.at(file->href).first);
            EXPECT_EQ(file->content_type, files.at(file->href).second);
            EXPECT_EQ(json["File"]["last_modified"], "2021-03-04T05:06:07Z");
        } else {
            auto const& folder = std::get<WebDAVFolder>(entries[index]);
            EXPECT_TRUE(raw[index].collection);
            EXPECT_EQ(folder.href, raw[index].href);
            EXPECT_EQ(folder.tag, raw[index].etag);
            EXPECT_TRUE(folders.count(folder.href));
            EXPECT_EQ(json["Folder"]["last_modified"], "2022-01-02T03:04:05Z");
            EXPECT_TRUE(json["Folder"]["quota_used_bytes"].is_null());
        }
    }
    // The listed folder itself comes first.
    EXPECT_EQ(std::get<WebDAVFolder>(entries[0]).href, album_href);
}

TEST_F(LighttpdWebDAV, PingNeedsTheRightCredentials)
{
    EXPECT_TRUE(ping(auth()));
    // A wrong password and missing credentials must both fail the probe.
    EXPECT_FALSE(ping(auth("wrong")));
    EXPECT_FALSE(ping(WebDAVAuth{m_server->base_url(), std::nullopt, std::nullopt}));
    // Listing with bad credentials gives an empty result rather than an error.
    EXPECT_TRUE(list(ListFileByWebDAV{"/", auth("wrong")}).entries.empty());
}

TEST_F(LighttpdWebDAV, EncodedAndPlainPathsListTheSameAndMissingFoldersNothing)
{
    // A path without slashes or encoding must resolve to the same folder as its encoded href.
    auto const plain = list(ListFileByWebDAV{"音乐 集", auth()}).entries;
    auto const encoded = list(ListFileByWebDAV{album_href, auth()}).entries;
    EXPECT_EQ(plain.size(), 4u);
    EXPECT_EQ(plain, encoded);
    // A folder that does not exist lists nothing.
    EXPECT_TRUE(list(ListFileByWebDAV{"/没有/", auth()}).entries.empty());
}

} // namespace
} // namespace corvelin::webdav
