/*
 * Keeps the page's key-value stores as JSON object files in the application data folder and serves
 * the "plugin:store|" commands on them. StoreService::run queues every command on one serial
 * queue. Each task loads its store on first use, runs the command's body against its StoreFile,
 * and answers read commands at once. Write commands park their answer in m_waiting and schedule a
 * single flush behind the calls already queued. The flush saves every dirty store, then answers
 * each waiting call by its own store's save. A file that cannot be read as an object is moved
 * aside, never deleted, and its load fails with the reason.
 */
#include "app/services/store.h"

#include "app/services/fs.h"
#include "app/services/plugin_args.h"
#include "app/services/service_host.h"
#include "platform/json/json_text.h"
#include "platform/log/log.h"
#include "util/atomic_file.h"
#include "util/serial_queue.h"

#include <algorithm>
#include <map>
#include <vector>

namespace corvelin::app {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The entries of a store file's text; a corrupt text gives the reason instead.
Result<ordered_json> parse_entries(std::string const& text, EmptyFile empty)
{
    // An empty file is an empty store unless the caller asked for emptyIsDamage. In that case both
    // an empty text and an empty object count as damage.
    if (text.empty())
        return empty == EmptyFile::Damaged ? Result<ordered_json>(Error{"empty"}) : ordered_json::object();
    // The nesting check runs before parsing, so a text that nests too deeply fails with its own
    // reason and never reaches the parser.
    if (json_nests_too_deeply(text))
        return Error{"nested deeper than " + std::to_string(max_json_nesting) + " levels"};
    // A malformed text yields a discarded value rather than throwing. ordered_json keeps keys in
    // file order, which keys, values and entries then report.
    auto entries = ordered_json::parse(text, nullptr, false);
    if (entries.is_discarded())
        return Error{"not valid JSON"};
    if (!entries.is_object())
        return Error{"not a JSON object"};
    if (entries.empty() && empty == EmptyFile::Damaged)
        return Error{"holds no entry"};
    return entries;
}

Result<ordered_json, StoreError> read_entries(std::filesystem::path const& file, EmptyFile empty)
{
    auto name = file.filename().string();
    auto text = util::read_whole_file(file);
    // A missing file is an empty store, so nothing is written until a save finds it dirty.
    if (!text && text.error().failure == util::ReadFailure::Missing)
        return ordered_json::object();
    // A read failure that is_damage does not flag is reported without touching the file. Damaged
    // reads fall through and are moved aside like bad text.
    if (!text && !util::is_damage(text.error().failure))
        return StoreError{"cannot read store " + name + ": " + text.error().message};
    auto parsed =
        text ? parse_entries(text.value(), empty) : Result<ordered_json>(Error{text.error().message});
    if (parsed)
        return std::move(parsed).value();
    // Never drop what the user had: the file stays, under a name that says why.
    auto aside = util::move_aside(file);
    if (!aside)
        return StoreError{"store " + name + " is corrupt (" + parsed.error().message + ") and " +
                          aside.error().message};
    auto message = "store " + name + " is corrupt (" + parsed.error().message + "); it was moved aside to " +
                   aside.value().filename().string();
    log::warn(log::target::host, message);
    return StoreError{message};
}

// The plugin's state. Only tasks of m_queue touch the stores and the pending answers.
class StoreService : public std::enable_shared_from_this<StoreService> {
public:
    StoreService(std::filesystem::path folder, StoreSaved saved)
        : m_folder(std::move(folder)), m_queue(util::SerialQueue::create()), m_saved(std::move(saved))
    {}

    using Body = std::function<json(StoreFile&, json const& args)>;
    enum class Writes { No, Yes };

    // Queues one call: finds or loads the store, runs body, answers (after the
    // next save when it changed something).
    void run(PluginCall call, Writes writes, Body body)
    {
        // The task holds a shared_ptr to the service, which keeps it alive while tasks remain
        // queued. Argument errors, store errors and JSON exceptions thrown from a body all become
        // rejections.
        m_queue->push([self = shared_from_this(), call = std::move(call), writes, body = std::move(body)] {
            auto answer = call.call.answer;
            try {
                auto args = parse_arguments(call.call.args_json);
                auto name = string_argument(args, "path");
                // emptyIsDamage matters only when this call first loads the store. Later calls
                // find the store already cached in m_stores.
                auto empty = optional_bool_argument(args, "emptyIsDamage").value_or(false)
                                 ? EmptyFile::Damaged
                                 : EmptyFile::Valid;
                auto store = self->find_or_load(name, empty);
                if (!store) {
                    answer->reject(json_text_of(store.error().message));
                    return;
                }
                auto result = body(*store.value(), args);
                // A write command's body has already changed memory here, and its answer waits for
                // the save.
                if (writes == Writes::No) {
                    answer->resolve(json_text(result));
                    return;
                }
                // The result text is kept with the store it touched, so flush can answer this call
                // by that store's save alone.
                self->m_waiting.push_back({std::move(answer), json_text(result), store.value()});
                self->schedule_flush();
            } catch (CallError const& error) {
                answer->reject(json_text_of(error.what()));
            } catch (json::exception const& error) {
                answer->reject(json_text_of(std::string("store: ") + error.what()));
            }
        });
    }

private:
    Result<StoreFile*, StoreError> find_or_load(std::string const& name, EmptyFile empty)
    {
        // The name is checked before the lookup, so a refused name is never loaded or cached.
        if (auto checked = check_store_name(name); !checked)
            return StoreError{checked.error().message};
        auto it = m_stores.find(name);
        if (it != m_stores.end())
            return it->second.get();
        std::error_code error;
        // The error code is ignored, so a folder that cannot be made shows up only through the
        // later file operations.
        std::filesystem::create_directories(m_folder, error);
        auto opened = StoreFile::open(m_folder / name, empty);
        // A store that fails to open is not cached, so the next call with that name tries again.
        // If the bad file was moved aside, that retry finds it missing and starts empty.
        if (!opened)
            return std::move(opened).error();
        auto* store = opened.value().get();
        m_stores.emplace(name, std::move(opened).value());
        return store;
    }

