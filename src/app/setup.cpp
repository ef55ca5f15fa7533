/*
 * Wires up the application at startup. make_command_handler wraps the command dispatcher so that
 * its Outcome becomes resolve or reject on the call's answer. setup makes the main window hide on
 * close, attaches the tray menu when a "main" tray exists, and then creates the player.
 * ApplicationWindows forwards the dispatcher's two window operations through a weak pointer, so it
 * does not keep the application alive, and its calls do nothing once the application is gone. A
 * failed tray menu ends setup before the engine is registered; a failed player creation is only
 * logged.
 */
#include "app/setup.h"

#include "command/dispatch.h"
#include "platform/log/log.h"
#include "player/player.h"

namespace corvelin::app {

namespace {

// The two window commands of the dispatcher, on this application's windows.
class ApplicationWindows final : public command::WindowOperations {
public:
    explicit ApplicationWindows(std::weak_ptr<Application> app) : m_app(std::move(app)) {}
    void loading_complete() override
    {
        if (auto app = m_app.lock())
            app->loading_complete();
    }
    void create_window(command::CreateNewWindow const& request) override
    {
        // Only the url, label and title of the request reach the application.
        if (auto app = m_app.lock())
            app->create_window(request.url, request.label, request.title);
    }

private:
    std::weak_ptr<Application> m_app;
};

} // namespace

CommandHandler make_command_handler(std::shared_ptr<Application> const& app)
{
    auto dispatcher = command::Dispatcher::create(app, std::make_shared<ApplicationWindows>(app));
    return [dispatcher](CommandCall call) {
        // The answer is copied out before call.args_json is moved away, and the outcome callback
        // keeps its own copy, so it can answer after this handler returns. The handler returns
        // whatever dispatch returns.
        auto answer = call.answer;
        return dispatcher->dispatch(call.command, std::move(call.args_json),
                                    [answer](command::Outcome outcome, std::string json_text) {
                                        if (outcome == command::Outcome::Resolved)
                                            answer->resolve(std::move(json_text));
                                        else
                                            answer->reject(std::move(json_text));
                                    });
    };
}

void register_engine(std::shared_ptr<Application> const& app)
{
    player::Player::Options options;
    options.audio_cache_directory = app->paths().caches / "audios";
    auto created = player::Player::create(app, options);
    // Without its progress thread the engine cannot work; the commands then answer as without output.
    if (!created) {
        log::error(log::target::host, "播放器创建失败: " + created.error().message);
        return;
    }
    // The player is handed over only after creation succeeded, so install_player never receives an
    // error.
    app->install_player(std::move(created).value());
}

Result<void> setup(std::shared_ptr<Application> const& app)
{
    app->hide_on_close(main_window);

    if (app->has_tray("main")) {
        // These ids are the ones the callback below switches on; an id without a branch is only
        // logged.
        std::vector<TrayMenuItem> items{{"show_and_focus", "显示主界面", true}, {"quit", "退出", true}};
        // The menu callback holds a weak pointer, so the tray does not keep the application alive,
        // and clicks that arrive after it is gone are dropped.
        std::weak_ptr<Application> weak = app;
        bool attached = app->set_tray_menu("main", items, [weak](std::string_view id) {
            auto app = weak.lock();
            if (!app)
                return;
            if (id == "show_and_focus")
                app->show_and_focus(main_window);
            else if (id == "quit")
                app->exit(0);
            else
                log::info(log::target::host, "menu item \"" + std::string(id) + "\" not handled");
        });
        if (!attached)
            return Error{"the tray menu could not be created"};
    }

    register_engine(app);
    return {};
}

} // namespace corvelin::app
