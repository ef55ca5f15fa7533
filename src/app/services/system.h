#pragma once

// Small plugins about the program and the system it runs on.
//
// "plugin:os|COMMAND" (no arguments):
//   platform -> "linux"        os_type -> "linux"      family -> "unix"
//   arch     -> the machine's architecture as the kernel names it ("x86_64", "aarch64")
//   version  -> the distribution's version (VERSION_ID of /etc/os-release, e.g. "12"),
//               else the kernel release
//   locale   -> the user's locale as a language tag ("en-US", "zh-CN"), or null when it is
//               "C"/"POSIX" or unset
//   exe_extension -> ""
//
// "plugin:app|COMMAND" (no arguments): name -> "Corvelin", version -> "1.13.0",
//   identifier -> "app.corvelin" (from the built-in configuration).
//
// "plugin:process|COMMAND":
//   exit    {code?}  -> ends the program with code (default 0) once the event loop ends;
//                       the answer may not reach the page
//   restart {}       -> ends the program and starts it again with the same arguments, once
//                       this process has gone (so the new one is the single instance)
//
// "plugin:log|log" {level, message}: writes message through the log facade under the
//   target "corvelin_front"; level is 1..5 or "trace", "debug", "info", "warn", "error".
//   Trace and debug are not written (the facade's level is Info). The facade redacts
//   tokens, passwords and URL queries. Answers null.
//
// Threads: handlers answer at once on the event loop.

#include <string>

namespace corvelin::app {

class ServiceHost;

void register_os_plugin(ServiceHost& app);
void register_app_plugin(ServiceHost& app);
void register_process_plugin(ServiceHost& app);
void register_log_plugin(ServiceHost& app);

// The language tag of a locale name ("zh_CN.UTF-8" -> "zh-CN"); empty for "C", "POSIX" or "".
std::string language_tag(std::string const& locale_name);

} // namespace corvelin::app
