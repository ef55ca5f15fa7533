#include "app/asset_protocol.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvelin::app {
namespace {

namespace fs = std::filesystem;

// local data: caches/cover.jpg, caches/folder/, caches/out -> ../secret.txt, secret.txt.
struct AssetFolder {
    corvelin::testing::TemporaryDirectory temporary;
    fs::path local_data = temporary.path() / "local";
    AssetFolder()
    {
        fs::create_directories(local_data / "caches" / "folder");
        std::ofstream(local_data / "caches" / "cover.jpg") << "jpeg";
        std::ofstream(local_data / "secret.txt") << "secret";
        // The link target is an absolute path outside caches, so the "LinkOut" case only passes if
        // the protocol resolves links before checking scope.
        fs::create_symlink(local_data / "secret.txt", local_data / "caches" / "out");
    }
    AssetProtocol protocol(AssetAccess access = AssetAccess::On) const
    {
        return AssetProtocol(access, {"$APPLOCALDATA/caches/**", "$HOME/**"}, local_data);
    }
};

struct ServeCase {
    char const* name;
    char const* path; // below the local data folder, or as given when it does not start with '/'
    int status;
};

class AssetProtocolServes : public ::testing::TestWithParam<ServeCase> {};

TEST_P(AssetProtocolServes, OnlyRegularFilesInsideItsScope)
{
    AssetFolder folder;
    auto const& c = GetParam();
    // A leading "/" marks a path to append to the local data folder. Anything else is passed
    // unchanged, so "caches/cover.jpg" reaches serve as a relative path.
    std::string path = c.path[0] == '/' ? (folder.local_data.string() + c.path) : c.path;
    auto response = folder.protocol().serve(path);
    EXPECT_EQ(response.status, c.status) << path;
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(response.headers[0].second, "app://localhost");
    if (c.status == 200) {
        ASSERT_TRUE(response.file);
        // The expected file is the canonical path, so "DotDotBackIn" must resolve to the same file
        // as "InsideTheRoot".
        EXPECT_EQ(*response.file, fs::canonical(folder.local_data / "caches" / "cover.jpg"));
        EXPECT_EQ(response.content_type, "image/jpeg");
    } else {
        EXPECT_FALSE(response.file);
    }
}

// Files outside the scope, whether reached by "..", by a link or directly, answer 403. Paths
// inside the scope that are a folder or do not exist answer 404.
INSTANTIATE_TEST_SUITE_P(Paths, AssetProtocolServes,
                         ::testing::Values(ServeCase{"InsideTheRoot", "/caches/cover.jpg", 200},
                                           ServeCase{"DotDotBackIn", "/caches/folder/../cover.jpg", 200},
                                           ServeCase{"DotDotOut", "/caches/../secret.txt", 403},
                                           ServeCase{"LinkOut", "/caches/out", 403},
                                           ServeCase{"OutsideTheRoot", "/secret.txt", 403},
                                           ServeCase{"NotAFile", "/caches/folder", 404},
                                           ServeCase{"Missing", "/caches/none.jpg", 404},
                                           ServeCase{"Relative", "caches/cover.jpg", 403}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(AssetProtocol, OffRefusesEvenTheScopesFilesAndMakesTheScopesFolders)
{
    AssetFolder folder;
    // caches is removed before the protocol is built, so the is_directory check shows that
    // construction itself recreates the scope's folder even with access off.
    fs::remove_all(folder.local_data / "caches");
    auto off = folder.protocol(AssetAccess::Off);
    EXPECT_TRUE(fs::is_directory(folder.local_data / "caches"));
    std::ofstream(folder.local_data / "caches" / "cover.jpg") << "jpeg";
    EXPECT_EQ(off.serve((folder.local_data / "caches" / "cover.jpg").string()).status, 403);
    EXPECT_EQ(folder.protocol().serve((folder.local_data / "caches" / "cover.jpg").string()).status, 200);
}

} // namespace
} // namespace corvelin::app
