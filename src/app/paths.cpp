/*
 * Derives the application's directories from the XDG environment variables, falling back to paths
 * under the home directory, and finds or creates a runtime directory private to the user. Only the
 * runtime directory is created here, and a failure there is the only error returned.
 */
#include "app/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvelin::app {
namespace {

std::filesystem::path env_dir(char const* name, std::filesystem::path const& fallback)
{
    char const* value = std::getenv(name);
    // The rules ask to ignore relative paths.
    if (value && *value && value[0] == '/')
        return value;
    return fallback;
}

std::filesystem::path home()
{
    char const* value = std::getenv("HOME");
    return value && *value ? value : "/";
}

Result<std::filesystem::path, PathError> private_runtime_dir()
{
    // An absolute XDG_RUNTIME_DIR is taken as given, without the ownership check that the /tmp
    // fallback gets.
    if (char const* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/')
        return std::filesystem::path(value);
    // Without a session runtime directory, make one in /tmp that only this user can enter.
    auto dir = std::filesystem::path("/tmp") / ("corvelin-" + std::to_string(getuid()));
    // EEXIST is accepted because an earlier run may have made the directory; lstat then refuses a
    // symlink, another user's directory or any group or other permission bits.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return PathError{"cannot create " + dir.string() + ": " + std::strerror(errno)};
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0)
        return PathError{dir.string() + " is not a private directory of this user"};
    return dir;
}

} // namespace

Result<AppPaths, PathError> app_paths_from_environment(std::string const& identifier)
{
    auto runtime = private_runtime_dir();
    if (!runtime)
        return std::move(runtime).error();
    AppPaths paths;
    auto data_home = env_dir("XDG_DATA_HOME", home() / ".local/share");
    auto cache_home = env_dir("XDG_CACHE_HOME", home() / ".cache");
    paths.data = data_home / identifier;
    paths.local_data = paths.data;
    paths.logs = paths.local_data / "logs";
    paths.caches = paths.local_data / "caches";
    paths.web_data = paths.local_data / "webview";
    paths.cache = cache_home / identifier;
    paths.runtime = std::move(runtime).value();
    return paths;
}

} // namespace corvelin::app
