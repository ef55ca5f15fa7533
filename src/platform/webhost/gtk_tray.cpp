#include "platform/webhost/gtk_host_internal.h"

#include "platform/log/log.h"

namespace corvelin::webhost {
namespace {

// Without a status-notifier host on the bus the indicator falls back to a status icon, which looks
// for the indicator's icon folder in the default icon theme's search path with a loop that reads
// past the end of the path list when the folder is not in it (libayatana-appindicator 0.5): the
// read runs on until it meets a non-null word, or off the heap. With the folder already listed the
// loop stops on it.
void add_icon_search_path(std::filesystem::path const& folder)
{
    auto* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool listed = false;
    for (gint i = 0; i < count && !listed; ++i)
        listed = g_strcmp0(paths[i], folder.c_str()) == 0;
    g_strfreev(paths);
    if (!listed)
        gtk_icon_theme_append_search_path(theme, folder.c_str());
}

} // namespace

bool GtkHost::create_tray(std::string const& id, IconPixels const& icon)
{
    auto pixbuf = pixbuf_of(icon);
    if (!pixbuf)
        return false;
    // The indicator takes an icon by name from a folder, so the image goes to a private file.
    auto icon_name = m_settings.app_id + "-tray";
    auto file = m_settings.runtime / (icon_name + ".png");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &error, nullptr)) {
        log::warn(log::target::host, std::string("tray icon image not written: ") + error->message);
        g_clear_error(&error);
        return false;
    }
    add_icon_search_path(m_settings.runtime);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    m_indicator =
        app_indicator_new_with_path(m_settings.app_id.c_str(), icon_name.c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, m_settings.runtime.c_str());
    if (!m_indicator)
        return false;
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator shows only with a menu; an empty one until the setup step attaches its own.
    m_menu = gtk_menu_new();
    app_indicator_set_menu(m_indicator, GTK_MENU(m_menu));
#pragma GCC diagnostic pop
    m_tray_id = id;
    return true;
}

bool GtkHost::has_tray(std::string_view id) const
{
    return m_indicator && m_tray_id == id;
}

bool GtkHost::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> const& items)
{
    if (!has_tray(id))
        return false;
    auto* menu = gtk_menu_new();
    m_items.clear();
    for (auto const& item : items) {
        auto* widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(widget, item.enabled);
        g_object_set_data_full(G_OBJECT(widget), "corvelin-item-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&GtkHost::on_menu_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        m_items[item.id] = widget;
    }
    gtk_widget_show_all(menu);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    app_indicator_set_menu(m_indicator, GTK_MENU(menu));
#pragma GCC diagnostic pop
    m_menu = menu;
    return true;
}

bool GtkHost::activate_tray_item(std::string_view id, std::string_view item_id)
{
    if (!has_tray(id))
        return false;
    auto it = m_items.find(item_id);
    if (it == m_items.end())
        return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    return true;
}

void GtkHost::on_menu_item(GtkMenuItem* item, gpointer data)
{
    auto* host = static_cast<GtkHost*>(data);
    auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "corvelin-item-id"));
    host->m_delegate.on_tray_menu_item(id ? id : "");
}

} // namespace corvelin::webhost
