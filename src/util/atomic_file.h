#pragma once

// Whole-file replacement that a crash cannot leave half-written: the bytes go
// to a temporary file beside the target, which is flushed to disk and then
// renamed over the target; the folder is flushed too, so the rename survives.
// Beside it the bounded read of a whole file, and the move that keeps a damaged
// file aside.
//
// Thread safety: any thread; blocks on disk I/O. Two writers of the same
// target must be serialised by the caller (the last rename wins).

#include "util/result.h"

#include <cstdint>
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

// The most a whole-file read takes in: a state file, or a file handed whole to a page.
inline constexpr std::uintmax_t whole_file_limit = std::uintmax_t{64} << 20;

enum class ReadFailure {
    Missing,    // nothing at the path (or a link to nothing)
    CannotOpen, // there, but not opened (permissions, a loop of links)
    NotRegular, // a folder, FIFO, socket or device, also when reached through a link
    TooLarge,   // more than the limit, by its size or by what reading it gave
    CannotRead, // opened, then a read failed
};

// Whether the failure is the file's own fault (a state file is then moved aside) rather than
// the path being out of reach.
inline bool is_damage(ReadFailure failure)
{
    return failure == ReadFailure::NotRegular || failure == ReadFailure::TooLarge;
}

struct ReadError {
    ReadFailure failure;
    std::string message; // names the path and the reason
};

// Reads a whole regular file of at most `limit` bytes; a link is followed and
// must end at a regular file. Never blocks on a FIFO and never opens a
// terminal as its controlling one.
Result<std::string, ReadError> read_whole_file(std::filesystem::path const& path,
                                               std::uintmax_t limit = whole_file_limit);

// Renames a damaged file (a link itself, never its target) to a free name
// beside it, "<name>.corrupt-<UTC time>[-N]", so nothing the user had is lost;
// answers that name.
Result<std::filesystem::path> move_aside(std::filesystem::path const& file);
// What move_aside puts between the name and the time.
inline constexpr char const* moved_aside_infix = ".corrupt-";

} // namespace corvelin::util
