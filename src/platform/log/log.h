#pragma once

// The one log facade of the native half. Records carry a target (the module
// they come from, e.g. "corvelin_lib::player") and are written at level Info
// or above to standard output and to a file in the application's log directory.
// Debug records (an error a caller deliberately drops) sit below that level:
// they reach neither output.
//
// Every message passes redact() before it is written, whoever logs it: log
// lines never carry a token, a password or the query of a URL. Then its
// control characters are escaped (escape_controls()), so a logged value such
// as a file name cannot end a record and forge the next one, nor turn the
// text around it backwards or hide characters where the log is read.
//
// Thread safety: every function may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvelin::log {

enum class Console {
    StandardOutput,
    StandardError, // for tools whose standard output carries a protocol
};

struct Settings {
    Console console = Console::StandardOutput;
    // When set, records are also appended to this file (its folder is created).
    std::optional<std::filesystem::path> file;
};

// Replaces the outputs of every target; call it at start-up, before other threads
// log. Without a call, records go to standard output.
void configure(Settings const&);

// The message with secrets taken out, each replaced by "[redacted]":
//   - of a URL (scheme://...), the user information, the query and the fragment
//     ("https://h/p?access_token=x" -> "https://h/p?[redacted]");
//   - the credential after "Bearer " or "Basic ";
//   - the value of a JSON member or a key=value / key: value pair whose name
//     contains token, password, passwd, secret, api_key / apikey, authorization,
//     cookie or session (any case: "refreshToken", "client_secret").
std::string redact(std::string_view message);

// The message with each control character written out: "\n", "\r" and "\t",
// every other one below U+0020 and DEL as "\xHH"; the C1 controls
// (U+0080-U+009F), the line and paragraph separators U+2028-U+2029, the bidi
// controls U+061C, U+200E-U+200F, U+202A-U+202E and U+2066-U+2069, and the
// invisible format characters U+00AD, U+180E, U+200B-U+200D, U+2060-U+2064
// and U+FEFF as "\uHHHH"; the tag characters U+E0000-U+E007F as "\UHHHHHHHH"
// (upper-case hex digits in all). Other characters stay as they are, and so
// does each byte that is not part of well-formed UTF-8 (a lone 0x85 is no
// character, so no C1 control).
std::string escape_controls(std::string_view message);

void debug(std::string_view target, std::string_view message);
void info(std::string_view target, std::string_view message);
void warn(std::string_view target, std::string_view message);
void error(std::string_view target, std::string_view message);

namespace target {
inline constexpr std::string_view host = "corvelin_lib";
inline constexpr std::string_view player = "corvelin_lib::player";
inline constexpr std::string_view stream = "corvelin_lib::player::stream";
// Records the front end sends through the log plugin.
inline constexpr std::string_view front = "corvelin_front";
} // namespace target

} // namespace corvelin::log
