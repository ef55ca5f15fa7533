#pragma once

// The key/value store plugin: flat JSON files of the application, one object
// per file, in the application data directory (the front end keeps its
// settings in ".config").
//
// A store is addressed by its file name ("path"), which must be a plain name
// inside the application data directory: no folders, not "." or "..". The
// first call naming a store loads it (a missing file is an empty store); it
// stays loaded for the life of the process.
//
// Commands ("plugin:store|COMMAND"); every argument object carries "path":
//   load    {path[, emptyIsDamage]} -> null; rejects when the file is corrupt (below);
//                                  with emptyIsDamage true a file that holds no entry
//                                  (empty, or an empty object) is corrupt too: a store
//                                  whose writer never leaves it so (the settings)
//   get     {path, key}         -> the stored value, or null when the key is absent
//   has     {path, key}         -> true when the key is present (even holding null)
//   set     {path, key, value}  -> null once the file holds the change; rejects a value
//                                  nested deeper than max_store_value_nesting (below)
//   delete  {path, key}         -> true when the key was present; answered once saved
//   keys    {path}              -> [key, ...] in insertion order
//   values  {path}              -> [value, ...]
//   entries {path}              -> [[key, value], ...]
//   length  {path}              -> number of keys
//   clear   {path}              -> null once saved; every key removed
//   reset   {path}              -> the same as clear (stores here have no defaults)
//   reload  {path}              -> null; the file read again (changes already saved stay)
//   save    {path}              -> null once the file is written
//   asides  {path}              -> [file name, ...] the store's copies set aside as corrupt
//                                  ("<path>.corrupt-..."), sorted
//
// Save policy: every change is written before its call is answered; changes
// that arrive together are written once. Writes are atomic (temporary file,
// flushed, renamed over the old one), so a crash leaves the old or the new file.
//
// A file that is not a JSON object is corrupt, and so is one nested deeper than
// max_json_nesting, larger than util::whole_file_limit, or not a regular file
// (a folder, FIFO or device, also behind a link): the call that loads it is
// rejected with "store <name> is corrupt (<reason>); it was moved aside to
// <name>.corrupt-<UTC time>", the file (a link itself, not its target) is
// renamed to that name (never deleted), the warning is logged, and the store
// is not loaded, so the next call starts from an empty store.
//
// A value the file could not read back is refused: the file's own object is
// one of the max_json_nesting levels it is read with, so a value nests at most
// max_store_value_nesting levels (each array or object one). The call is
// rejected with "cannot set \"<key>\" in store <name>: ..." naming the bound,
// and nothing changes in memory or on disk.
//
// A change the file does not take (the folder read-only, a folder in the
// file's place) rejects its call with "cannot save store <name>: <reason>"
// and is logged as a warning; the change stays in memory and is written
// with the next one that succeeds. Only the calls of that store are rejected;
// those of other stores written at the same time are answered by their own
// files.
//
// Threads: handlers run on the event loop and only queue work; the file work
// runs on a task-runtime worker, one call after another in call order.

#include <nlohmann/json.hpp>

#include "platform/json/json_text.h"
#include "util/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelin::app {

class ServiceHost;

struct StoreError {
    std::string message;
};

// The deepest value a store keeps: one level under its file's own object.
inline constexpr int max_store_value_nesting = max_json_nesting - 1;

// Whether a file that holds no entry is a valid empty store or damage.
enum class EmptyFile { Valid, Damaged };

// One store file in memory. Not thread safe: one owner at a time.
class StoreFile {
public:
    // Loads `file` (missing: empty). A corrupt file is moved aside and reported.
    static Result<std::unique_ptr<StoreFile>, StoreError> open(std::filesystem::path file,
                                                               EmptyFile empty = EmptyFile::Valid);

    nlohmann::ordered_json const& entries() const { return m_entries; }
    std::optional<nlohmann::json> get(std::string const& key) const;
    // Refuses, changing nothing, a value nested deeper than max_store_value_nesting.
    Result<void, StoreError> set(std::string const& key, nlohmann::json value);
    bool erase(std::string const& key);
    void clear();

    bool dirty() const { return m_dirty; }
    // Writes the file when something changed since the last save (always when forced).
    Result<void, StoreError> save(bool force = false);
    // Replaces the entries with the file's.
    Result<void, StoreError> reload();

private:
    explicit StoreFile(std::filesystem::path file) : m_file(std::move(file)) {}

    std::filesystem::path m_file;
    nlohmann::ordered_json m_entries = nlohmann::ordered_json::object();
    bool m_dirty = false;
};

// Checks a store name; fails for a name that could leave the data directory.
Result<void> check_store_name(std::string const& name);

// The names of the copies of store `name` set aside in folder, sorted.
std::vector<std::string> set_aside_copies(std::filesystem::path const& folder, std::string const& name);

// Told the store's name after each write of a store file that changed it, on the
// worker, before the calls it answers are answered (test builds end the process
// there).
using StoreSaved = std::function<void(std::string const& name)>;

void register_store_plugin(ServiceHost& app, StoreSaved saved = {});

} // namespace corvelin::app
