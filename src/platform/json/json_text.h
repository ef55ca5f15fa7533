#pragma once

// JSON text of values that may carry bytes from outside the program: links
// and arguments of a start, file names, HTTP headers, drive and WebDAV
// answers, picked paths. Such bytes need not be UTF-8, and the library's
// default dump() throws on them; here each invalid byte becomes U+FFFD, so
// building JSON never aborts the program. Every JSON text the native half
// writes goes through json_text().

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvelin {

// indent -1 is the compact form; 2 writes a file people may read.
template <typename Json>
requires requires
{
    typename Json::error_handler_t;
}
std::string json_text(Json const& value, int indent = -1)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// The length of json_text(value) in its compact form, counted as the library writes it (every
// escape, each invalid byte's U+FFFD) without holding the text.
template <typename Json>
requires requires
{
    typename Json::error_handler_t;
}
std::size_t json_text_length(Json const& value)
{
    struct Counter : nlohmann::detail::output_adapter_protocol<char> {
        std::size_t length = 0;
        void write_character(char) override { ++length; }
        void write_characters(char const*, std::size_t count) override { length += count; }
    };
    auto counter = std::make_shared<Counter>();
    nlohmann::detail::serializer<Json> writer(counter, ' ', Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return counter->length;
}

// The JSON text of one string.
inline std::string json_string_text(std::string_view text)
{
    return json_text(nlohmann::json(std::string(text)));
}

// Texts from outside (a request line, a state file) nest a few levels; anything deeper is
// refused before it is parsed, since writing a value out again recurses once per level.
inline constexpr int max_json_nesting = 64;

// Whether the text nests arrays and objects deeper than max_json_nesting; brackets inside
// strings do not count.
inline bool json_nests_too_deeply(std::string_view text)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_json_nesting)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Whether a value nests arrays and objects deeper than `levels`, counted as json_nests_too_deeply
// counts its text: each array or object, empty or not, is one level. Looks no deeper than that.
template <typename Json>
requires requires
{
    typename Json::error_handler_t;
}
bool json_value_nests_deeper_than(Json const& value, int levels)
{
    if (!value.is_structured())
        return false;
    if (levels <= 0)
        return true;
    for (auto const& element : value)
        if (json_value_nests_deeper_than(element, levels - 1))
            return true;
    return false;
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD:
// for outside text the program keeps and hands on (a link of a start).
inline std::string valid_utf8(std::string_view text)
{
    return nlohmann::json::parse(json_string_text(text)).get<std::string>();
}

} // namespace corvelin
