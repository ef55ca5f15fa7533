// Language tags of locale names, as the OS plugin reports the user's locale.

#include "app/services/system.h"

#include <gtest/gtest.h>

namespace corvelin::app {
namespace {

TEST(LanguageTag, FromLocaleNames)
{
    std::pair<char const*, char const*> const cases[] = {
        {"zh_CN.UTF-8", "zh-CN"},
        {"en_US", "en-US"},
        {"de_DE@euro", "de-DE"},
        {"fr", "fr"},
        {"C.UTF-8", ""},
        {"POSIX", ""},
        {"C", ""},
        {"", ""},
    };
    for (auto [name, tag] : cases)
        EXPECT_EQ(language_tag(name), tag) << name;
}

} // namespace
} // namespace corvelin::app
