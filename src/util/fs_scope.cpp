/*
 * Decides which absolute paths the program may touch. create() resolves the writable roots, making
 * them if missing, and loads the saved list of folders the user picked, which allow reading only.
 * check() resolves a requested path and accepts it under a writable root, or for reading under a
 * picked folder. remember_picked_folder() writes the extended list to disk before adding the
 * folder in memory. m_mutex guards the picked list, while the writable roots and the list file's
 * path are fixed at creation.
 */
#include "util/fs_scope.h"

#include "platform/json/json_text.h"
#include "platform/log/log.h"
#include "util/atomic_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace corvelin::util {
namespace fs = std::filesystem;

namespace {

// The list's entries; a damaged text gives the reason instead.
Result<nlohmann::json> parse_picked_list(std::string const& text)
{
    // Checked on the raw text, before the parser sees it.
    if (json_nests_too_deeply(text))
        return Error{"nested deeper than " + std::to_string(max_json_nesting) + " levels"};
    // With exceptions off, a syntax error yields a discarded value, which the array test below
    // rejects.
    auto list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array())
        return Error{"not a JSON array"};
    return list;
}

} // namespace

bool path_is_within(fs::path const& path, fs::path const& root)
{
    // Compares whole components, so /music/a is within /music but /musicx is not; a path equal to
    // the root counts as within.
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

std::shared_ptr<FsScope> FsScope::create(std::vector<fs::path> const& writable, fs::path picked_file)
{
    std::vector<fs::path> roots;
    for (auto const& folder : writable) {
        std::error_code error;
        fs::create_directories(folder, error);
        auto canonical = fs::weakly_canonical(folder, error);
        // Only a folder that fails to resolve is dropped; two spellings that resolve alike are
        // kept once.
        if (!error && std::find(roots.begin(), roots.end(), canonical) == roots.end())
            roots.push_back(canonical);
    }
    std::error_code error;
    // Only the parent is resolved, so the list file is identified by its own name even if that
    // name is a link.
    auto picked = fs::weakly_canonical(picked_file.parent_path(), error) / picked_file.filename();
    auto scope = std::shared_ptr<FsScope>(new FsScope(std::move(roots), std::move(picked)));
    // A list that cannot be read allows nothing extra; the user picks the folder again.
    auto text = read_whole_file(scope->m_picked_file);
    // No list yet is the normal first run: nothing picked.
    if (!text && text.error().failure == ReadFailure::Missing)
        return scope;
    // A failure that is not the file's own fault, such as a denied open, leaves the file where it
    // is.
    if (!text && !is_damage(text.error().failure)) {
        log::warn(log::target::host,
                  "the list of picked folders is unreadable and was ignored: " + text.error().message);
        return scope;
    }
    // A read that failed as damage joins bad JSON here, so both are moved aside.
    auto list = text ? parse_picked_list(text.value()) : Result<nlohmann::json>(Error{text.error().message});
    if (!list) {
        // Kept for the user under a name that says why; the next pick writes a fresh list.
        auto aside = move_aside(scope->m_picked_file);
        log::warn(log::target::host, "the list of picked folders " +
                                         scope->m_picked_file.filename().string() + " is damaged (" +
                                         list.error().message + ") and was ignored; " +
                                         (aside ? "it was moved aside to " + aside.value().filename().string()
                                                : aside.error().message));
        return scope;
    }
    // Entries that are not strings or not absolute are skipped without a warning.
    for (auto const& item : list.value())
        if (item.is_string() && fs::path(item.get<std::string>()).is_absolute())
            scope->m_picked.emplace_back(item.get<std::string>());
    return scope;
}

Result<fs::path> FsScope::check(std::string const& text, Access access, FinalLink link) const
{
    fs::path path(text);
    // A NUL would cut the path short when handed to the system, so it is refused outright.
    if (text.empty() || text.find('\0') != std::string::npos || !path.is_absolute())
        return Error{"fs: path must be absolute: \"" + text + "\""};
    std::error_code error;
    fs::path canonical;
    auto name = path.filename();
    // With Keep only the parent is resolved, so a final link is judged where it lies, not by its
    // target; "." and ".." name no entry and are resolved whole.
    if (link == FinalLink::Keep && !name.empty() && name != "." && name != "..")
        canonical = fs::weakly_canonical(path.parent_path(), error) / name;
    else
        canonical = fs::weakly_canonical(path, error);
    if (error)
        return Error{"fs: cannot resolve \"" + text + "\": " + error.message()};

    // The picked-folder list is refused for writing even though it may lie inside a writable root.
    if (access == Access::Write && canonical == m_picked_file)
        return Error{"fs: \"" + text + "\" is kept by the program and cannot be changed"};
    // Read without the lock, since the writable roots never change after creation.
    for (auto const& root : m_writable)
        if (path_is_within(canonical, root))
            return canonical;
    {
        std::lock_guard lock(m_mutex);
        // The first picked root that contains the path decides: reading passes, writing fails.
        for (auto const& root : m_picked) {
            if (!path_is_within(canonical, root))
                continue;
            if (access == Access::Read)
                return canonical;
            return Error{"fs: \"" + text + "\" is in a folder picked for reading only"};
        }
    }
    return Error{"fs: access to \"" + text + "\" is not allowed"};
}

// Exact matches only; a path beneath a root is not a root.
bool FsScope::is_root(fs::path const& canonical) const
{
    if (std::find(m_writable.begin(), m_writable.end(), canonical) != m_writable.end())
        return true;
    std::lock_guard lock(m_mutex);
    return std::find(m_picked.begin(), m_picked.end(), canonical) != m_picked.end();
}

Result<void> FsScope::remember_picked_folder(fs::path const& folder)
{
    std::error_code error;
    // Unlike weakly_canonical, this fails unless the folder exists.
    auto canonical = fs::canonical(folder, error);
    if (error || !fs::is_directory(canonical, error))
        return Error{"fs: picked folder \"" + folder.string() + "\" is not a folder"};
    std::lock_guard lock(m_mutex);
    // A folder already picked succeeds without rewriting the file.
    if (std::find(m_picked.begin(), m_picked.end(), canonical) != m_picked.end())
        return {};
    auto list = nlohmann::json::array();
    for (auto const& item : m_picked)
        list.push_back(item.string());
    list.push_back(canonical.string());
    // A failure here is left for the write below to report.
    fs::create_directories(m_picked_file.parent_path(), error);
    // The file gets the whole new list before memory changes, so a failed write leaves both as
    // they were.
    if (auto written = write_file_atomically(m_picked_file, json_text(list, 2)); !written)
        return Error{"fs: cannot remember the picked folder: " + written.error().message};
    m_picked.push_back(canonical);
    return {};
}

std::vector<fs::path> FsScope::picked_folders() const
{
    std::lock_guard lock(m_mutex);
    // A copy, taken under the lock, so callers never see the list change under them.
    return m_picked;
}

} // namespace corvelin::util
