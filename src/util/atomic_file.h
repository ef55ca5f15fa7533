#pragma once

// Whole-file replacement that a crash cannot leave half-written: the bytes go
// to a temporary file beside the target, which is flushed to disk and then
// renamed over the target; the folder is flushed too, so the rename survives.
//
// Thread safety: any thread; blocks on disk I/O. Two writers of the same
// target must be serialised by the caller (the last rename wins).

#include "util/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace corvelin::util {

// Fails with the error's text. The folder must exist. The temporary file is
// made afresh (never through a link left at its name) and gets the
// permissions given.
Result<void> write_file_atomically(std::filesystem::path const& target, std::string_view bytes,
                                   std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);

// Reads a whole file; fails when it cannot be opened or read.
Result<std::string> read_whole_file(std::filesystem::path const& path);

} // namespace corvelin::util
