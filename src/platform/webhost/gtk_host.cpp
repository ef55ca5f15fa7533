/*
 * Holds the GtkHost's core. It builds a WebKit context with its own data and cache folders and
 * serves the "app" and "asset" schemes from one handler. post queues tasks on the GLib main loop
 * from any thread. run spins gtk_main and returns the code that quit stored. pixbuf_of turns raw
 * RGBA icons into pixbufs.
 */
#include "platform/webhost/gtk_host_internal.h"

#include "platform/log/log.h"

#if defined(__SANITIZE_THREAD__)
// These are declared only in ThreadSanitizer builds, where the runtime provides them.
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace corvelin::webhost {
namespace {

// A posted task reaches the loop thread through GLib's own locks, which ThreadSanitizer cannot see
// in the uninstrumented library; these two tell it that what the poster wrote comes before the run.
void handing_over(void* task)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(task);
#else
    (void)task;
#endif
}

void taking_over(void* task)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(task);
#else
    (void)task;
#endif
}

} // namespace

GPtr<GdkPixbuf> pixbuf_of(IconPixels const& icon)
{
    // The buffer must hold exactly width × height × 4 bytes, counted in size_t. For example, 16×16
    // needs 1024 bytes. Anything else, or a non-positive size, gives nullptr.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
        return nullptr;
    // g_bytes_new copies the pixels, so the pixbuf does not depend on icon. Rows are packed at
    // width × 4 bytes.
    auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4);
    g_bytes_unref(bytes);
    return GPtr<GdkPixbuf>(pixbuf);
}

// This is the idle source's destroy notify. It frees the task after it ran, or when the source
// goes without running.
void run_and_free(gpointer data)
{
    taking_over(data);
    delete static_cast<std::function<void()>*>(data);
}

// G_SOURCE_REMOVE makes each posted task run once.
gboolean run_posted(gpointer data)
{
    taking_over(data);
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// The loop thread is taken from the constructing thread, so construction must happen on the
// event-loop thread.
GtkHost::GtkHost(HostSettings settings, HostDelegate& delegate)
    : m_settings(std::move(settings)), m_delegate(delegate), m_loop_thread(std::this_thread::get_id())
{
    auto* data_manager =
        webkit_website_data_manager_new("base-data-directory", m_settings.web_data.c_str(),
                                        "base-cache-directory", m_settings.web_cache.c_str(), nullptr);
    m_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // Both schemes share one handler, which tells them apart by name. The host is the handler's
    // data, so it must outlive the context, which the destructor drops.
    webkit_web_context_register_uri_scheme(m_context, app_scheme, &GtkHost::on_scheme_request, this, nullptr);
    webkit_web_context_register_uri_scheme(m_context, asset_scheme, &GtkHost::on_scheme_request, this,
                                           nullptr);
    // Secure and CORS-enabled, but not "local": a local scheme breaks
    // same-origin fetch and history.pushState.
    auto* security = webkit_web_context_get_security_manager(m_context);
    for (auto const* scheme : {app_scheme, asset_scheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // An invalid icon leaves m_window_icon null.
    m_window_icon = pixbuf_of(m_settings.window_icon);
}

GtkHost::~GtkHost()
{
    // The Window pointers serve as timer and signal data, so both are cut off before the windows
    // go.
    for (auto& [label, window] : m_windows) {
        if (window->show_timer)
            g_source_remove(window->show_timer);
        g_signal_handlers_disconnect_by_data(window->window, window.get());
    }
    if (m_indicator)
        g_object_unref(m_indicator);
    if (m_context)
        g_object_unref(m_context);
}

void GtkHost::post(std::function<void()> task)
{
    // Always queued, never run inline, so a caller on the loop thread is not re-entered.
    auto* posted = new std::function<void()>(std::move(task));
    handing_over(posted);
    // The idle source goes to the default main context at default priority, not idle priority.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, posted, &run_and_free);
}

bool GtkHost::on_loop_thread() const
{
    return std::this_thread::get_id() == m_loop_thread;
}

int GtkHost::run()
{
    gtk_main();
    // The result is 0 unless quit stored another code.
    return m_exit_code.load();
}

void GtkHost::quit(int code)
{
    m_exit_code.store(code);
    // The code is stored before the quit is queued, so run reads it after gtk_main returns.
    post([] { gtk_main_quit(); });
}

Result<std::unique_ptr<WindowHost>> create_gtk_host(HostSettings settings, HostDelegate& delegate)
{
    // GTK is initialised without command-line arguments; the check fails when no display opens.
    if (!gtk_init_check(nullptr, nullptr))
        return Error{"cannot open the display"};
    return std::unique_ptr<WindowHost>(new GtkHost(std::move(settings), delegate));
}

} // namespace corvelin::webhost
