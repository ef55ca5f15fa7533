#pragma once

// The file-system plugin's whole-file reads ("plugin:fs|read_file",
// "plugin:fs|read_text_file", see fs.h) and the helpers its other commands
// share with them. Large answers wait their turn in a budget of answers held
// at once (util/memory_budget.h), each counted as the text it really holds.
//
// Thread safety: any thread; the work runs on task-runtime workers.

#include "app/command_call.h"
#include "util/memory_budget.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace corvelin::app {

// Rejects the call: throws CallError with the text "fs: COMMAND "PATH": REASON".
[[noreturn]] void fail(char const* command, std::filesystem::path const& path, std::string const& reason);

// Runs work that answers the call itself; what it throws rejects the call with its text.
void answering(CommandAnswer& answer, std::function<void()> const& work);

enum class FileContent {
    Bytes, // one Base64 text
    Text,  // one string; bytes that are not UTF-8 become U+FFFD
};

// Whole-file answers of files this large share the budget; smaller ones (covers, lyrics) go
// straight on.
inline constexpr std::uintmax_t budgeted_file_bytes = 1u << 20;

// Answers with the whole file at `path` (already checked against the scope) as `content`, or
// rejects with the reason ("fs: COMMAND "PATH": ..."). A file of budgeted_file_bytes and more
// first waits for its share of `budget`, holding no worker, counted as the answer's text: its
// Base64, or its string with the escapes JSON writes (up to six bytes for one of the file's).
// A text found longer than its share once read is let go and waits again for the share it
// needs. `answered` then gets the grant right after the answer was handed on, to keep until the
// page holds the reply; a rejected call drops it.
void answer_whole_file_read(std::shared_ptr<util::MemoryBudget> const& budget, char const* command,
                            std::filesystem::path path, FileContent content,
                            std::shared_ptr<CommandAnswer> answer,
                            std::function<void(util::MemoryBudget::Grant)> answered);

} // namespace corvelin::app
