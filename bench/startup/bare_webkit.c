// The start-up benchmark's baseline: a bare GTK 3 + WebKitGTK 4.1 program that
// shows the same two pages as Corvelin and does nothing else.
//
//   bare_webkit FOLDER
//
// FOLDER holds the front end's build output (index.html, splashscreen.html,
// assets/), served on the "app" scheme as Corvelin serves its embedded copy.
// A 500x300 frameless splash window shows splashscreen.html, mapped once its
// page has loaded (as Corvelin maps its splash: never empty, so both figures
// are "splash shown with its page"); a hidden 1000x700 frameless main window
// loads index.html at once; 1000 ms after the main page's load event and the
// run of its whole script (both parts), the splash is closed and the main window
// shown (Corvelin's front end waits the same 1000 ms after mounting). The main
// page's script runs but finds no native bridge; its fetch, parse and run are
// still paid.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string.h>

static char const* folder;
static GtkWidget* splash;
static GtkWidget* main_window;

static char const* mime_of(char const* path)
{
    static char const* const table[][2] = {{".html", "text/html"},        {".js", "text/javascript"},
                                           {".css", "text/css"},          {".png", "image/png"},
                                           {".svg", "image/svg+xml"},     {".woff2", "font/woff2"},
                                           {".woff", "font/woff"},        {".ttf", "font/ttf"},
                                           {".json", "application/json"}, {".ico", "image/x-icon"}};
    char const* dot = strrchr(path, '.');
    for (size_t i = 0; dot && i < G_N_ELEMENTS(table); ++i)
        if (strcmp(dot, table[i][0]) == 0)
            return table[i][1];
    return "application/octet-stream";
}

static void on_request(WebKitURISchemeRequest* request, gpointer unused)
{
    (void)unused;
    char const* path = webkit_uri_scheme_request_get_path(request);
    if (!path || strstr(path, "..")) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    char* file = g_build_filename(folder, path, NULL);
    gchar* data = NULL;
    gsize length = 0;
    GError* error = NULL;
    if (!g_file_get_contents(file, &data, &length, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(data, (gssize)length, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)length, mime_of(file));
    g_object_unref(stream);
    g_free(file);
}

static GtkWidget* page_window(WebKitWebContext* context, char const* uri, int width, int height,
                              GtkWidget** view_out)
{
    GtkWidget* view = webkit_web_view_new_with_context(context);
    GdkRGBA background = {35 / 255.0, 35 / 255.0, 35 / 255.0, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    gtk_widget_show(view);
    *view_out = view;
    return window;
}

static gboolean show_main(gpointer unused)
{
    (void)unused;
    if (splash) {
        gtk_widget_destroy(splash);
        splash = NULL;
    }
    gtk_widget_show(main_window);
    return G_SOURCE_REMOVE;
}

static void on_splash_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer unused)
{
    (void)unused;
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    g_signal_handlers_disconnect_by_func(view, on_splash_loaded, NULL);
    if (splash)
        gtk_widget_show(splash);
}

static void on_main_script_run(GObject* view, GAsyncResult* result, gpointer unused)
{
    (void)unused;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, NULL);
    if (value)
        g_object_unref(value);
    g_timeout_add(1000, show_main, NULL);
}

// "load-changed" finishes once the page's resources are in, which can be before its script has
// run. The timer starts once the page's own load event has come (its style sheets are in) and
// its script has run: the front end marks "corvelin:script-run" when the last part of its script
// has been evaluated (the rest of that script arrives after the page's first part). So the bare
// program pays for fetching, parsing and running the whole script as Corvelin does.
static void on_main_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer unused)
{
    (void)unused;
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    g_signal_handlers_disconnect_by_func(view, on_main_loaded, NULL);
    static char const body[] =
        "if (document.readyState !== 'complete')\n"
        "    await new Promise((done) => addEventListener('load', done));\n"
        "const ran = () => performance.getEntriesByName('corvelin:script-run', 'mark').length > 0;\n"
        "if (!ran())\n"
        "    await new Promise((done) => {\n"
        "        const observer = new PerformanceObserver(() => { if (ran()) { observer.disconnect(); "
        "done(); } });\n"
        "        observer.observe({ entryTypes: ['mark'] });\n"
        "        if (ran()) { observer.disconnect(); done(); }\n"
        "    });\n"
        "return true;";
    webkit_web_view_call_async_javascript_function(view, body, -1, NULL, NULL, NULL, NULL, on_main_script_run,
                                                   NULL);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        g_printerr("usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    folder = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", on_request, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

    GtkWidget* view;
    splash = page_window(context, "app://localhost/splashscreen.html", 500, 300, &view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_splash_loaded), NULL);
    main_window = page_window(context, "app://localhost/index.html", 1000, 700, &view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_main_loaded), NULL);
    g_signal_connect(main_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_main();
    return 0;
}
