#pragma once

// Test builds only (the corvelin_testable program): a Unix socket at the path
// in $CORVELIN_TEST_HOOK through which tests drive the real program. One JSON
// request per line, one JSON answer per line:
//   {"op":"invoke","window":L,"command":C,"args":"<raw JSON>"[,"origin":"remote"]}
//       -> {"ok":true,"outcome":"resolved"|"rejected","value":"<raw JSON>"}
//   {"op":"state","window":L} -> {"ok":true,"exists":..,"visible":..,"width":..,"height":..,
//                                 "decorated":..,"resizable":..,"focused":..,"uri":..}
//   {"op":"windows"}                     -> {"ok":true,"labels":[...]}
//   {"op":"tray","id":ID}                -> {"ok":true,"found":bool}
//   {"op":"close","window":L}            -> {"ok":true}   (a close request, as the window manager sends)
//   {"op":"resize","window":L,"width":W,"height":H} -> {"ok":true}
//   {"op":"eval","window":L,"script":S}  -> {"ok":bool,"value":"<JSON or error text>"}
//       S is the body of an async function run in the page.
//   {"op":"painted","window":L}          -> {"ok":true,"painted":bool}  (a frame begun after the
//       request has been drawn and is in the X server; false without the window)
//   {"op":"emit_main","event":E,"payload":"<JSON>"} -> {"ok":true} (sent from a worker thread)
//   {"op":"reports_left_out"}            -> {"ok":true,"count":N} (progress reports a window already had)
// The command handler is wrapped with "__test_echo", which answers
// {"window": label, "args": "<raw args text>"} from a worker thread.
//
// Stand-in servers: when $CORVELIN_TEST_ENDPOINTS names a JSON file holding one object of
// address texts ({"backendBase": "http://127.0.0.1:PORT/sonrel", "syncHost": "ws://127.0.0.1:PORT",
// ...}, the names of the front end's endpoint record), every page finds that object as
// window.__CORVELIN_TEST_ENDPOINTS__ before its own scripts run; the front end's entry applies
// it before anything talks to the network.
//
// A visible window waits $CORVELIN_TEST_PAGE_WAIT_MS milliseconds for its page before it is shown
// anyway (10 minutes without the variable, so that a loaded machine never meets that path by
// chance; a test of that path sets it).
//
// Held pages: $CORVELIN_TEST_HOLD_PAGES names page paths, comma-separated ("/splashscreen,/index.html");
// the first request for each is not answered until the test lets it go:
//   {"op":"held_pages"} -> {"ok":true,"held":[...],"unanswered":[...]}  (asked for and held; named
//       and not answered yet, asked for or not; both sorted)
//   {"op":"release_page","path":P}       -> {"ok":true,"found":bool}   (answered on the event loop)
//
// A crash at a chosen write: $CORVELIN_TEST_END_AFTER_SAVE="<store file>:<N>" (".config:2") kills
// the process (SIGKILL) right after the Nth write of that store file has reached the disk, before
// the calls it answers are answered.

#include "app/application.h"
#include "app/command_call.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace corvelin::app::test_hook {

CommandHandler wrap_command_handler(CommandHandler inner);
void start(std::shared_ptr<Application> const& app);
// The page script that hands $CORVELIN_TEST_ENDPOINTS to the pages; empty without the variable.
// Throws std::runtime_error naming the file when it cannot be read or is not an object of texts.
std::string endpoints_page_script();
// A window's wait for its page. Throws std::runtime_error when the variable is not a number of
// milliseconds.
std::chrono::milliseconds page_wait();
// The gate that holds the pages $CORVELIN_TEST_HOLD_PAGES names; empty without the variable.
std::function<void(std::string const& path, std::function<void()> answer)> page_gate();
// The watch of store writes $CORVELIN_TEST_END_AFTER_SAVE asks for; empty without the variable.
// Throws std::runtime_error when the variable is not "<file>:<N>" with N at least 1.
std::function<void(std::string const& store)> store_saved();

} // namespace corvelin::app::test_hook
