#include "platform/log/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvelin::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;                       // Protected by mutex
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers; // Protected by mutex
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

std::vector<spdlog::sink_ptr> make_sinks(Settings const& settings)
{
    std::vector<spdlog::sink_ptr> sinks;
    if (settings.console == Console::StandardOutput)
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    else
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    if (settings.file) {
        try {
            std::filesystem::create_directories(settings.file->parent_path());
            sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(settings.file->string()));
        } catch (std::exception const&) {
            // A log file that cannot be opened leaves the console output alone.
        }
    }
    for (auto& sink : sinks)
        sink->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%^%l%$] %v");
    return sinks;
}

std::shared_ptr<spdlog::logger> logger_for(std::string_view target)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.sinks.empty())
        reg.sinks = make_sinks({});
    auto [it, inserted] = reg.loggers.try_emplace(std::string(target));
    if (inserted) {
        it->second = std::make_shared<spdlog::logger>(std::string(target), reg.sinks.begin(), reg.sinks.end());
        it->second->set_level(spdlog::level::info);
        it->second->flush_on(spdlog::level::info);
    }
    return it->second;
}

} // namespace

void configure(Settings const& settings)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks = make_sinks(settings);
    for (auto& [name, logger] : reg.loggers)
        logger->sinks() = reg.sinks;
}

void info(std::string_view target, std::string_view message)
{
    logger_for(target)->info("{}", message);
}

void warn(std::string_view target, std::string_view message)
{
    logger_for(target)->warn("{}", message);
}

void error(std::string_view target, std::string_view message)
{
    logger_for(target)->error("{}", message);
}

} // namespace corvelin::log
