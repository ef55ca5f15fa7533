// The file-system scope: canonical paths, links that lead out, picked folders.

#include "test_support.h"
#include "util/fs_scope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace corvelin::util {
namespace {

namespace fs = std::filesystem;
using corvelin::testing::TemporaryDirectory;

// root/
//   data/          the program's folder (read and write)
//     sub/file.txt
//     to_sub  -> data/sub        (stays inside)
//     to_out  -> outside         (leads out)
//     to_picked -> picked        (leads into the read-only part)
//   picked/        picked by the user (read only)
//     song.mp3
//     to_out  -> outside
//   outside/secret.txt
//   picked_sibling/              (shares a name prefix with picked)
struct ScopeFixture {
    TemporaryDirectory root;
    std::shared_ptr<FsScope> scope;

    ScopeFixture()
    {
        auto base = root.path();
        for (auto const* folder : {"data/sub", "picked", "outside", "picked_sibling"})
            fs::create_directories(base / folder);
        std::ofstream(base / "data/sub/file.txt") << "x";
        std::ofstream(base / "picked/song.mp3") << "x";
        std::ofstream(base / "outside/secret.txt") << "x";
        fs::create_directory_symlink(base / "data/sub", base / "data/to_sub");
        fs::create_directory_symlink(base / "outside", base / "data/to_out");
        fs::create_directory_symlink(base / "picked", base / "data/to_picked");
        fs::create_directory_symlink(base / "outside", base / "picked/to_out");
        scope = FsScope::create({base / "data"}, base / "data" / "picked-folders.json");
        if (auto remembered = scope->remember_picked_folder(base / "picked"); !remembered)
            throw std::runtime_error(remembered.error().message);
    }
    std::string at(std::string const& relative) const { return (root.path() / relative).string(); }
};

struct ScopeCase {
    char const* path; // below the fixture's root; "/" starts an absolute path as is
    Access access;
    FinalLink link;
    char const* expected; // the canonical path below root, or the start of the refusal
};

void PrintTo(ScopeCase const& c, std::ostream* out)
{
    *out << c.path << (c.access == Access::Read ? " read" : " write");
}

class FsScopeCheck : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(FsScopeCheck, AllowsOnlyWhatTheCanonicalPathReaches)
{
    ScopeFixture fixture;
    auto const& c = GetParam();
    std::string path = c.path[0] == '/' ? std::string(c.path) : fixture.at(c.path);
    auto checked = fixture.scope->check(path, c.access, c.link);
    std::string expected = c.expected;
    if (expected.starts_with("fs:")) {
        ASSERT_FALSE(checked.ok()) << checked.value();
        EXPECT_TRUE(checked.error().message.starts_with(expected)) << checked.error().message;
    } else {
        ASSERT_TRUE(checked.ok()) << checked.error().message;
        EXPECT_EQ(checked.value(), fs::canonical(fixture.root.path()) / expected);
    }
}

constexpr auto R = Access::Read;
constexpr auto W = Access::Write;
constexpr auto F = FinalLink::Follow;
constexpr auto K = FinalLink::Keep;
constexpr char const* refused = "fs: access to";
constexpr char const* read_only = "fs: \"";

INSTANTIATE_TEST_SUITE_P(
    Cases, FsScopeCheck,
    ::testing::Values(
        // The program's folder, for reading and writing, existing or not.
        ScopeCase{"data/sub/file.txt", W, F, "data/sub/file.txt"},
        ScopeCase{"data/new/deeper/file.txt", W, F, "data/new/deeper/file.txt"},
        ScopeCase{"data", W, F, "data"}, ScopeCase{"data/./sub//file.txt", R, F, "data/sub/file.txt"},
        // Traversal out of it, also through parts that do not exist.
        ScopeCase{"data/../outside/secret.txt", R, F, refused},
        ScopeCase{"data/sub/../../outside/secret.txt", R, F, refused},
        ScopeCase{"data/missing/../../outside/secret.txt", W, F, refused},
        ScopeCase{"data/..", R, K, refused},
        // Links: inside stays allowed, out is refused, into the picked folder is read only.
        ScopeCase{"data/to_sub/file.txt", W, F, "data/sub/file.txt"},
        ScopeCase{"data/to_out/secret.txt", R, F, refused}, ScopeCase{"data/to_out/new.txt", W, F, refused},
        ScopeCase{"data/to_out", R, F, refused},
        ScopeCase{"data/to_picked/song.mp3", R, F, "picked/song.mp3"},
        ScopeCase{"data/to_picked/song.mp3", W, F, read_only},
        // The link itself (removing it) is inside even when it leads out.
        ScopeCase{"data/to_out", W, K, "data/to_out"}, ScopeCase{"data/to_out/secret.txt", W, K, refused},
        // Picked folders: reading only, and no way out of them.
        ScopeCase{"picked/song.mp3", R, F, "picked/song.mp3"}, ScopeCase{"picked", R, F, "picked"},
        ScopeCase{"picked/song.mp3", W, F, read_only}, ScopeCase{"picked/to_out/secret.txt", R, F, refused},
        ScopeCase{"picked/../outside/secret.txt", R, F, refused}, ScopeCase{"picked_sibling", R, F, refused},
        // Anything else.
        ScopeCase{"outside/secret.txt", R, F, refused}, ScopeCase{"/etc/passwd", R, F, refused},
        ScopeCase{"/", R, F, refused},
        // The list of picked folders may be read but not changed, also not through a link.
        ScopeCase{"data/picked-folders.json", R, F, "data/picked-folders.json"},
        ScopeCase{"data/picked-folders.json", W, F, "fs: \""},
        ScopeCase{"data/picked-folders.json", W, K, "fs: \""},
        ScopeCase{"data/to_sub/../picked-folders.json", W, F, "fs: \""}));

TEST(FsScope, RelativeAndEmptyPathsAreRefused)
{
    ScopeFixture fixture;
    using namespace std::string_literals;
    auto with_nul = fixture.at("data/sub/file.txt") + "\0/../../../etc/passwd"s;
    for (auto const& path : {""s, "data/sub/file.txt"s, "./data"s, "~/x"s, with_nul}) {
        auto checked = fixture.scope->check(path, Access::Read);
        ASSERT_FALSE(checked.ok()) << path;
        EXPECT_TRUE(checked.error().message.starts_with("fs: path must be absolute")) << path;
    }
}

TEST(FsScope, PickedFoldersAreRememberedAcrossStartsAsCanonicalPaths)
{
    ScopeFixture fixture;
    auto base = fixture.root.path();
    // Picked through a link: the folder it leads to is what is remembered.
    ASSERT_TRUE(fixture.scope->remember_picked_folder(base / "data/to_out").ok());
    ASSERT_TRUE(fixture.scope->remember_picked_folder(base / "picked").ok()); // once only
    EXPECT_FALSE(fixture.scope->remember_picked_folder(base / "missing").ok());
    EXPECT_FALSE(fixture.scope->remember_picked_folder(base / "outside/secret.txt").ok());

    auto again = FsScope::create({base / "data"}, base / "data" / "picked-folders.json");
    auto canonical = fs::canonical(base);
    EXPECT_EQ(again->picked_folders(), (std::vector<fs::path>{canonical / "picked", canonical / "outside"}));
    EXPECT_TRUE(again->check(fixture.at("outside/secret.txt"), Access::Read).ok());
    EXPECT_FALSE(again->check(fixture.at("outside/secret.txt"), Access::Write).ok());
    EXPECT_TRUE(again->is_root(canonical / "data"));
    EXPECT_TRUE(again->is_root(canonical / "picked"));
    EXPECT_FALSE(again->is_root(canonical / "data/sub"));
}

struct DamagedList {
    char const* name;
    void (*make)(fs::path const& list);
};

void PrintTo(DamagedList const& c, std::ostream* out)
{
    *out << c.name;
}

class FsScopeDamagedList : public ::testing::TestWithParam<DamagedList> {};

// The list is moved aside and allows nothing extra; the next pick is remembered again.
TEST_P(FsScopeDamagedList, IsMovedAsideAndAllowsNothingExtra)
{
    TemporaryDirectory root;
    auto data = root.path() / "data";
    fs::create_directories(data);
    fs::create_directories(root.path() / "music");
    auto list = data / "picked-folders.json";
    GetParam().make(list);

    auto scope = FsScope::create({data}, list);
    EXPECT_TRUE(scope->picked_folders().empty());
    EXPECT_FALSE(scope->check((root.path() / "music").string(), Access::Read).ok());
    int asides = 0;
    for (auto const& entry : fs::directory_iterator(data))
        asides += entry.path().filename().string().starts_with("picked-folders.json.corrupt-");
    EXPECT_EQ(asides, 1);

    ASSERT_TRUE(scope->remember_picked_folder(root.path() / "music").ok());
    auto again = FsScope::create({data}, list);
    EXPECT_EQ(again->picked_folders(), std::vector<fs::path>{fs::canonical(root.path() / "music")});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FsScopeDamagedList,
    ::testing::Values(DamagedList{"NotJson", [](fs::path const& p) { std::ofstream(p) << "{not json"; }},
                      DamagedList{"TooDeep",
                                  [](fs::path const& p) {
                                      std::ofstream(p)
                                          << std::string(100'000, '[') << std::string(100'000, ']');
                                  }},
                      DamagedList{"Directory", [](fs::path const& p) { fs::create_directory(p); }},
                      DamagedList{"Fifo",
                                  [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvelin::util
