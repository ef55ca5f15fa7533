#include "platform/log/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace corvelin::log {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<spdlog::sink_ptr> sinks;                            // Protected by mutex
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
        it->second =
            std::make_shared<spdlog::logger>(std::string(target), reg.sinks.begin(), reg.sinks.end());
        it->second->set_level(spdlog::level::info);
        it->second->flush_on(spdlog::level::info);
    }
    return it->second;
}

constexpr char const* hidden = "[redacted]";

// Names whose values are secrets.
constexpr char const* secret_name =
    R"([A-Za-z0-9_.-]*(?:token|password|passwd|secret|api_?key|authorization|cookie|session)[A-Za-z0-9_.-]*)";

// Applies pattern to text, building each replacement with make(match).
template <typename F> std::string replace_all(std::string const& text, std::regex const& pattern, F&& make)
{
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.cbegin(), text.cend(), pattern), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        out += make(*it);
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    return out;
}

} // namespace

std::string redact(std::string_view message)
{
    using std::regex;
    static regex const url(
        R"re(\b([A-Za-z][A-Za-z0-9+.-]*://)([^\s/?#@"'<>]*@)?([^\s?#"'<>]*)(\?[^\s#"'<>]*)?(#[^\s"'<>]*)?)re");
    static regex const scheme_credential(R"re(\b((?:bearer|basic)\s+)[A-Za-z0-9._~+/=-]+)re", regex::icase);
    // "name": "value" (also with the name unquoted, as in a JavaScript object's text).
    static regex const json_member(
        std::string(R"re(("?))re") + secret_name + R"re(\1\s*:\s*"(?:[^"\\]|\\.)*")re", regex::icase);
    static regex const pair(std::string(R"re(\b()re") + secret_name +
                                R"re()(\s*[=:]\s*)("(?:[^"\\]|\\.)*"|'[^']*'|[^\s&,;"'\[{]+))re",
                            regex::icase);

    auto text = replace_all(std::string(message), url, [](std::smatch const& m) {
        std::string out = m[1].str();
        if (m[2].matched)
            out += std::string(hidden) + "@";
        out += m[3].str();
        if (m[4].matched)
            out += std::string("?") + hidden;
        if (m[5].matched)
            out += std::string("#") + hidden;
        return out;
    });
    text = replace_all(text, scheme_credential, [](std::smatch const& m) { return m[1].str() + hidden; });
    text = replace_all(text, json_member, [](std::smatch const& m) {
        auto whole = m[0].str();
        // Everything up to the value's opening quote stays.
        auto value_start = whole.find('"', whole.find(':'));
        return whole.substr(0, value_start) + "\"" + hidden + "\"";
    });
    text = replace_all(text, pair, [](std::smatch const& m) { return m[1].str() + m[2].str() + hidden; });
    return text;
}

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
    logger_for(target)->info("{}", redact(message));
}

void warn(std::string_view target, std::string_view message)
{
    logger_for(target)->warn("{}", redact(message));
}

void error(std::string_view target, std::string_view message)
{
    logger_for(target)->error("{}", redact(message));
}

} // namespace corvelin::log
