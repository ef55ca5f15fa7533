#include "platform/runtime/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace corvelin::runtime {
namespace {

TEST(SharedLibrary, AMissingLibraryIsRefusedWithTheLoadersReason)
{
    std::string failure;
    EXPECT_FALSE(SharedLibrary::open("libcorvelin-absent.so.0", failure));
    EXPECT_NE(failure.find("libcorvelin-absent.so.0"), std::string::npos) << failure;
}

TEST(SharedLibrary, FoundFunctionsWorkAndTheFirstMissingOneIsNamed)
{
    std::string failure;
    auto c = SharedLibrary::open("libc.so.6", failure);
    ASSERT_TRUE(c) << failure;

    decltype(&::strlen) length = nullptr;
    c->resolve(length, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("abc"), 3u);
    EXPECT_TRUE(c->complete(failure));

    void (*first)() = nullptr;
    void (*second)() = nullptr;
    c->resolve(first, "corvelin_absent_first");
    c->resolve(second, "corvelin_absent_second");
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_FALSE(c->complete(failure));
    EXPECT_EQ(failure, "missing corvelin_absent_first");
}

} // namespace
} // namespace corvelin::runtime
