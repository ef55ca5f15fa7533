#pragma once

// What the engine needs of the application: a way to send a named event to the
// window "main", and the player mutex that serialises every operation on the
// Player. The host implements it over its windows; tests and the headless
// driver implement it over standard output.
//
// Thread safety: emit_to_main may be called from any thread (the audio
// device's thread, the progress thread, runtime workers) and must not block on
// the player mutex; its failures are swallowed by the implementation.

#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

namespace corvelin::player {

class Player;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // payload_json is one complete JSON value.
    virtual void emit_to_main(std::string_view event, std::string payload_json) = 0;

    // The mutex around the one Player, owned by the application for its lifetime.
    virtual std::mutex& player_mutex() = 0;
    // The registered Player, or nothing before it is registered. Use it only
    // with player_mutex() held.
    virtual Player* player() = 0;

    // A plain line for the process's standard output (not a log record). Tools
    // whose standard output carries a protocol put it elsewhere.
    virtual void print_line(std::string_view line);
};

inline void AppHandle::print_line(std::string_view line)
{
    std::cout << line << std::endl;
}

} // namespace corvelin::player
