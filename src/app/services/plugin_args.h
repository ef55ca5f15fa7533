#pragma once

// Reading a plugin command's argument object. Each reader answers the value or
// throws CallError with a text naming the field; handlers turn a CallError
// (also thrown for other refusals) into a rejection with its text.

#include "app/command_call.h"
#include "platform/json/json_text.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvelin::app {

struct CallError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The arguments as one JSON object.
inline nlohmann::json parse_arguments(std::string_view args_json)
{
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (!args.is_object())
        throw CallError("the arguments must be one JSON object");
    return args;
}

// The string as it is inside args, not a copy (a file's bytes may be large).
inline std::string const& string_argument_in(nlohmann::json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end() || !it->is_string())
        throw CallError(std::string("argument \"") + name + "\" must be a string");
    return it->get_ref<std::string const&>();
}

inline std::string string_argument(nlohmann::json const& args, char const* name)
{
    return string_argument_in(args, name);
}

inline std::optional<bool> optional_bool_argument(nlohmann::json const& args, char const* name)
{
    auto it = args.find(name);
    if (it == args.end() || it->is_null())
        return std::nullopt;
    if (!it->is_boolean())
        throw CallError(std::string("argument \"") + name + "\" must be a boolean");
    return it->get<bool>();
}

// Runs body with the call's argument object: its value resolves the call, a
// CallError rejects it with the error's text.
inline void answer_call(CommandCall const& call,
                        std::function<nlohmann::json(nlohmann::json const&)> const& body)
{
    try {
        call.answer->resolve(json_text(body(parse_arguments(call.args_json))));
    } catch (CallError const& error) {
        call.answer->reject(json_text_of(error.what()));
    }
}

} // namespace corvelin::app
