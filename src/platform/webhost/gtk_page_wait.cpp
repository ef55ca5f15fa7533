#include "platform/webhost/gtk_host_internal.h"

#include "platform/log/log.h"

#include <utility>

namespace corvelin::webhost {

bool GtkHost::page_waiting() const
{
    for (auto const& [label, window] : m_windows)
        if (window->show_timer && !window->committed)
            return true;
    return false;
}

void GtkHost::start_deferred_pages()
{
    if (page_waiting())
        return;
    for (auto& [label, other] : m_windows)
        if (!other->deferred_uri.empty())
            webkit_web_view_load_uri(other->view, std::exchange(other->deferred_uri, {}).c_str());
}

// Ends a visible window's wait for its page without showing it; the pages
// that waited for it start once no other visible window waits.
void GtkHost::stop_waiting(Window& window)
{
    if (!window.show_timer)
        return;
    g_source_remove(window.show_timer);
    window.show_timer = 0;
    g_signal_handlers_disconnect_by_func(window.view, reinterpret_cast<gpointer>(&GtkHost::on_load_changed),
                                         &window);
    start_deferred_pages();
}

// The page is there (or will not come): the window appears now.
void GtkHost::show_waiting(Window& window)
{
    if (!window.show_timer)
        return;
    stop_waiting(window);
    gtk_widget_show(window.window);
    if (window.present_when_shown)
        gtk_window_present(GTK_WINDOW(window.window));
}

void GtkHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* window = static_cast<Window*>(data);
    // The waiting page's document is in: the deferred pages need not wait for the rest of it.
    if (event == WEBKIT_LOAD_COMMITTED) {
        window->committed = true;
        window->host->start_deferred_pages();
    }
    // A failed load ends with "finished" too.
    if (event == WEBKIT_LOAD_FINISHED)
        window->host->show_waiting(*window);
}

gboolean GtkHost::on_page_wait_over(gpointer data)
{
    auto* window = static_cast<Window*>(data);
    log::info(log::target::host, "the page of " + window->label + " is slow; showing the window");
    window->host->show_waiting(*window);
    return G_SOURCE_REMOVE;
}

} // namespace corvelin::webhost
