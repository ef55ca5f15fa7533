#pragma once

// Which paths the file-system plugin may touch. Every path is made canonical
// first (absolute, "." and ".." gone, symbolic links resolved as the system
// would resolve them), and only then compared with the allowed folders:
//   - read and write: the application's data and local data folders;
//   - read only (exists, stat, size, listing, reading): folders the user picked
//     in the folder dialog, remembered in a file so they stay allowed across
//     starts;
//   - everything else is refused.
// The list of picked folders itself cannot be written through the scope, so a
// page cannot grant itself more folders.
// The canonical path is what the plugin then works on, so a ".." or a link
// cannot lead the operation anywhere the check did not see. (A link swapped in
// between the check and the use is not guarded against.)
//
// Thread safety: every member may be called from any thread.
// remember_picked_folder blocks on a small disk write.

#include "util/result.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvelin::util {

enum class Access { Read, Write };

// Whether a link in the last part of the path is followed (reading, writing a
// file's content) or is itself the object (removing or renaming the link).
enum class FinalLink { Follow, Keep };

class FsScope {
public:
    // writable: folders of the program (created when missing). picked_file:
    // where the picked folders are remembered (a JSON array of canonical paths).
    static std::shared_ptr<FsScope> create(std::vector<std::filesystem::path> const& writable,
                                           std::filesystem::path picked_file);

    // The canonical path when the access is allowed, else the refusal's text.
    Result<std::filesystem::path> check(std::string const& path, Access access,
                                        FinalLink link = FinalLink::Follow) const;

    // True when canonical is one of the allowed folders themselves.
    bool is_root(std::filesystem::path const& canonical) const;

    // Adds a folder (made canonical; it must exist) to the read-only part and
    // saves the list. Fails with the error's text.
    Result<void> remember_picked_folder(std::filesystem::path const& folder);
    std::vector<std::filesystem::path> picked_folders() const;

private:
    FsScope(std::vector<std::filesystem::path> writable, std::filesystem::path picked_file)
        : m_writable(std::move(writable)), m_picked_file(std::move(picked_file))
    {}

    std::vector<std::filesystem::path> const m_writable; // canonical
    std::filesystem::path const m_picked_file;           // canonical
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_picked; // canonical; Protected by m_mutex
};

// True when path is root or lies below it (both canonical).
bool path_is_within(std::filesystem::path const& path, std::filesystem::path const& root);

} // namespace corvelin::util
