/*
 * Checks SharedLibrary against the system loader. Opening a library that does not exist must fail
 * with an error that names it. For a loaded library, resolve fills in working function pointers,
 * leaves missing ones null, and makes complete report only the first missing name.
 */
#include "platform/runtime/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace corvelin::runtime {
namespace {

TEST(SharedLibrary, AMissingLibraryIsRefusedWithTheLoadersReason)
{
    auto absent = SharedLibrary::open("libcorvelin-absent.so.0");
    ASSERT_FALSE(absent.ok());
    auto const& failure = absent.error().message;
    EXPECT_NE(failure.find("libcorvelin-absent.so.0"), std::string::npos) << failure;
}

TEST(SharedLibrary, FoundFunctionsWorkAndTheFirstMissingOneIsNamed)
{
    auto opened = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto* c = &opened.value();

    decltype(&::strlen) length = nullptr;
    c->resolve(length, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("abc"), 3u);
    EXPECT_TRUE(c->complete().ok());

    void (*first)() = nullptr;
    void (*second)() = nullptr;
    // Both lookups fail, yet complete names only corvelin_absent_first, the earlier of the two in
    // resolve order; the success after strlen shows that only failed lookups count.
    c->resolve(first, "corvelin_absent_first");
    c->resolve(second, "corvelin_absent_second");
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    auto complete = c->complete();
    ASSERT_FALSE(complete.ok());
    EXPECT_EQ(complete.error().message, "missing corvelin_absent_first");
}

} // namespace
} // namespace corvelin::runtime
