#pragma once

// How a call from a page ends: its promise is fulfilled with a JSON value
// (Resolved) or rejected with one (Rejected). The commands' dispatcher and
// the application's framework answer with the same two.

namespace corvelin::command {

enum class Outcome { Resolved, Rejected };

} // namespace corvelin::command
