/*
 * The constructor turns each supported scope pattern into a canonical root folder, creating it
 * below the local data folder. serve admits a request only when the protocol is on, the path is
 * absolute, its canonical form is a regular file, and that file lies within one of the roots.
 */
#include "app/asset_protocol.h"

#include "app/assets.h"
#include "app/host_types.h"
#include "platform/log/log.h"

#include <algorithm>
#include <system_error>

namespace corvelin::app {
namespace {

// True when `path` is `root` or lies below it; both are canonical.
bool is_within(std::filesystem::path const& path, std::filesystem::path const& root)
{
    // Compared component by component, so "/d/music2/a.mp3" is not within "/d/music", as a plain
    // string-prefix test would claim.
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}

} // namespace

AssetProtocol::AssetProtocol(AssetAccess access, std::vector<std::string> const& scope_allow,
                             std::filesystem::path const& local_data)
    : m_access(access)
{
    constexpr std::string_view local_data_prefix = "$APPLOCALDATA/";
    for (auto const& pattern : scope_allow) {
        std::string_view text = pattern;
        if (!text.starts_with(local_data_prefix) || !text.ends_with("/**")) {
            log::warn(log::target::host, "asset protocol scope entry not supported: " + pattern);
            continue;
        }
        auto folder = text.substr(local_data_prefix.size(), text.size() - local_data_prefix.size() - 3);
        auto root = local_data / std::string(folder);
        std::error_code error;
        // Creation errors are not acted on; the root is added either way.
        std::filesystem::create_directories(root, error);
        m_roots.push_back(std::filesystem::weakly_canonical(root, error));
    }
}

webhost::SchemeResponse AssetProtocol::serve(std::string_view path) const
{
    webhost::SchemeResponse response;
    response.content_type = "text/plain; charset=utf-8";
    // The CORS header is set before any check, so refusals carry it too.
    response.headers.emplace_back("Access-Control-Allow-Origin", app_origin);
    std::error_code error;
    std::filesystem::path requested(path);
    if (m_access == AssetAccess::Off || !requested.is_absolute()) {
        response.status = 403;
        return response;
    }
    // Canonical form first, so ".." and symbolic links cannot leave the scope.
    auto canonical = std::filesystem::canonical(requested, error);
    // A missing file, a path that cannot be resolved, and a directory all answer 404.
    if (error || !std::filesystem::is_regular_file(canonical, error)) {
        response.status = 404;
        return response;
    }
    bool allowed = std::any_of(m_roots.begin(), m_roots.end(),
                               [&](auto const& root) { return is_within(canonical, root); });
    if (!allowed) {
        log::warn(log::target::host, "asset protocol refused a file outside its scope");
        response.status = 403;
        return response;
    }
    response.content_type = std::string(content_type_for(canonical.string()));
    response.file = canonical;
    return response;
}

} // namespace corvelin::app
