/*
 * Shows a page's context menu as a GTK menu at the pointer and reports the chosen item's id, or
 * nothing, through done. Only one menu is open at a time, recorded in m_context_menu as a shared
 * OpenMenu. Activating an item writes its id into that record. Closing the menu clears
 * m_context_menu and posts a task that answers and destroys the menu.
 */
#include "platform/webhost/gtk_host_internal.h"

namespace corvelin::webhost {

void GtkHost::popup_menu(std::string_view label, std::vector<ContextMenuItem> const& items,
                         std::function<void(std::optional<std::string>)> done)
{
    // An earlier open menu is closed first; its closed handler posts its own answer.
    if (m_context_menu)
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(m_context_menu->menu));
    auto* window = find(label);
    auto* gdk_window = window ? gtk_widget_get_window(GTK_WIDGET(window->view)) : nullptr;
    // With no drawable view, a hidden window or no items, done answers nothing at once, on the
    // caller's stack.
    if (!gdk_window || !gtk_widget_get_visible(window->window) || items.empty()) {
        done(std::nullopt);
        return;
    }
    auto open = std::make_shared<OpenMenu>();
    open->host = this;
    open->done = std::move(done);
    open->menu = build_context_menu(items, *open);
    open->held.reset(GTK_WIDGET(g_object_ref(open->menu)));
    gtk_menu_attach_to_widget(GTK_MENU(open->menu), GTK_WIDGET(window->view), nullptr);
    // The host is passed rather than the record; the closed handler checks which menu closed.
    g_signal_connect(open->menu, "deactivate", G_CALLBACK(&GtkHost::on_context_menu_closed), this);
    m_context_menu = open;

    // The click reached the page, not GTK, so there is no trigger event: the
    // menu goes where the pointer is now.
    GdkRectangle at{0, 0, 1, 1};
    auto* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    if (auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_window_get_device_position(gdk_window, pointer, &at.x, &at.y, nullptr);
    gtk_widget_show_all(open->menu);
    gtk_menu_popup_at_rect(GTK_MENU(open->menu), gdk_window, &at, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
}

// Picks an item by id as if it were clicked. An unknown or disabled id returns false and leaves
// the menu open. Otherwise activation records the id, and deactivating closes the menu and
// answers.
bool GtkHost::choose_menu_item(std::string_view id)
{
    if (!m_context_menu)
        return false;
    auto it = m_context_menu->items.find(id);
    if (it == m_context_menu->items.end() || !gtk_widget_is_sensitive(it->second))
        return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(m_context_menu->menu));
    return true;
}

// Submenus are built recursively into the same OpenMenu, so ids from every level share one map. A
// later duplicate id overwrites the earlier map entry. Separators and items with submenus get no
// id and cannot be chosen.
GtkWidget* GtkHost::build_context_menu(std::vector<ContextMenuItem> const& items, OpenMenu& open)
{
    auto* menu = gtk_menu_new();
    for (auto const& item : items) {
        GtkWidget* widget = nullptr;
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.items.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_context_menu(item.items, open));
            } else {
                g_object_set_data_full(G_OBJECT(widget), "corvelin-item-id", g_strdup(item.id.c_str()),
                                       g_free);
                // The menu record outlives the click: the answer holds it.
                g_signal_connect(widget, "activate", G_CALLBACK(&GtkHost::on_context_menu_item), &open);
                open.items[item.id] = widget;
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
}

void GtkHost::on_context_menu_item(GtkMenuItem* item, gpointer user)
{
    auto* open = static_cast<OpenMenu*>(user);
    // Only leaf items carry the id, and only they are connected to this handler.
    if (auto const* id = static_cast<char const*>(g_object_get_data(G_OBJECT(item), "corvelin-item-id")))
        open->chosen = id;
}

void GtkHost::on_context_menu_closed(GtkMenuShell* menu, gpointer user)
{
    auto* host = static_cast<GtkHost*>(user);
    auto open = host->m_context_menu;
    // A close from a menu already replaced by a newer one is ignored.
    if (!open || open->menu != GTK_WIDGET(menu))
        return;
    host->m_context_menu.reset();
    // GTK closes the menu before it activates the clicked item, so the
    // answer waits until the loop is idle again.
    host->post([open] {
        // done runs before the destroy; the held reference goes when the last copy of the record
        // does.
        open->done(open->chosen);
        gtk_widget_destroy(open->menu);
    });
}

} // namespace corvelin::webhost
