#pragma once

// One call of a command from a page (or from the test hook), as it reaches the
// program's dispatcher or a plugin. No GTK types here: the dispatcher and the
// commands only see text.
//
// Thread safety: a CommandCall may be moved to any thread. Its answer may be
// given from any thread, once; the framework hands it to the calling page on
// the event-loop thread. Answering never blocks.

#include "command/outcome.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace corvelin::app {

using command::Outcome;

class CommandAnswer {
public:
    // deliver receives the outcome and the JSON text exactly once; it is the
    // framework's hop back to the page and may be called from any thread.
    using Deliver = std::function<void(Outcome, std::string json_text)>;

    static std::shared_ptr<CommandAnswer> create(Deliver deliver);

    // An answer that nobody gave rejects the call, so a page never waits forever.
    ~CommandAnswer();

    CommandAnswer(CommandAnswer const&) = delete;
    CommandAnswer& operator=(CommandAnswer const&) = delete;

    // json_text is one complete JSON value ("null" for no result); a text that
    // is not one rejects the call instead ("command answered with malformed
    // JSON"). Only the first of resolve/reject counts; later ones are ignored.
    void resolve(std::string json_text);
    void reject(std::string json_text);
    // For a text that is JSON by the way it was written (a file's bytes as one
    // Base64 string): handed on without being parsed again, which for a large
    // answer would take more memory than the answer itself.
    void resolve_well_formed(std::string json_text);

    bool answered() const { return m_answered.load(); }

private:
    enum class Check { Parse, None };

    explicit CommandAnswer(Deliver deliver);
    void settle(Outcome outcome, std::string json_text, Check check);

    std::atomic<bool> m_answered{false};
    Deliver m_deliver;
};

struct CommandCall {
    std::string command;      // e.g. "loading_complete" or "plugin:fs|read_file"
    std::string args_json;    // the arguments exactly as the page sent them
    std::string window_label; // bound when the window was created, never taken from the page
    std::shared_ptr<CommandAnswer> answer;
};

// The program's own commands. Answers false when it does not know the command;
// the framework then rejects the call with its own text. When it answers true
// it owns the answer (it may answer later, from any thread).
using CommandHandler = std::function<bool(CommandCall)>;

// Spare capacity that lets the framework write its frame around an answer's text
// in place: a large answer reserved with this much room reaches the page without
// being copied.
inline constexpr std::size_t answer_frame_room = 32;

// The JSON text of a framework rejection message (a JSON string).
std::string json_text_of(std::string const& message);

} // namespace corvelin::app
