// Base64 as bytes cross a JSON text: the vectors of RFC 4648, and texts that are refused.

#include "util/base64.h"

#include <gtest/gtest.h>

namespace corvelin::util {
namespace {

// Plain C strings cannot hold a NUL byte, which is why every byte value is checked in a separate
// test.
struct Vector {
    char const* bytes;
    char const* text;
};

class Base64Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Base64Vectors, EncodesAndDecodesTheStandardForm)
{
    EXPECT_EQ(to_base64(GetParam().bytes), GetParam().text);
    std::string framed = "\"";
    // append_base64 extends existing text, so the leading quote must survive, as when Base64 is
    // written straight into a JSON string.
    append_base64(framed, GetParam().bytes);
    EXPECT_EQ(framed, "\"" + std::string(GetParam().text));
    auto decoded = from_base64(GetParam().text);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded.value(), GetParam().bytes);
    // decoded_size must predict the exact decoded length from the text alone, padding included.
    EXPECT_EQ(decoded_size(GetParam().text), decoded.value().size());
}

// The last vector adds high bytes whose encoding uses '/', a character none of the RFC vectors
// produce.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         ::testing::Values(Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="},
                                           Vector{"foo", "Zm9v"}, Vector{"foob", "Zm9vYg=="},
                                           Vector{"fooba", "Zm9vYmE="}, Vector{"foobar", "Zm9vYmFy"},
                                           Vector{"\xff\xfe", "//4="}));

TEST(Base64, EveryByteValueComesBack)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    // Covers all 256 values, NUL and high bytes included, through a std::string.
    EXPECT_EQ(from_base64(to_base64(bytes)).value(), bytes);
}

struct Refused {
    char const* text;
    Whitespace whitespace;
};

class Base64Refused : public ::testing::TestWithParam<Refused> {};

TEST_P(Base64Refused, IsNoBase64)
{
    auto decoded = from_base64(GetParam().text, GetParam().whitespace);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, "not Base64 text");
}

// A newline is refused when whitespace is not skipped, and a tab is refused even when it is:
// skipping covers only the characters of the next test.
INSTANTIATE_TEST_SUITE_P(Texts, Base64Refused,
                         ::testing::Values(Refused{"Zm9", Whitespace::Refused}, // padding missing
                                           Refused{"Zm9v!", Whitespace::Refused},
                                           Refused{"Zm9vYg==Zg==", Whitespace::Refused}, // text after the end
                                           Refused{"-_8=", Whitespace::Refused},         // the URL alphabet
                                           Refused{"Zm9v\nYmFy", Whitespace::Refused},
                                           Refused{"Zm9v\tYmFy", Whitespace::Skipped}));

TEST(Base64, SkipsLineBreaksAndSpacesWhenAsked)
{
    // Carriage returns, newlines and spaces, even a trailing newline, are dropped before decoding.
    EXPECT_EQ(from_base64("Zm9v\r\nYm Fy\n", Whitespace::Skipped).value(), "foobar");
}

} // namespace
} // namespace corvelin::util
