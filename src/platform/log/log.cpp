#include "platform/log/log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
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

// A log file grows to this size, then starts afresh beside one older file.
constexpr std::size_t max_file_bytes = 40'000;
constexpr std::size_t kept_files = 1;

// A log file that cannot be opened leaves the console output alone; why is left in file_error.
std::vector<spdlog::sink_ptr> make_sinks(Settings const& settings, std::string& file_error)
{
    std::vector<spdlog::sink_ptr> sinks;
    if (settings.console == Console::StandardOutput)
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    else
        sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    if (settings.file) {
        try {
            std::filesystem::create_directories(settings.file->parent_path());
            sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                settings.file->string(), max_file_bytes, kept_files));
        } catch (std::exception const& error) {
            file_error = error.what();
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
    if (reg.sinks.empty()) {
        std::string no_file;
        reg.sinks = make_sinks({}, no_file);
    }
    auto [it, inserted] = reg.loggers.try_emplace(std::string(target));
    if (inserted) {
        it->second =
            std::make_shared<spdlog::logger>(std::string(target), reg.sinks.begin(), reg.sinks.end());
        it->second->set_level(spdlog::level::info);
        it->second->flush_on(spdlog::level::info);
    }
    return it->second;
}

constexpr std::string_view hidden = "[redacted]";

bool is_word(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_letter(char c)
{
    return std::isalpha(static_cast<unsigned char>(c));
}

// The characters a secret's name is made of ("client_secret", "x-api-key").
bool is_name_char(char c)
{
    return is_word(c) || c == '.' || c == '-';
}

bool is_one_of(char c, std::string_view set)
{
    return set.find(c) != std::string_view::npos;
}

char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view word)
{
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(text[at + i]) != word[i])
            return false;
    }
    return true;
}

// Whether a name holds one of the words that mark a secret, in any case.
bool names_a_secret(std::string_view name)
{
    static constexpr std::string_view words[] = {"token",  "password", "passwd",        "secret", "api_key",
                                                 "apikey", "cookie",   "authorization", "session"};
    for (std::size_t at = 0; at < name.size(); ++at) {
        for (auto word : words) {
            if (starts_with_ignoring_case(name, at, word))
                return true;
        }
    }
    return false;
}

// Every pass below is one left-to-right scan that never looks at a character
// more than a fixed number of times, so a long hostile line costs linear time.

// For each position, where a double-quoted string whose text begins there
// ends (the index of its closing quote), honouring backslash escapes; npos when
// it is never closed. A backslash escapes anything but a line break.
std::vector<std::size_t> string_ends(std::string_view text)
{
    constexpr auto none = std::string_view::npos;
    std::vector<std::size_t> ends(text.size() + 2, none);
    for (std::size_t i = text.size(); i-- > 0;) {
        char c = text[i];
        if (c == '"')
            ends[i] = i;
        else if (c == '\\')
            ends[i] = i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r' ? ends[i + 2] : none;
        else
            ends[i] = ends[i + 1];
    }
    return ends;
}

// Of a URL: the user information, the query and the fragment.
std::string redact_urls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_letter(text[i]) || (i > 0 && is_word(text[i - 1]))) {
            ++i;
            continue;
        }
        std::size_t scheme_end = i + 1;
        while (scheme_end < text.size() && (std::isalnum(static_cast<unsigned char>(text[scheme_end])) ||
                                            is_one_of(text[scheme_end], "+.-")))
            ++scheme_end;
        if (text.substr(scheme_end, 3) != "://") {
            // Every later start inside this run ends at the same place: skip it.
            i = scheme_end;
            continue;
        }
        std::size_t at = scheme_end + 3;
        out.append(text.substr(copied, at - copied));
        std::size_t user_end = at;
        while (user_end < text.size() && !is_space(text[user_end]) && !is_one_of(text[user_end], "/?#@\"'<>"))
            ++user_end;
        if (user_end < text.size() && text[user_end] == '@') {
            out.append(hidden).push_back('@');
            at = user_end + 1;
        }
        std::size_t path_end = at;
        while (path_end < text.size() && !is_space(text[path_end]) && !is_one_of(text[path_end], "?#\"'<>"))
            ++path_end;
        out.append(text.substr(at, path_end - at));
        at = path_end;
        if (at < text.size() && text[at] == '?') {
            while (at < text.size() && !is_space(text[at]) && !is_one_of(text[at], "#\"'<>"))
                ++at;
            out.append("?").append(hidden);
        }
        if (at < text.size() && text[at] == '#') {
            while (at < text.size() && !is_space(text[at]) && !is_one_of(text[at], "\"'<>"))
                ++at;
            out.append("#").append(hidden);
        }
        copied = i = at;
    }
    out.append(text.substr(copied));
    return out;
}

