// Signing in and out as a user does: the guest makes a playlist, signs in
// through the web login (its link comes back through a second start), the
// signed-in user's library replicates both ways with the stand-in peer, and
// after signing out replication has stopped and the guest's library is back.

#include "account_standins.h"
#include "session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

namespace corvelin::e2e {
namespace {

// The stand-in back end's user.
constexpr char const* user_id = "1001";
constexpr char const* user_name = "Lin";

using testing::read_file;

// A user playlist as another machine of the user writes it.
json playlist_document(std::string const& favorite_id, std::string const& name)
{
    auto id = "u" + std::string(user_id) + ":" + favorite_id;
    return {{"_id", id},
            {"id", id},
            {"uid", user_id},
            {"favoriteId", favorite_id},
            {"favoriteName", name},
            {"cover", "images/default_cover.png"},
            {"order", 1},
            {"audios", json::array()},
            {"createTime", 1},
            {"updateTime", 1}};
}

class Account : public ::testing::Test {
protected:
    Session session;
    AccountStandIns standins{session.sandbox().root()};
    std::filesystem::path browsed = session.sandbox().root() / "browsed.txt";

    void SetUp() override
    {
        session.set_endpoint("backendBase", standins.backend_base());
        session.set_endpoint("loginPage", standins.login_page());
        session.set_endpoint("syncHost", standins.sync_host());
        test::record_default_browser(session.sandbox().home(), browsed);
    }

    void TearDown() override
    {
        if (HasFailure())
            session.report();
    }

    // The names in the sidebar's playlist list, top to bottom.
    json sidebar_playlists()
    {
        return session.eval("return [...document.querySelectorAll('.layout-aside [data-role=playlist]')]"
                            ".map((item) => item.innerText.trim())");
    }

    bool wait_sidebar(std::string const& predicate)
    {
        return session.wait_page("const names = [...document.querySelectorAll('.layout-aside "
                                 "[data-role=playlist]')].map((item) => item.innerText.trim()); return " +
                                 predicate + ";");
    }

    // "+" beside the sidebar's playlists, the name typed into the prompt, "创建".
    void create_playlist(std::string const& name, std::string const& shot)
    {
        session.eval("document.querySelectorAll('.el-message-box').forEach((box) => box.dataset.seen = '');"
                     "return null");
        session.click(".layout-aside [data-role=add-playlist]");
        std::string const box = ".el-message-box:not([data-seen])";
        ASSERT_TRUE(session.wait_page("const input = document.querySelector('" + box +
                                      " input'); return !!input && input.offsetParent !== null && "
                                      "document.querySelector('" +
                                      box + "').getAnimations({subtree: true}).length === 0"));
        ASSERT_TRUE(session.fill(box + " input", name));
        session.screenshot(shot);
        session.click(box + " .el-message-box__btns .el-button--primary");
        ASSERT_TRUE(wait_sidebar("names.includes(" + json(name).dump() + ")")) << sidebar_playlists();
    }