    // Queued behind the calls already waiting, so a burst of changes is written once.
    void schedule_flush()
    {
        // Every write that runs before the flush task shares that one flush. Example: three set
        // calls queued back to back. The first pushes a flush behind the other two, and that
        // single flush answers all three.
        if (m_flush_queued)
            return;
        m_flush_queued = true;
        m_queue->push([self = shared_from_this()] { self->flush(); });
    }

    // Each waiting call is answered by its own store's save.
    void flush()
    {
        // Cleared first, so a write arriving after this flush runs schedules a new one.
        m_flush_queued = false;
        std::map<StoreFile const*, StoreError> failures;
        // Every cached store is offered a save, and a clean store writes nothing. changed is read
        // before save because a successful save clears the dirty flag. m_saved hears only about
        // stores whose content changed.
        for (auto& [name, store] : m_stores) {
            bool changed = store->dirty();
            if (auto saved = store->save(); !saved) {
                log::warn(log::target::host, saved.error().message);
                failures.emplace(store.get(), std::move(saved).error());
            } else if (changed && m_saved) {
                m_saved(name);
            }
        }
        // The vector is moved out before answering, and clear leaves m_waiting empty and ready for
        // the next burst.
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto& [answer, result, store] : waiting) {
            // A call is rejected only when its own store failed to save. Calls on other stores
            // resolve with the result computed earlier.
            if (auto failure = failures.find(store); failure != failures.end())
                answer->reject(json_text_of(failure->second.message));
            else
                answer->resolve(result);
        }
    }

    struct Waiting {
        std::shared_ptr<CommandAnswer> answer;
        std::string result;
        StoreFile const* store; // owned by m_stores, which keeps every store for the process's life
    };

    std::filesystem::path m_folder;
    std::shared_ptr<util::SerialQueue> m_queue;
    StoreSaved m_saved;
    // Queue tasks only.
    std::map<std::string, std::unique_ptr<StoreFile>> m_stores;
    std::vector<Waiting> m_waiting;
    // True from schedule_flush until the flush task starts.
    bool m_flush_queued = false;
};

} // namespace

// A StoreFile is built only once its file read as a valid object or was found missing. Its entries
// keep the file's key order.
Result<std::unique_ptr<StoreFile>, StoreError> StoreFile::open(std::filesystem::path file, EmptyFile empty)
{
    auto entries = read_entries(file, empty);
    if (!entries)
        return std::move(entries).error();
    auto store = std::unique_ptr<StoreFile>(new StoreFile(std::move(file)));
    store->m_entries = std::move(entries).value();
    return store;
}

// Returns a converted json copy, so callers never hold a reference into the entries.
std::optional<json> StoreFile::get(std::string const& key) const
{
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return std::nullopt;
    return json(*it);
}

Result<void, StoreError> StoreFile::set(std::string const& key, json value)
{
    // Checked here rather than when the file is written: a value the next start would call corrupt
    // must not cost the entries beside it.
    if (json_value_nests_deeper_than(value, max_store_value_nesting))
        return StoreError{"cannot set " + json_string_text(key) + " in store " + m_file.filename().string() +
                          ": the value nests deeper than " + std::to_string(max_store_value_nesting) +
                          " levels, and the file, whose own object is one more, is read back with at most " +
                          std::to_string(max_json_nesting)};
    // An existing key is replaced in its place in the order, and a new key goes last. The store is
    // marked dirty even when the value did not change.
    m_entries[key] = ordered_json(std::move(value));
    m_dirty = true;
    return {};
}

bool StoreFile::erase(std::string const& key)
{
    // Only an actual removal marks the store dirty, so deleting a missing key answers false and
    // writes no file.
    bool erased = m_entries.erase(key) > 0;
    m_dirty = m_dirty || erased;
    return erased;
}

void StoreFile::clear()
{
    // Clearing an empty store leaves the dirty flag as it was.
    m_dirty = m_dirty || !m_entries.empty();
    m_entries = ordered_json::object();
}

