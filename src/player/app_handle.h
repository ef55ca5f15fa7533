#pragma once

// What the engine needs of the application: a way to send a named event to the
// window "main", and the one guarded way to the Player (with_player), whose
// mutex serialises every operation on it. The host implements it over its windows; tests and the headless
// driver implement it over standard output.
//
// Thread safety: emit_to_main may be called from any thread (the audio
// device's thread, the progress thread, runtime workers) and must not block on
// the player mutex; its failures are swallowed by the implementation.

#include <functional>
#include <iostream>
#include <string>
#include <string_view>

namespace corvelin::player {

class Player;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // payload_json is one complete JSON value.
    virtual void emit_to_main(std::string_view event, std::string payload_json) = 0;

    // Runs fn with the player mutex held, on the calling thread, given the
    // registered Player or nullptr before one is registered. The mutex is the
    // application's for its lifetime; fn must not call with_player again.
    virtual void with_player(std::function<void(Player*)> const& fn) = 0;

    // A plain line for the process's standard output (not a log record). Tools
    // whose standard output carries a protocol put it elsewhere.
    virtual void print_line(std::string_view line);
};

inline void AppHandle::print_line(std::string_view line)
{
    std::cout << line << std::endl;
}

} // namespace corvelin::player
