#pragma once

// The file-system plugin, limited to the scope of util/fs_scope.h:
// read and write in the application's data and local data folders, read only
// in folders the user picked in the folder dialog, nothing elsewhere. A call
// outside the scope is rejected with a text starting "fs: ".
//
// Paths are absolute texts. Commands ("plugin:fs|COMMAND"):
//   exists          {path}                    -> boolean
//   stat            {path}                    -> {isFile, isDirectory, isSymlink, size, mtime, atime,
//                                                 readonly, mode}; links are followed (isSymlink tells
//                                                 whether the path itself is one); times in ms since
//                                                 the epoch, mode the permission bits
//   size            {path}                    -> bytes of a file, or of every file below a folder
//                                                (links are not followed)
//   read_dir        {path}                    -> [{name, isFile, isDirectory, isSymlink}] of one level,
//                                                each describing the entry itself (a link to a folder
//                                                is isSymlink only)
//   read_file       {path}                    -> the bytes as one Base64 text (util/base64.h); a
//                                                regular file (also behind a link) of at most 64 MiB
//                                                (a larger one is refused: "... file larger than
//                                                64 MiB")
//   read_text_file  {path}                    -> the content as text (bytes that are not UTF-8 become
//                                                U+FFFD); a regular file of at most 64 MiB
//   write_file      {path, data, append?}     -> null; data is the bytes as one Base64 text, of at
//                                                most 64 MiB (more is refused before anything is
//                                                decoded or written: "... data larger than 64 MiB")
//   write_text_file {path, data, append?}     -> null; data is a string
//   mkdir           {path, recursive?}        -> null; recursive defaults to true
//   remove          {path, recursive?}        -> null; recursive defaults to false; a link is removed,
//                                                not what it leads to; the allowed folders themselves
//                                                cannot be removed
//   rename          {oldPath, newPath}        -> null
//   copy_file       {fromPath, toPath}        -> null; from may be read only, to must be writable
// Writing without append replaces the file atomically (temporary file, flush,
// rename); the parent folder must exist.
//
// Threads: handlers run on the event loop and hand the work to a task-runtime
// worker; calls may finish in any order. Whole-file reads of 1 MiB and more
// share one budget of answers held at once (util/memory_budget.h), each counted
// as the text it holds (a text's escapes included, see fs_read.h): beyond it
// they wait their turn, holding no worker, and each gives its share back once
// the web view has taken its reply.

#include "util/result.h"

#include <filesystem>
#include <string>

namespace corvelin::app {

class ServiceHost;

// The file in the data folder where picked folders are remembered.
inline constexpr char const* picked_folders_file = "picked-folders.json";

void register_fs_plugin(ServiceHost& app);

// For the folder dialog: after the user picked `folder`, the file-system plugin
// may read below it, in this start and the next ones. Any thread; blocks on a
// small disk write. Fails with the reason when the folder does not exist or
// the list cannot be saved. Call it only with what the user picked.
Result<void> remember_picked_folder(ServiceHost& app, std::filesystem::path const& folder);

} // namespace corvelin::app
