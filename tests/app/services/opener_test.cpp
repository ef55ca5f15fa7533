// Which links the opener hands to the desktop.

#include "app/services/opener.h"

#include <gtest/gtest.h>

namespace corvelin::app {
namespace {

// Accepted: http and https links with a host, mailto and tel, with the scheme matched whatever its
// case.
TEST(OpenerRefusal, OnlyWebMailAndPhoneLinks)
{
    for (auto const* url :
         {"https://openapi.example.com/oauth/authorize?client_id=1&state=x", "http://localhost:8080/",
          "HTTPS://Example.com", "mailto:someone@example.com", "tel:+861234567"})
        EXPECT_TRUE(check_opener_url(url).ok()) << url;
    // Refused: every other scheme including the program's own, https without a host, bare paths,
    // empty or free text, and links holding a space or a newline.
    for (auto const* url :
         {"file:///etc/passwd", "javascript:alert(1)", "corvelin://authorized_sonrel?code=1",
          "smb://host/share", "ftp://example.com/x", "https:///no-host", "https:", "/usr/bin/xterm", "",
          "not a url", "https://example.com/a b", "https://example.com/\n--new-window",
          "x-scheme-handler:https://a"})
        EXPECT_FALSE(check_opener_url(url).ok()) << url;
}

} // namespace
} // namespace corvelin::app
