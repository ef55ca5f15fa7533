#include "app/run.h"

#include "app/bridge_script.h"
#include "app/generated.h"
#include "app/services/cors_fetch.h"
#include "app/setup.h"
#include "platform/audio/audio_output.h"
#include "platform/decode/decoder.h"
#include "platform/instance/single_instance.h"
#include "platform/log/log.h"
#include "platform/webhost/gtk_host.h"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>

namespace corvelin::app {
namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
    AssetTableDescriptor descriptor;
    std::optional<AppContext> context;
    std::string failure;
};

void* context_thread(void* data)
{
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = make_context(job->descriptor);
    } catch (std::exception const& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

// std::thread cannot choose its stack size, so the context thread is a pthread.
AppContext build_context_on_big_stack()
{
    ContextJob job{generated::asset_table(), std::nullopt, {}};
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, context_stack_size) != 0 ||
        pthread_create(&thread, &attributes, &context_thread, &job) != 0) {
        std::cerr << "unable to create thread with 8MiB stack" << std::endl;
        std::_Exit(101);
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::cerr << "the generated application context failed during creation: " << job.failure << std::endl;
        std::_Exit(101);
    }
    return std::move(*job.context);
}

[[noreturn]] void end_process(int code)
{
    // Worker tasks may still wait on the event loop; nothing is left to clean up
    // that the system does not release, so the process ends without unwinding.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

[[noreturn]] void fail(std::string const& message)
{
    log::error(log::target::host, message);
    std::cerr << message << std::endl;
    end_process(1);
}

} // namespace

void run(int argc, char** argv, RunOptions const& options)
{
    // Blocks of 4 MiB and more (a whole file, its answer to the page) are mapped on their own and
    // unmapped when freed. Left to itself, glibc raises this threshold as it frees such blocks, up to
    // 32 MiB, and its trim threshold with it: every worker's arena then keeps up to 64 MiB freed at
    // its top, where malloc_trim does not reach (five reads of a 50 MB file left 300 MiB so). A fixed
    // threshold also keeps the trim threshold at its default, so freed tops are handed back.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    std::vector<std::string> args(argv, argv + argc);
    auto context = build_context_on_big_stack();
    auto const identifier = context.config.identifier;

    auto found_paths = app_paths_from_environment(identifier);
    if (!found_paths) {
        std::cerr << found_paths.error().message << std::endl;
        end_process(1);
    }
    auto paths = found_paths.value();
    log::configure({log::Console::StandardOutput, paths.logs / (context.config.product_name + ".log")});

    // A second start hands its arguments over before it opens anything.
    std::unique_ptr<instance::SingleInstance> primary;
    auto acquired = instance::SingleInstance::create(paths.runtime, identifier);
    if (acquired && std::holds_alternative<instance::AlreadyRunning>(acquired.value())) {
        auto handed = instance::SingleInstance::send_to_running(paths.runtime, identifier, args,
                                                                std::chrono::seconds(10));
        if (!handed)
            fail("second start could not reach the running instance: " + handed.error().message);
        end_process(0);
    }
    if (!acquired)
        log::warn(log::target::host,
                  "running without the single-instance guard: " + acquired.error().message);
    else
        primary = std::move(std::get<std::unique_ptr<instance::SingleInstance>>(acquired.value()));

    // The sound server's, the tray's and the decoder's libraries load beside the window toolkit's
    // start rather than before it: the setup step's engine output, the tray and the first play
    // find them in. The decoder's come last, as the first window needs them least.
    try {
        std::thread([] {
            audio::preload();
            webhost::preload_tray();
            decode::prepare_decoding();
        }).detach();
    } catch (std::system_error const& error) {
        // Without a thread to spare they load with their first use.
        log::debug(log::target::host, std::string("libraries load with their first use: ") + error.what());
    }

    std::error_code ignored;
    std::filesystem::create_directories(paths.web_data, ignored);
    std::filesystem::create_directories(paths.cache, ignored);

    auto window_icon = context.window_icon;
    auto product_name = context.config.product_name;
    auto app = Application::create(std::move(context), paths, args, options.store_saved);
    auto handler = make_command_handler(app);
    if (options.wrap_command_handler)
        handler = options.wrap_command_handler(std::move(handler));
    app->set_command_handler(std::move(handler));

    webhost::HostSettings settings;
    settings.app_id = identifier;
    settings.default_title = product_name;
    settings.web_data = paths.web_data;
    settings.web_cache = paths.cache;
    settings.runtime = paths.runtime;
    settings.init_script = std::string(bridge_script) + std::string(cors_fetch_script) + options.page_script;
    settings.channel = bridge_channel;
    settings.window_icon = window_icon;
    if (options.page_wait)
        settings.page_wait = *options.page_wait;
    settings.page_gate = options.page_gate;
#ifndef NDEBUG
    settings.developer_tools = webhost::DeveloperTools::On;
    settings.context_menu = webhost::ContextMenu::Default;
#endif
    auto host = webhost::create_gtk_host(std::move(settings), *app);
    if (!host)
        fail("failed to run the application: " + host.error().message);
    app->attach_host(std::move(host).value());

    if (auto created = app->create_configured(); !created)
        fail("failed to run the application: " + created.error().message);
    if (auto set_up = setup(app); !set_up)
        fail("Failed to setup app: " + set_up.error().message);
    if (primary) {
        std::weak_ptr<Application> weak = app;
        primary->serve([weak](std::vector<std::string> second_args) {
            if (auto app = weak.lock())
                app->post(
                    [app, second_args = std::move(second_args)] { app->handle_second_start(second_args); });
        });
    }
    if (options.after_setup)
        options.after_setup(app);

    int code = app->run();
    primary.reset();
    end_process(code);
}

} // namespace corvelin::app
