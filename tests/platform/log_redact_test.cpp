// What the log facade takes out of a message before writing it.

#include "platform/log/log.h"

#include <gtest/gtest.h>

namespace corvelin::log {
namespace {

struct RedactCase {
    char const* name;
    char const* message;
    char const* expected;
};

class Redact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redact, TakesSecretsOut)
{
    EXPECT_EQ(redact(GetParam().message), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Redact,
    ::testing::Values(
        RedactCase{"PlainTextStays", "缓存未超限，不需要清理 42", "缓存未超限，不需要清理 42"},
        RedactCase{"UrlWithoutQueryStays", "GET https://api.example.com/v2/user_info done",
                   "GET https://api.example.com/v2/user_info done"},
        RedactCase{"UrlQueryGoes",
                   "fetch https://pan.example.com/rest/2.0/xpan/file?method=list&access_token=abc123 failed",
                   "fetch https://pan.example.com/rest/2.0/xpan/file?[redacted] failed"},
        RedactCase{"FragmentGoes", "open https://h.example/cb#access_token=zz&x=1",
                   "open https://h.example/cb#[redacted]"},
        RedactCase{"UserInfoGoes", "webdav http://alice:hunter2@dav.example:8080/music?depth=1",
                   "webdav http://[redacted]@dav.example:8080/music?[redacted]"},
        RedactCase{"DeepLinkQueryGoes",
                   R"(["/usr/bin/corvelin", "corvelin://authorized_aliyun_drive?code=9f8e"])",
                   R"(["/usr/bin/corvelin", "corvelin://authorized_aliyun_drive?[redacted]"])"},
        RedactCase{"BearerGoes", "Authorization header Bearer eyJhbGciOi.JIUzI1NiJ9.x-y_z",
                   "Authorization header Bearer [redacted]"},
        RedactCase{
            "JsonMembersGo",
            R"(获取用户信息失败：{"token":"t-1","refreshToken": "r\"2","tokenExpire":"2025","username":"bob"})",
            R"(获取用户信息失败：{"token":"[redacted]","refreshToken": "[redacted]","tokenExpire":"[redacted]","username":"bob"})"},
        RedactCase{"DriveAuthGoes", R"({"access_token":"a.b.c","expires_in":7200,"client_secret":"s"})",
                   R"({"access_token":"[redacted]","expires_in":7200,"client_secret":"[redacted]"})"},
        RedactCase{"PairsGo", "login failed: password=hunter2, api_key: K-77; session=abc",
                   "login failed: password=[redacted], api_key: [redacted]; session=[redacted]"},
        RedactCase{"QuotedPairGoes", "webdav password: 'with space' kept",
                   "webdav password: [redacted] kept"},
        RedactCase{"UnquotedObjectNameGoes", R"({ accessToken: "zzz", volume: 80 })",
                   R"({ accessToken: [redacted], volume: 80 })"}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvelin::log
