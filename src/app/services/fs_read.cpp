#include "app/services/fs_read.h"

#include "app/services/plugin_args.h"
#include "platform/json/json_text.h"
#include "util/atomic_file.h"
#include "util/base64.h"

#include <exception>
#include <system_error>
#include <utility>

namespace corvelin::app {

namespace fs = std::filesystem;
using nlohmann::json;

void fail(char const* command, fs::path const& path, std::string const& reason)
{
    throw CallError(std::string("fs: ") + command + " \"" + path.string() + "\": " + reason);
}

void answering(CommandAnswer& answer, std::function<void()> const& work)
{
    try {
        work();
    } catch (CallError const& error) {
        answer.reject(json_text_of(error.what()));
    } catch (std::exception const& error) {
        answer.reject(json_text_of(std::string("fs: ") + error.what()));
    }
}

namespace {

std::string read_content(char const* command, fs::path const& path)
{
    // Answers to the page hold whole files; beyond the limit they would be unreasonably large.
    auto content = util::read_whole_file(path);
    if (content)
        return std::move(content).value();
    if (content.error().failure == util::ReadFailure::TooLarge)
        fail(command, path, "file larger than 64 MiB");
    fail(command, path, content.error().message);
}

// The bytes' Base64 is written straight into the one string that goes to the page, with room for
// the reply's frame: JSON by construction, never copied. One text rather than a number per byte:
// the answer stays a third larger than the file.
void answer_bytes(CommandAnswer& answer, std::string bytes)
{
    std::string text;
    text.reserve(util::base64_length(bytes.size()) + 2 + answer_frame_room);
    text += '"';
    util::append_base64(text, bytes);
    text += '"';
    bytes = std::string(); // the file goes before its answer is handed on
    answer.resolve_well_formed(std::move(text));
}

// The value goes before the answer is handed on: a file's answer is held once, not twice.
void answer_text(CommandAnswer& answer, json value)
{
    auto text = json_text(value);
    value = json();
    answer.resolve(std::move(text));
}

// What the answer of a file of this size is counted as before it is read: its Base64, or for
// text the string without escapes (the least it can be).
std::size_t least_answer_size(FileContent content, std::uintmax_t file_size)
{
    auto const size = static_cast<std::size_t>(file_size);
    return (content == FileContent::Bytes ? util::base64_length(size) : size) + 2;
}

void admitted_read(std::shared_ptr<util::MemoryBudget> const& budget, char const* command, fs::path path,
                   FileContent content, std::size_t share, std::shared_ptr<CommandAnswer> answer,
                   std::function<void(util::MemoryBudget::Grant)> answered)
{
    budget->admit(share, [budget, command, path, content, share, answer,
                          answered = std::move(answered)](util::MemoryBudget::Grant grant) mutable {
        answering(*answer, [&] {
            if (content == FileContent::Bytes) {
                answer_bytes(*answer, read_content(command, path));
            } else {
                json value(read_content(command, path));
                // Escapes grow a text past its file's size: a control character takes six bytes,
                // a byte that is not UTF-8 the three of U+FFFD. Such a text is not written within
                // the smaller share; it waits, holding nothing, for what it needs.
                if (auto const needed = json_text_length(value); needed > share) {
                    value = json();
                    grant.reset();
                    admitted_read(budget, command, std::move(path), content, needed, answer,
                                  std::move(answered));
                    return;
                }
                answer_text(*answer, std::move(value));
            }
            answered(std::move(grant));
        });
    });
}

} // namespace

void answer_whole_file_read(std::shared_ptr<util::MemoryBudget> const& budget, char const* command,
                            fs::path path, FileContent content, std::shared_ptr<CommandAnswer> answer,
                            std::function<void(util::MemoryBudget::Grant)> answered)
{
    // What is not a readable file is told by the read itself.
    std::error_code error;
    auto const size = fs::file_size(path, error);
    if (error || size < budgeted_file_bytes || size > util::whole_file_limit) {
        answering(*answer, [&] {
            auto bytes = read_content(command, path);
            if (content == FileContent::Bytes)
                answer_bytes(*answer, std::move(bytes));
            else
                answer_text(*answer, json(std::move(bytes)));
        });
        return;
    }
    admitted_read(budget, command, std::move(path), content, least_answer_size(content, size),
                  std::move(answer), std::move(answered));
}

} // namespace corvelin::app
