/*
 * Delivers one call's answer to the page exactly once. resolve, reject and the destructor all go
 * through settle, where an atomic flag lets only the first caller deliver, and a checked text that
 * does not parse becomes a rejection instead.
 */
#include "app/command_call.h"

#include "platform/json/json_text.h"

#include <nlohmann/json.hpp>

namespace corvelin::app {

std::shared_ptr<CommandAnswer> CommandAnswer::create(Deliver deliver)
{
    return std::shared_ptr<CommandAnswer>(new CommandAnswer(std::move(deliver)));
}

CommandAnswer::CommandAnswer(Deliver deliver) : m_deliver(std::move(deliver)) {}

CommandAnswer::~CommandAnswer()
{
    settle(Outcome::Rejected, json_text_of("command ended without an answer"), Check::None);
}

void CommandAnswer::resolve(std::string json_text)
{
    settle(Outcome::Resolved, std::move(json_text), Check::Parse);
}

void CommandAnswer::reject(std::string json_text)
{
    settle(Outcome::Rejected, std::move(json_text), Check::Parse);
}

void CommandAnswer::resolve_well_formed(std::string json_text)
{
    settle(Outcome::Resolved, std::move(json_text), Check::None);
}

void CommandAnswer::settle(Outcome outcome, std::string json_text, Check check)
{
    // exchange sets the flag and returns its old value in one step, so two threads answering at
    // once still deliver once, and the destructor's rejection is dropped once an answer was given.
    if (m_answered.exchange(true))
        return;
    // The page parses the answer; a command's broken JSON becomes a rejection, not a page error.
    if (check == Check::Parse && !nlohmann::json::accept(json_text)) {
        outcome = Outcome::Rejected;
        json_text = json_text_of("command answered with malformed JSON");
    }
    if (m_deliver)
        m_deliver(outcome, std::move(json_text));
}

std::string json_text_of(std::string const& message)
{
    return json_string_text(message);
}

} // namespace corvelin::app