Result<void, StoreError> StoreFile::save(bool force)
{
    // force lets the save command rewrite a clean store's file from memory.
    if (!m_dirty && !force)
        return {};
    auto text = json_text(m_entries, 2);
    if (auto written = util::write_file_atomically(m_file, text); !written)
        return StoreError{"cannot save store " + m_file.filename().string() + ": " + written.error().message};
    m_dirty = false;
    return {};
}

Result<void, StoreError> StoreFile::reload()
{
    // Reload treats an empty file as valid, whatever emptyIsDamage the store was opened with.
    auto entries = read_entries(m_file, EmptyFile::Valid);
    if (!entries) {
        // The file was moved aside: what is in memory is all that is left, and it is valid.
        m_dirty = true;
        return std::move(entries).error();
    }
    // Unsaved changes in memory are dropped in favour of the file's entries.
    m_entries = std::move(entries).value();
    m_dirty = false;
    return {};
}

Result<void> check_store_name(std::string const& name)
{
    // Refuses names that would leave the folder or that hold a NUL byte. Only "/" is treated as a
    // separator.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return Error{"store path must be a file name in the application data directory: \"" + name + "\""};
    // picked_folders_file lives in the same folder but is reserved, so the page can neither read
    // nor overwrite it as a store.
    if (name == picked_folders_file)
        return Error{"store \"" + name + "\" is kept by the program"};
    return {};
}

// Lists the file names in folder that start with name followed by util::moved_aside_infix, sorted
// by name. A directory error ends the list with whatever was found before it.
std::vector<std::string> set_aside_copies(std::filesystem::path const& folder, std::string const& name)
{
    std::vector<std::string> copies;
    auto const prefix = name + util::moved_aside_infix;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (auto file = it->path().filename().string(); file.starts_with(prefix))
            copies.push_back(file);
    std::sort(copies.begin(), copies.end());
    return copies;
}

void register_store_plugin(ServiceHost& app, StoreSaved saved)
{
    auto folder = app.paths().data;
    // One service backs every command's handler, so all commands on all stores share one queue and
    // its ordering.
    auto service = std::make_shared<StoreService>(folder, std::move(saved));
    using Writes = StoreService::Writes;
    auto add = [&](char const* command, Writes writes, StoreService::Body body) {
        app.plugins().add(std::string("plugin:store|") + command,
                          [service, writes, body = std::move(body)](PluginCall call) {
                              service->run(std::move(call), writes, body);
                          });
    };
    auto key_of = [](json const& args) { return string_argument(args, "key"); };

    // load only opens the store, so a corrupt file is reported, and moved aside, on this call.
    add("load", Writes::No, [](StoreFile&, json const&) { return json(nullptr); });
    add("get", Writes::No, [key_of](StoreFile& store, json const& args) {
        return store.get(key_of(args)).value_or(json(nullptr));
    });
    add("has", Writes::No,
        [key_of](StoreFile& store, json const& args) { return json(store.get(key_of(args)).has_value()); });
    add("set", Writes::Yes, [key_of](StoreFile& store, json const& args) {
        auto key = key_of(args);
        auto value = args.find("value");
        // A missing "value" stores null.
        if (auto set = store.set(key, value == args.end() ? json(nullptr) : *value); !set)
            throw CallError(set.error().message);
        return json(nullptr);
    });
    add("delete", Writes::Yes,
        [key_of](StoreFile& store, json const& args) { return json(store.erase(key_of(args))); });
    add("keys", Writes::No, [](StoreFile& store, json const&) {
        auto keys = json::array();
        for (auto const& [key, value] : store.entries().items())
            keys.push_back(key);
        return keys;
    });
    add("values", Writes::No, [](StoreFile& store, json const&) {
        auto values = json::array();
        for (auto const& [key, value] : store.entries().items())
            values.push_back(json(value));
        return values;
    });
    add("entries", Writes::No, [](StoreFile& store, json const&) {
        auto entries = json::array();
        for (auto const& [key, value] : store.entries().items())
            entries.push_back(json::array({key, json(value)}));
        return entries;
    });
    add("length", Writes::No, [](StoreFile& store, json const&) { return json(store.entries().size()); });
    // clear and reset share one body and both empty the store.
    for (auto const* command : {"clear", "reset"})
        add(command, Writes::Yes, [](StoreFile& store, json const&) {
            store.clear();
            return json(nullptr);
        });
    // reload is a read command, so no flush follows it. After a failed reload the store stays
    // dirty and is written by the next flush or save.
    add("reload", Writes::No, [](StoreFile& store, json const&) {
        if (auto reloaded = store.reload(); !reloaded)
            throw CallError(reloaded.error().message);
        return json(nullptr);
    });
    // run opens the store named by "path" before this body runs. If that open fails, the call is
    // rejected instead of listing the copies.
    add("asides", Writes::No, [folder](StoreFile&, json const& args) {
        return json(set_aside_copies(folder, string_argument(args, "path")));
    });
    // Writes at once, outside the flush, so a failed write rejects this call itself.
    add("save", Writes::No, [](StoreFile& store, json const&) {
        if (auto saved = store.save(true); !saved)
            throw CallError(saved.error().message);
        return json(nullptr);
    });
}

} // namespace corvelin::app