std::size_t skip_spaces(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

// The credential after "Bearer " or "Basic ".
std::string redact_scheme_credentials(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t word = 0;
        if (i == 0 || !is_word(text[i - 1])) {
            if (starts_with_ignoring_case(text, i, "bearer"))
                word = 6;
            else if (starts_with_ignoring_case(text, i, "basic"))
                word = 5;
        }
        if (word == 0) {
            ++i;
            continue;
        }
        std::size_t value = skip_spaces(text, i + word);
        std::size_t end = value;
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || is_one_of(text[end], "._~+/=-")))
            ++end;
        if (value == i + word || end == value) {
            ++i;
            continue;
        }
        out.append(text.substr(copied, value - copied)).append(hidden);
        copied = i = end;
    }
    out.append(text.substr(copied));
    return out;
}

// A found secret: the value from value_start to end gives way to replacement.
struct Replacement {
    std::size_t value_start;
    std::size_t end;
    std::string_view replacement;
};

// Offers every maximal run of name characters, left to right, to match(start,
// end), and makes the replacements it answers; the scan goes on after each.
template <typename Match> std::string replace_after_names(std::string_view text, Match match)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_name_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t name_end = i;
        while (name_end < text.size() && is_name_char(text[name_end]))
            ++name_end;
        std::size_t next = name_end;
        if (std::optional<Replacement> found = match(i, name_end)) {
            out.append(text.substr(copied, found->value_start - copied)).append(found->replacement);
            copied = next = found->end;
        }
        i = next;
    }
    out.append(text.substr(copied));
    return out;
}

constexpr auto none = std::string_view::npos;

// The value of a secret-named JSON member ("name": "value"), also with the
// name unquoted as in a JavaScript object's text. The value keeps its quotes.
std::string redact_json_members(std::string_view text)
{
    static std::string const quoted_hidden = "\"" + std::string(hidden) + "\"";
    auto ends = string_ends(text);
    return replace_after_names(text,
                               [&](std::size_t start, std::size_t name_end) -> std::optional<Replacement> {
                                   if (!names_a_secret(text.substr(start, name_end - start)))
                                       return std::nullopt;
                                   // With the name in quotes first, then without.
                                   bool quoted = start > 0 && text[start - 1] == '"' &&
                                                 name_end < text.size() && text[name_end] == '"';
                                   for (std::size_t after_name : {quoted ? name_end + 1 : none, name_end}) {
                                       if (after_name == none)
                                           continue;
                                       std::size_t colon = skip_spaces(text, after_name);
                                       if (colon >= text.size() || text[colon] != ':')
                                           continue;
                                       std::size_t open = skip_spaces(text, colon + 1);
                                       if (open < text.size() && text[open] == '"' && ends[open + 1] != none)
                                           return Replacement{open, ends[open + 1] + 1, quoted_hidden};
                                   }
                                   return std::nullopt;
                               });
}

// The value of a secret-named key=value or key: value pair.
std::string redact_pairs(std::string_view text)
{
    auto ends = string_ends(text);
    // A single-quoted value closes at the next quote; none after this one means none at all.
    auto last_single_quote = text.rfind('\'');
    return replace_after_names(
        text, [&](std::size_t run_start, std::size_t name_end) -> std::optional<Replacement> {
            // The name begins at its first word boundary ("-token" within "x-token").
            std::size_t start = run_start;
            while (start < name_end &&
                   (start == 0 ? !is_word(text[start]) : is_word(text[start - 1]) == is_word(text[start])))
                ++start;
            if (start == name_end || !names_a_secret(text.substr(start, name_end - start)))
                return std::nullopt;
            std::size_t separator = skip_spaces(text, name_end);
            if (separator >= text.size() || (text[separator] != '=' && text[separator] != ':'))
                return std::nullopt;
            std::size_t value = skip_spaces(text, separator + 1);
            if (value >= text.size())
                return std::nullopt;
            std::size_t value_end = none;
            if (text[value] == '"') {
                if (ends[value + 1] != none)
                    value_end = ends[value + 1] + 1;
            } else if (text[value] == '\'') {
                if (last_single_quote != none && last_single_quote > value)
                    value_end = text.find('\'', value + 1) + 1;
            } else {
                std::size_t end = value;
                while (end < text.size() && !is_space(text[end]) && !is_one_of(text[end], "&,;\"'[{"))
                    ++end;
                if (end > value)
                    value_end = end;
            }
            if (value_end == none)
                return std::nullopt;
            return Replacement{value, value_end, hidden};
        });
}

} // namespace

