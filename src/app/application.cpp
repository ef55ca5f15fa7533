/*
 * Application joins one WindowHost to command dispatch, the plugin registry, deep links,
 * progress-report filtering and the asset protocol. create builds it under a shared_ptr, records
 * the start's deep links and registers the plugins. A host must be attached before
 * create_configured, run or any window call, since each goes through m_host. A page message is
 * split into a command name and arguments, given an answer that replies in an ok/error envelope,
 * and dispatched to a plugin after the capability check or to the command handler. Other threads
 * reach the host through post (no wait) or on_loop (waits).
 */
#include "app/application.h"

#include "app/services/cors_fetch.h"
#include "app/services/credentials.h"
#include "app/services/dialog.h"
#include "app/services/fs.h"
#include "app/services/http.h"
#include "app/services/menu.h"
#include "app/services/notification.h"
#include "app/services/opener.h"
#include "app/services/path.h"
#include "app/services/store.h"
#include "app/services/system.h"
#include "app/services/updater.h"
#include "app/services/window.h"
#include "platform/json/json_text.h"
#include "platform/webhost/gl_renderer.h"
#include "player/player.h"

#include "platform/log/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <system_error>

namespace corvelin::app {
namespace {

// Written around the text in place: an answer reserved with answer_frame_room is not copied.
std::string envelope(Outcome outcome, std::string json_text)
{
    // The prefix goes in front of the caller's text and the brace after it, so a resolved "42"
    // becomes {"ok":true,"value":42}; json_text must already be one JSON value.
    json_text.insert(0, outcome == Outcome::Resolved ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)");
    json_text += '}';
    return json_text;
}

} // namespace

// The constructor is private, so the shared_ptr is made from new rather than make_shared; shared
// ownership is needed because on_page_message uses weak_from_this. args is copied, not moved,
// because its deep links are read from it afterwards.
std::shared_ptr<Application> Application::create(AppContext context, AppPaths paths,
                                                 std::vector<std::string> args,
                                                 std::function<void(std::string const&)> store_saved)
{
    auto app = std::shared_ptr<Application>(new Application(std::move(context), std::move(paths), args));
    app->m_deep_links.record(app->m_deep_links.links_in(args));
    app->register_framework_plugins(std::move(store_saved));
    return app;
}

// m_deep_links and m_assets read m_context and m_paths, which are declared before them and so
// already set; the asset protocol creates its scope folders here.
Application::Application(AppContext context, AppPaths paths, std::vector<std::string> args)
    : m_context(std::move(context)), m_paths(std::move(paths)),
      m_deep_links(m_context.config.deep_link_schemes),
      m_assets(m_context.config.asset_protocol_enabled ? AssetAccess::On : AssetAccess::Off,
               m_context.config.asset_scope_allow, m_paths.local_data)
{}

void Application::attach_host(std::unique_ptr<WindowHost> host)
{
    m_host = std::move(host);
}

void Application::set_command_handler(CommandHandler handler)
{
    m_command_handler = std::move(handler);
}

void Application::register_framework_plugins(std::function<void(std::string const&)> store_saved)
{
    register_store_plugin(*this, std::move(store_saved));
    register_credentials_plugin(*this);
    register_fs_plugin(*this);
    register_path_plugin(*this);
    register_os_plugin(*this);
    register_app_plugin(*this);
    register_process_plugin(*this);
    register_log_plugin(*this);
    register_opener_plugin(*this);
    register_notification_plugin(*this);
    // Answers the recorded deep links as JSON, or null when none are recorded.
    m_plugins.add("plugin:deep-link|get_current", [this](PluginCall call) {
        auto links = m_deep_links.current();
        call.call.answer->resolve(links ? json_text(nlohmann::json(*links)) : "null");
    });
    register_http_plugin(*this);
    register_cors_fetch_plugin(*this);
    register_window_plugin(*this);
    register_dialog_plugin(*this);
    register_menu_plugin(*this);
    register_updater_plugin(*this);
}

// On the event-loop thread the task runs inline, since posting and then waiting would block the
// loop on itself. Elsewhere the task is moved into a posted closure and the caller blocks on the
// future; the promise is shared so the posted copy keeps it alive.
template <typename F> auto Application::on_loop(F&& task) -> decltype(task())
{
    using Result = decltype(task());
    if (m_host->on_loop_thread())
        return task();
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    m_host->post([promise, task = std::forward<F>(task)]() mutable {
        if constexpr (std::is_void_v<Result>) {
            task();
            promise->set_value();
        } else {
            promise->set_value(task());
        }
    });
    return future.get();
}

Result<void> Application::create_configured()
{
    // The tray id is kept only when the host made the tray, so has_tray stays false after a
    // failure and start-up goes on without one.
    if (auto const& tray = m_context.config.tray) {
        if (m_host->create_tray(tray->id, m_context.tray_icon))
            m_tray_id = tray->id;
        else
            log::warn(log::target::host, "tray icon not available");
    }
    // Where GL is itself software every window is drawn by the processor without compositing:
    // the main window's player bar alone then costs a fraction of what it costs composited.
    auto const gl = webhost::gl_renderer();
    // Each window config is a copy, so forcing software rendering changes only what the host
    // receives, not m_context.config.
    for (auto window : m_context.config.windows) {
        // The splash is one small page whose animation never stops. Drawn by the processor it
        // costs little; composited through GL it costs a core for as long as it is up wherever GL
        // is itself software (no graphics hardware, a virtual display), and that core is taken
        // from the start the splash covers.
        if (window.label == splash_window || gl == webhost::GlRenderer::Software)
            window.rendering = webhost::Rendering::Software;
        // The first window that cannot be made ends the loop; windows made before it stay.
        if (!m_host->create_window(window))
            return Error{"cannot create window " + window.label};
    }
    return {};
}

int Application::run()
{
    return m_host->run();
}

void Application::loading_complete()
{
    on_loop([this] {
        auto main = m_host->state(main_window);
        // Nothing to show; also what happens when visibility cannot be told.
        if (!main || main->visible)
            return;
        if (m_host->has_window(splash_window))
            m_host->close(splash_window);
        m_host->show(main_window);
    });
}

bool Application::create_window(std::string url, std::string label, std::optional<std::string> title)
{
    // The taken-label check and the creation both run on the loop thread, so no other window call
    // can take the label between them.
    return on_loop([this, url = std::move(url), label = std::move(label), title = std::move(title)] {
        if (m_host->has_window(label))
            return false;
        WindowConfig config;
        config.label = label;
        config.url = url;
        config.title = title;
        return m_host->create_window(config);
    });
}

void Application::show_and_focus(std::string label)
{
    post([this, label = std::move(label)] {
        m_host->show(label);
        m_host->focus(label);
    });
}

void Application::hide(std::string label)
{
    post([this, label = std::move(label)] { m_host->hide(label); });
}

std::optional<bool> Application::is_visible(std::string label)
{
    return on_loop([this, label = std::move(label)]() -> std::optional<bool> {
        auto state = m_host->state(label);
        return state ? std::optional<bool>(state->visible) : std::nullopt;
    });
}

void Application::exit(int code)
{
    m_host->quit(code);
}

void Application::emit_to(std::string label, std::string_view event, std::string payload_json)
{
    // The payload becomes part of a script, so only a well-formed JSON value may pass.
    if (!nlohmann::json::accept(payload_json))
        return;
    // The event name is written as an escaped JSON string, and the __CORVELIN__ guard keeps a page
    // without the bridge from throwing. WindowReports decides on the loop whether the script is
    // sent, so a progress report equal to the last can be left out.
    auto script = "window.__CORVELIN__&&window.__CORVELIN__.__emit(" + json_string_text(event) + "," +
                  payload_json + ")";
    post([this, label = std::move(label), event = std::string(event), payload = std::move(payload_json),
          script = std::move(script)]() mutable {
        if (m_window_reports.on_event(label, event, payload) == Delivery::Send)
            m_host->run_script(label, std::move(script));
    });
}

void Application::emit_to_main(std::string_view event, std::string payload_json)
{
    emit_to(main_window, event, std::move(payload_json));
}

void Application::hide_on_close(std::string label)
{
    m_hide_on_close.insert(std::move(label));
}

bool Application::has_tray(std::string_view id) const
{
    // An empty m_tray_id means no tray was made, so no id matches; the host must also still report
    // the tray.
    return !m_tray_id.empty() && m_tray_id == id && m_host->has_tray(id);
}

bool Application::set_tray_menu(std::string_view tray_id, std::vector<TrayMenuItem> const& items,
                                std::function<void(std::string_view)> on_item)
{
    // The click handler is replaced even when the host fails to set the menu.
    m_on_tray_item = std::move(on_item);
    return m_host->set_tray_menu(tray_id, items);
}

void Application::handle_second_start(std::vector<std::string> args)
{
    // The links go to the pages first, then the running instance comes forward.
    auto links = m_deep_links.links_in(args);
    if (!links.empty()) {
        m_deep_links.record(links);
        emit_to(main_window, deep_link_event, json_text(nlohmann::json(links)));
    }
    log::info(log::target::host, debug_list(args));
    // Without a main window there is nothing to bring forward, so the process logs and aborts.
    if (!m_host->has_window(main_window)) {
        log::error(log::target::host, "no main window");
        std::abort();
    }
    m_host->show(main_window);
    m_host->focus(main_window);
}

void Application::dispatch(CommandCall call, PageOrigin origin)
{
    // The answer is copied before call is moved into a handler, so the rejections below can still
    // reach it.
    auto answer = call.answer;
    if (call.command.starts_with("plugin:")) {
        auto permission = m_context.capability.check(call.command, call.window_label, origin);
        // Only plugin: keys are checked, using the page origin; a denial of plugin:fs|read_file on
        // main rejects with: plugin:fs|read_file not allowed on window "main".
        if (permission.verdict != Verdict::Allowed) {
            answer->reject(
                json_text_of(call.command + " not allowed on window \"" + call.window_label + "\""));
            return;
        }
        auto const* handler = m_plugins.find(call.command);
        if (!handler) {
            answer->reject(json_text_of(call.command + " is permitted but not implemented"));
            return;
        }
        (*handler)(PluginCall{std::move(call), std::move(permission.scopes)});
        return;
    }
    // The name is copied because call is moved into the handler, which answers false for a command
    // it does not know; an unset handler ends in the same rejection.
    auto command = call.command;
    if (!m_command_handler || !m_command_handler(std::move(call)))
        answer->reject(json_text_of("command " + command + " not found"));
}

std::optional<WindowState> Application::window_state(std::string label)
{
    return on_loop([this, label = std::move(label)] { return m_host->state(label); });
}

std::vector<std::string> Application::window_labels()
{
    return on_loop([this] { return m_host->window_labels(); });
}

void Application::request_close(std::string label)
{
    on_loop([this, label = std::move(label)] { m_host->request_close(label); });
}

void Application::resize(std::string label, Size size)
{
    on_loop([this, label = std::move(label), size] { m_host->resize(label, size); });
}

bool Application::press_tray_item(std::string item_id)
{
    return on_loop([this, item_id = std::move(item_id)] {
        // True only when the host activated the item; otherwise the handler still gets the id and
        // false is answered.
        if (m_host->activate_tray_item(m_tray_id, item_id))
            return true;
        // An id the menu does not have reaches the handler as a stray menu event would.
        on_tray_menu_item(item_id);
        return false;
    });
}

void Application::evaluate(std::string label, std::string body, std::function<void(bool, std::string)> done)
{
    post([this, label = std::move(label), body = std::move(body), done = std::move(done)]() mutable {
        // A missing window reports false with a message; otherwise done is handed to the host's
        // evaluate.
        if (!m_host->has_window(label)) {
            done(false, "no window " + label);
            return;
        }
        m_host->evaluate(label, std::move(body), std::move(done));
    });
}

void Application::post(std::function<void()> task)
{
    m_host->post(std::move(task));
}

bool Application::manage_state(std::type_index type, std::shared_ptr<void> value)
{
    std::lock_guard lock(m_state_mutex);
    // try_emplace keeps the first value stored for a type: a second call for that type answers
    // false and leaves the stored value in place.
    return m_state.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> Application::find_state(std::type_index type) const
{
    std::lock_guard lock(m_state_mutex);
    auto it = m_state.find(type);
    // A copy of the shared pointer, so the caller keeps the value alive; null for a type never
    // managed.
    return it == m_state.end() ? nullptr : it->second;
}

void Application::on_page_message(std::string_view label, std::string_view page_uri, std::string message,
                                  std::function<void(std::string)> reply)
{
    // The answer holds the app only weakly: a reply after the Application is gone is still sent
    // but lets nothing through.
    auto answer = CommandAnswer::create([app = weak_from_this(), label = std::string(label),
                                         reply = std::move(reply)](Outcome outcome, std::string json_text) {
        reply(envelope(outcome, std::move(json_text)));
        // Queued behind the answer: what the page does with it (a seek shown at once, say)
        // is followed by the engine's next report, even one equal to the last.
        if (auto self = app.lock())
            self->post([reports = &self->m_window_reports, label] { reports->let_through(label); });
    });
    // A message is a JSON string naming the command, a newline, then the arguments:
    // "\"plugin:store|get\"\n{...}" gives plugin:store|get with {...}. No newline, a first line
    // that is no JSON string, or an empty name is rejected as malformed.
    auto newline = message.find('\n');
    std::string command;
    if (newline != std::string::npos) {
        auto name = nlohmann::json::parse(message.substr(0, newline), nullptr, false);
        if (name.is_string())
            command = name.get<std::string>();
    }
    if (command.empty()) {
        answer->reject(json_text_of("malformed command call"));
        return;
    }
    // Only a URI starting with app_origin and "/" is Local; app_origin alone, or any other URI,
    // counts as Remote.
    std::string origin_prefix = std::string(app_origin) + "/";
    auto origin = page_uri.starts_with(origin_prefix) ? PageOrigin::Local : PageOrigin::Remote;
    // The arguments stay where they came: a file's bytes in them are not copied.
    message.erase(0, newline + 1);
    dispatch(CommandCall{std::move(command), std::move(message), std::string(label), std::move(answer)},
             origin);
}

CloseDecision Application::on_close_requested(std::string_view label)
{
    if (m_hide_on_close.find(label) != m_hide_on_close.end()) {
        m_host->hide(label);
        return CloseDecision::Keep;
    }
    return CloseDecision::Close;
}

void Application::on_window_destroyed(std::string_view label)
{
    // Lets the next report for this label through even when equal to the last, so a new window
    // reusing the label gets it.
    m_window_reports.let_through(std::string(label));
}

void Application::on_tray_menu_item(std::string_view id)
{
    if (m_on_tray_item)
        m_on_tray_item(id);
}

SchemeResponse Application::serve_page(std::string_view path)
{
    // A page (re)loading starts from nothing: it needs the next report, whatever it holds.
    m_window_reports.let_all_through();
    SchemeResponse response;
    auto const* entry = m_context.assets.resolve(path);
    // A missing page and a stream that fails to decompress answer the same 404.
    auto plain = entry ? decompress(*entry) : Result<std::string>(Error{"no such page"});
    if (!plain) {
        response.status = 404;
        response.content_type = "text/plain; charset=utf-8";
        response.body = "not found";
        return response;
    }
    // The type follows the resolved entry's key, not the request, so "/settings" served from
    // "/index.html" is text/html.
    response.content_type = std::string(content_type_for(entry->key));
    response.body = std::move(plain).value();
    if (!m_context.config.content_security_policy.empty())
        response.headers.emplace_back("Content-Security-Policy", m_context.config.content_security_policy);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

SchemeResponse Application::serve_file(std::string_view path)
{
    return m_assets.serve(path);
}

void Application::with_player(std::function<void(player::Player*)> const& fn)
{
    // fn runs under the mutex and gets null before install_player; calling with_player or
    // install_player from fn would lock the same non-recursive mutex again.
    std::lock_guard lock(m_player_mutex);
    fn(m_player.get());
}

void Application::install_player(std::shared_ptr<player::Player> player)
{
    std::lock_guard lock(m_player_mutex);
    m_player = std::move(player);
}

} // namespace corvelin::app
