// The bounded whole-file read and the move that keeps a damaged file aside.

#include "test_support.h"
#include "util/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace corvelin::util {
namespace {

namespace fs = std::filesystem;
using corvelin::testing::TemporaryDirectory;

// Every read case uses this limit: 16 bytes fit, 17 do not.
constexpr std::uintmax_t small_limit = 16;

struct ReadCase {
    char const* name;
    // Makes what is at the path; the limit is small_limit.
    void (*prepare)(fs::path const& path);
    // When empty the read must succeed; when set, the error must carry this failure kind.
    std::optional<ReadFailure> failure; // none: the read answers `bytes`
    char const* bytes;
};

// Lets GoogleTest print a case by its name in failure messages instead of dumping its bytes.
void PrintTo(ReadCase const& c, std::ostream* out)
{
    *out << c.name;
}

class ReadWholeFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadWholeFile, ReadsOnlyABoundedRegularFile)
{
    TemporaryDirectory root;
    auto path = root.path() / "state";
    GetParam().prepare(path);
    auto read = read_whole_file(path, small_limit);
    if (!GetParam().failure) {
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read.value(), GetParam().bytes);
        return;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().failure, *GetParam().failure) << read.error().message;
    // Every failure message has to name the file that was read.
    EXPECT_NE(read.error().message.find(path.string()), std::string::npos) << read.error().message;
}

// The last argument names each instance after its case, e.g. Kinds/ReadWholeFile.Fifo.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadWholeFile,
    ::testing::Values(
        ReadCase{"AtTheLimit", [](fs::path const& p) { std::ofstream(p) << "0123456789abcdef"; },
                 std::nullopt, "0123456789abcdef"},
        ReadCase{"Empty", [](fs::path const& p) { std::ofstream{p}; }, std::nullopt, ""},
        ReadCase{"ThroughALink",
                 [](fs::path const& p) {
                     // The link's target sits next to it in the same temporary folder, so both are
                     // removed with it.
                     std::ofstream(p.string() + "-target") << "{}";
                     fs::create_symlink(p.string() + "-target", p);
                 },
                 std::nullopt, "{}"},
        ReadCase{"OneByteOver", [](fs::path const& p) { std::ofstream(p) << "0123456789abcdefg"; },
                 ReadFailure::TooLarge, ""},
        // The kernel reports no size for it; what reading gives counts.
        ReadCase{"SizelessButLonger", [](fs::path const& p) { fs::create_symlink("/proc/self/maps", p); },
                 ReadFailure::TooLarge, ""},
        ReadCase{"Missing", [](fs::path const&) {}, ReadFailure::Missing, ""},
        ReadCase{"LinkToNothing", [](fs::path const& p) { fs::create_symlink(p.string() + "-gone", p); },
                 ReadFailure::Missing, ""},
        ReadCase{"Directory", [](fs::path const& p) { fs::create_directory(p); }, ReadFailure::NotRegular,
                 ""},
        // Without a writer an ordinary open would wait forever.
        ReadCase{"Fifo", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                 ReadFailure::NotRegular, ""},
        ReadCase{"LinkToADevice", [](fs::path const& p) { fs::create_symlink("/dev/zero", p); },
                 ReadFailure::NotRegular, ""},
        // Opening one fails outright (ENXIO); it is still no regular file.
        ReadCase{"Socket", [](fs::path const& p) { corvelin::testing::make_socket_file(p); },
                 ReadFailure::NotRegular, ""},
        ReadCase{"LinkToASocket",
                 [](fs::path const& p) {
                     // The socket's path derives from the link's, so the link resolves to a socket
                     // and the read must refuse it.
                     corvelin::testing::make_socket_file(p.string() + "-socket");
                     fs::create_symlink(p.string() + "-socket", p);
                 },
                 ReadFailure::NotRegular, ""}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(MoveAside, MovesALinkItselfToAFreshNameEachTime)
{
    TemporaryDirectory root;
    auto file = root.path() / ".config";
    fs::create_symlink("/dev/zero", file);
    // The link is moved itself; its target, /dev/zero, is neither opened nor touched.
    auto first = move_aside(file);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_TRUE(first.value().filename().string().starts_with(".config.corrupt-"));
    EXPECT_TRUE(fs::is_symlink(first.value()));
    EXPECT_EQ(fs::read_symlink(first.value()), "/dev/zero");
    // symlink_status so that even a dangling link at the old name would count as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

    // A second damaged file within the same second keeps the first one's copy.
    fs::create_directory(file);
    // Two moves in quick succession must not land on the same name, or the second would replace
    // the first one's copy.
    auto second = move_aside(file);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_NE(second.value(), first.value());
    EXPECT_TRUE(fs::is_directory(second.value()));
    EXPECT_TRUE(fs::is_symlink(first.value()));
}

} // namespace
} // namespace corvelin::util