    std::vector<std::string> peer_playlist_names()
    {
        std::vector<std::string> names;
        for (auto const& document : standins.peer_documents("s1.favorites"))
            if (!document.value("_deleted", false))
                names.push_back(document.value("favoriteName", ""));
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string username()
    {
        return session.eval("return document.querySelector('[data-role=username]').innerText.trim()");
    }
};

TEST_F(Account, SignInReplicatesWithThePeerAndSignOutBringsTheGuestBack)
{
    session.start();
    ASSERT_TRUE(session.wait_window("main", Visibility::Shown));
    ASSERT_TRUE(
        session.wait_page("return !!document.querySelector('.layout-aside [data-role=add-playlist]')"));

    // The guest's own playlist, made through the sidebar.
    ASSERT_NO_FATAL_FAILURE(create_playlist("GuestMix", "guest-new-playlist"));
    session.screenshot("guest-library");

    // "登入" opens the web login in the user's browser.
    session.click(".layout-header [data-role=settings]");
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('[data-role=login]')"));
    EXPECT_EQ(username(), "Guest");
    // No tooltip hangs over the screen.
    EXPECT_EQ(session.eval("return document.querySelector('section.settings').getAttribute('title')"),
              nullptr);
    session.screenshot("settings-guest");
    session.click("[data-role=login]");
    ASSERT_TRUE(test::eventually([&] { return !read_file(browsed).empty(); }));
    auto page = read_file(browsed);
    EXPECT_EQ(page, standins.login_page() + "\n");

    // The web login ends in the program's link; the browser hands it to a second start.
    std::smatch found;
    auto login_page = standins.fetch(standins.login_page());
    ASSERT_TRUE(std::regex_search(login_page, found, std::regex("href=\"(corvelin://[^\"]+)\"")));
    auto second = test::Program::start_plain(session.sandbox(), {found[1].str()}, "second");
    EXPECT_EQ(second->wait(20s), 0);
    ASSERT_TRUE(
        session.wait_page("return document.querySelector('[data-role=username]')?.innerText.trim() === " +
                          json(user_name).dump() + " && !!document.querySelector('[data-role=logout]')"))
        << username();
    // The signed-in user's library is open: the guest's playlist is not in it.
    ASSERT_TRUE(wait_sidebar("!names.includes('GuestMix')")) << sidebar_playlists();
    EXPECT_TRUE(session.wait_output("同步器连接成功"));
    session.screenshot("settings-signed-in");

    // To the peer: a playlist the signed-in user makes.
    ASSERT_NO_FATAL_FAILURE(create_playlist("MorningRun", "user-new-playlist"));
    EXPECT_TRUE(test::eventually([&] {
        return peer_playlist_names() == std::vector<std::string>{"MorningRun"};
    })) << json(peer_playlist_names());
    // From the peer: a playlist made on another machine of the user shows in the sidebar.
    standins.put_peer_document("s1.favorites", playlist_document("laptop", "别处的歌单"));
    EXPECT_TRUE(wait_sidebar("names.includes('别处的歌单') && names.includes('MorningRun')"))
        << sidebar_playlists();
    session.screenshot("user-library-replicated");

    // The sidebar's order, by dragging the last playlist's cover above the first: shown and kept.
    auto const before = sidebar_playlists();
    ASSERT_EQ(before.size(), 2u) << before;
    auto const reordered = json(before[1].get<std::string>() + "|" + before[0].get<std::string>()).dump();
    session.drag(".layout-aside [data-role=playlist]:last-child .cover",
                 ".layout-aside [data-role=playlist]:first-child .cover", 0.25);
    EXPECT_TRUE(wait_sidebar("names.join('|') === " + reordered)) << sidebar_playlists();
    EXPECT_TRUE(
        session.wait_page("return (await new window.corvelinLibrary.FavoriteRepository().queryFavorites())"
                          ".map((f) => f.favoriteName).join('|') === " +
                          reordered));

    // "登出": the guest is back with the guest's library.
    session.click("[data-role=logout]");
    ASSERT_TRUE(session.wait_page("return !!document.querySelector('[data-role=login]')"));
    EXPECT_EQ(username(), "Guest");
    EXPECT_TRUE(wait_sidebar("names.length === 1 && names[0] === 'GuestMix'")) << sidebar_playlists();
    session.screenshot("settings-signed-out");

    // Replication has stopped: once the peer has gone quiet, a change made there is not
    // fetched (only the write itself reaches the peer), and nothing of the guest's goes there.
    int heard = standins.peer_requests();
    ASSERT_TRUE(test::eventually(
        [&] {
            std::this_thread::sleep_for(1500ms);
            int now = standins.peer_requests();
            return std::exchange(heard, now) == now;
        },
        30s));
    standins.put_peer_document("s1.favorites", playlist_document("late", "LateArrival"));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(standins.peer_requests(), heard + 1);
    EXPECT_EQ(peer_playlist_names(), (std::vector<std::string>{"LateArrival", "MorningRun", "别处的歌单"}));
    EXPECT_EQ(sidebar_playlists(), json({"GuestMix"}));
    session.click(".layout-aside .menu-item:first-child");
    ASSERT_TRUE(session.wait_page("return location.pathname === '/album'"));
    session.screenshot("guest-albums");

    // Neither the tokens nor the replication password reached the log.
    auto output = session.output();
    EXPECT_EQ(output.find("secret-pw"), std::string::npos);
    EXPECT_EQ(output.find("access-0"), std::string::npos);
    EXPECT_EQ(output.find("refresh-0"), std::string::npos);
}

} // namespace
} // namespace corvelin::e2e
