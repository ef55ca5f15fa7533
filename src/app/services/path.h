#pragma once

// The path plugin: the application's folders and pure path-text operations
// (POSIX paths; nothing here touches the disk except resolve's current folder).
//
// Commands ("plugin:path|COMMAND"):
//   resolve_directory {directory}  -> the folder's absolute path; directory is one of
//                                     "appLocalData", "appData", "appLog", "appWebData".
//                                     Rejects a folder whose path is not UTF-8 ("... is not
//                                     UTF-8 and cannot be used"): JSON text cannot carry it.
//   join        {paths: [text]}    -> the parts joined with "/" (an absolute part starts over),
//                                     normalised
//   normalize   {path}             -> "." and ".." parts folded, repeated "/" merged, no
//                                     trailing "/" (except "/"); "" gives "."
//   resolve     {paths: [text]}    -> like join, made absolute against the current folder
//   dirname     {path}             -> the parent ("/a/b.mp3" -> "/a"); rejects a path without one
//   basename    {path, ext?}       -> the last part; with ext it is cut off when the name ends in it
//   extname     {path}             -> the extension without the dot ("mp3"); "" when there is none
//   is_absolute {path}             -> boolean
//
// Threads: handlers answer at once on the event loop.

namespace corvelin::app {

class ServiceHost;

void register_path_plugin(ServiceHost& app);

} // namespace corvelin::app