std::string redact(std::string_view message)
{
    // The passes run in this order: a later one sees what an earlier one left
    // ("accessToken: \"[redacted]\"" loses its quotes to the pair pass).
    auto text = redact_urls(message);
    text = redact_scheme_credentials(text);
    text = redact_json_members(text);
    return redact_pairs(text);
}

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// The characters a record writes out rather than carries: C1 controls (U+0080-U+009F), line and
// paragraph separators (U+2028, U+2029; a reader that splits lines there would read a forged
// record), the bidi controls that reorder the text around them (U+061C, U+200E-U+200F,
// U+202A-U+202E, U+2066-U+2069) and the invisible format characters that make one name read as
// another (U+00AD, U+180E, U+200B-U+200D, U+2060-U+2064, U+FEFF, the tags U+E0000-U+E007F).
bool written_out(char32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0xad || c == 0x61c || c == 0x180e ||
           (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xfeff || (c >= 0xe0000 && c <= 0xe007f);
}

// One of those characters whose UTF-8 bytes begin text, with the number of those bytes. Only
// the lead bytes of those characters are decoded, so most text costs one comparison a byte.
// None of these lead bytes begins an overlong form, and lead bytes are never continuation
// bytes, so these byte runs stand for these characters wherever they appear, also beside bytes
// that are not UTF-8.
struct Escaped {
    char32_t code_point;
    std::size_t length;
};

std::optional<Escaped> escaped_character(std::string_view text)
{
    auto byte = [&](std::size_t i) -> unsigned {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    };
    std::size_t length = 0;
    switch (byte(0)) {
    case 0xc2: // U+0080-U+00BF
    case 0xd8: // U+0600-U+063F
        length = 2;
        break;
    case 0xe1: // U+1000-U+1FFF
    case 0xe2: // U+2000-U+2FFF
    case 0xef: // U+F000-U+FFFF
        length = 3;
        break;
    case 0xf3: // U+C0000-U+FFFFF
        length = 4;
        break;
    default:
        return std::nullopt;
    }
    char32_t c = byte(0) & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return std::nullopt;
        c = c << 6 | (byte(i) & 0x3f);
    }
    if (!written_out(c))
        return std::nullopt;
    return Escaped{c, length};
}

void append_escaped_byte(std::string& out, unsigned char byte)
{
    switch (byte) {
    case '\n':
        out.append("\\n");
        break;
    case '\r':
        out.append("\\r");
        break;
    case '\t':
        out.append("\\t");
        break;
    default:
        out.append("\\x").push_back(hex_digits[byte >> 4]);
        out.push_back(hex_digits[byte & 0xf]);
    }
}

// "\uHHHH", and above U+FFFF "\UHHHHHHHH".
void append_escaped_code_point(std::string& out, char32_t c)
{
    bool wide = c > 0xffff;
    out.append(wide ? "\\U" : "\\u");
    for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4)
        out.push_back(hex_digits[(c >> shift) & 0xf]);
}

} // namespace

std::string escape_controls(std::string_view message)
{
    std::string out;
    out.reserve(message.size());
    for (std::size_t at = 0; at < message.size();) {
        auto byte = static_cast<unsigned char>(message[at]);
        if (byte < 0x20 || byte == 0x7f) {
            append_escaped_byte(out, byte);
            ++at;
            continue;
        }
        if (auto escaped = escaped_character(message.substr(at))) {
            append_escaped_code_point(out, escaped->code_point);
            at += escaped->length;
            continue;
        }
        out.push_back(message[at++]);
    }
    return out;
}

void configure(Settings const& settings)
{
    std::string file_error;
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.sinks = make_sinks(settings, file_error);
        for (auto& [name, logger] : reg.loggers)
            logger->sinks() = reg.sinks;
    }
    if (!file_error.empty())
        debug(target::host, "log file not opened: " + file_error);
}

namespace {

// What a record carries of a message.
std::string written(std::string_view message)
{
    return escape_controls(redact(message));
}

} // namespace

void debug(std::string_view target, std::string_view message)
{
    auto logger = logger_for(target);
    if (logger->should_log(spdlog::level::debug))
        logger->debug("{}", written(message));
}

void info(std::string_view target, std::string_view message)
{
    logger_for(target)->info("{}", written(message));
}

void warn(std::string_view target, std::string_view message)
{
    logger_for(target)->warn("{}", written(message));
}

void error(std::string_view target, std::string_view message)
{
    logger_for(target)->error("{}", written(message));
}

} // namespace corvelin::log
