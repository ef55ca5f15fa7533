// The GTK host's context menus in this process, on a private X server: a menu whose window goes
// while it is open still closes once, with its answer.

#include "app/program.h"
#include "platform/webhost/gtk_host.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace corvelin::test {
namespace {

using namespace std::chrono_literals;
using webhost::CloseDecision;
using webhost::ContextMenuItem;
using webhost::SchemeResponse;

class QuietDelegate final : public webhost::HostDelegate {
public:
    void on_page_message(std::string_view, std::string_view, std::string,
                         std::function<void(std::string)>) override
    {}
    CloseDecision on_close_requested(std::string_view) override { return CloseDecision::Close; }
    void on_window_destroyed(std::string_view) override {}
    void on_tray_menu_item(std::string_view) override {}
    SchemeResponse serve_page(std::string_view) override
    {
        return {200, "text/html; charset=utf-8", {}, "<!doctype html><title>x</title><p>x</p>", std::nullopt};
    }
    SchemeResponse serve_file(std::string_view) override { return {404, "text/plain", {}, "", std::nullopt}; }
};

// Counts GTK's and GObject's complaints: a menu used after GTK freed it shows as one.
int complaints = 0;
void count_complaint(gchar const*, GLogLevelFlags, gchar const* message, gpointer)
{
    ++complaints;
    ADD_FAILURE() << message;
}

// Runs the loop until `done` holds or the wait is over.
bool pump_until(std::function<bool()> const& done, std::chrono::milliseconds wait = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

enum class MenuCloses { ByAChoice, ByTheNextMenu };

struct ClosedViewCase {
    char const* name;
    MenuCloses closes;
    std::optional<std::string> answer;
};

void PrintTo(ClosedViewCase const& c, std::ostream* out)
{
    *out << c.name;
}

class GtkContextMenuTest : public ::testing::TestWithParam<ClosedViewCase> {};

TEST_P(GtkContextMenuTest, AMenuWhoseWindowIsClosedWhileOpenAnswersAndGoesOnce)
{
    Sandbox sandbox;
    for (auto const& entry : sandbox.environment()) {
        auto equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    for (auto const* domain : {"Gtk", "GLib-GObject"})
        g_log_set_handler(domain, G_LOG_LEVEL_CRITICAL, &count_complaint, nullptr);

    QuietDelegate delegate;
    webhost::HostSettings settings;
    settings.app_id = "app.corvelin.test";
    settings.web_data = sandbox.root() / "web-data";
    settings.web_cache = sandbox.root() / "web-cache";
    settings.runtime = sandbox.root() / "run";
    settings.channel = "corvelin";
    settings.page_wait = 0ms;
    auto made = webhost::create_gtk_host(settings, delegate);
    ASSERT_TRUE(made.ok());
    auto host = std::move(made).value();

    webhost::WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.rendering = webhost::Rendering::Software;
    ASSERT_TRUE(host->create_window(window));
    ASSERT_TRUE(pump_until([&] {
        auto state = host->state("main");
        return state && state->visible;
    }));

    std::optional<std::optional<std::string>> answered;
    std::vector<ContextMenuItem> items{{"play", "Play", true, false, {}}};
    host->popup_menu("main", items, [&](std::optional<std::string> chosen) { answered = chosen; });
    host->close("main");
    ASSERT_FALSE(host->has_window("main"));

    auto const& c = GetParam();
    if (c.closes == MenuCloses::ByAChoice)
        EXPECT_TRUE(host->choose_menu_item("play"));
    else
        host->popup_menu("main", items, [](std::optional<std::string>) {});
    ASSERT_TRUE(pump_until([&] { return answered.has_value(); }));
    EXPECT_EQ(*answered, c.answer);
    // The deferred destroy has run by now; let whatever it queued run too.
    bool idle = false;
    auto mark = [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    };
    g_idle_add_full(G_PRIORITY_LOW, mark, &idle, nullptr);
    ASSERT_TRUE(pump_until([&] { return idle; }));
    EXPECT_EQ(complaints, 0);
}

INSTANTIATE_TEST_SUITE_P(Closes, GtkContextMenuTest,
                         ::testing::Values(ClosedViewCase{"ByAChoice", MenuCloses::ByAChoice, "play"},
                                           ClosedViewCase{"ByTheNextMenu", MenuCloses::ByTheNextMenu,
                                                          std::nullopt}),
                         [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvelin::test
