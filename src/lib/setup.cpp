#include "lib/setup.h"

#include "lib/window_commands.h"
#include "platform/log/log.h"

namespace corvelin::lib {

CommandHandler make_command_handler(std::shared_ptr<Application> const& app)
{
    // Serves the window commands until the full dispatcher of the fourteen commands replaces it.
    return make_window_command_handler(app);
}

void register_engine(std::shared_ptr<Application> const& app)
{
    // The engine is created here once it exists:
    //   app->manage(player::Player::create(app));
    // A value already managed stays; the new one is dropped.
    (void)app;
}

std::optional<std::string> setup(std::shared_ptr<Application> const& app)
{
    app->hide_on_close(main_window);

    if (app->has_tray("main")) {
        std::vector<TrayMenuItem> items{{"show_and_focus", "显示主界面", true}, {"quit", "退出", true}};
        std::weak_ptr<Application> weak = app;
        // A menu that cannot be attached leaves the icon without one; nothing more.
        (void)app->set_tray_menu("main", items, [weak](std::string_view id) {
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
    }

    register_engine(app);
    return std::nullopt;
}

} // namespace corvelin::lib
