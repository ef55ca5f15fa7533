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
    settle(Outcome::Rejected, json_text_of("command ended without an answer"));
}

void CommandAnswer::resolve(std::string json_text)
{
    settle(Outcome::Resolved, std::move(json_text));
}

void CommandAnswer::reject(std::string json_text)
{
    settle(Outcome::Rejected, std::move(json_text));
}

void CommandAnswer::settle(Outcome outcome, std::string json_text)
{
    if (m_answered.exchange(true))
        return;
    if (m_deliver)
        m_deliver(outcome, std::move(json_text));
}

std::string json_text_of(std::string const& message)
{
    return json_string_text(message);
}

} // namespace corvelin::app
