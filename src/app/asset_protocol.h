#pragma once

// The asset protocol: "asset://localhost/<absolute path>" gives the pages
// files from the folders the configuration's asset scope names (entries
// "$APPLOCALDATA/<folder>/**", below the local data folder), and nothing else.
// The requested path is made canonical first (".." gone, symbolic links
// resolved), so neither can lead outside the scope; only regular files are
// served.
//
// Thread safety: construct on one thread; serve() is const and may then be
// called from any thread. The constructor creates the scope's folders.

#include "platform/webhost/window_host.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvelin::app {

enum class AssetAccess { Off, On };

class AssetProtocol {
public:
    AssetProtocol(AssetAccess access, std::vector<std::string> const& scope_allow,
                  std::filesystem::path const& local_data);

    // path: the URI's path, an absolute file path. 403 when the protocol is
    // off, the path is relative or lies outside the scope; 404 when it is no
    // regular file.
    webhost::SchemeResponse serve(std::string_view path) const;

private:
    AssetAccess m_access;
    std::vector<std::filesystem::path> m_roots; // canonical
};

} // namespace corvelin::app
