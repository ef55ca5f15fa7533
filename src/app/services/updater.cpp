/*
 * Implements the updater plugin: check fetches a JSON manifest from the configured endpoints,
 * download fetches the package it names and verifies its minisign signature, and install writes
 * the verified bytes over the running program. The HTTP helpers turn the callback-driven fetch
 * into blocking calls, so every command's work runs on a task-runtime worker. The commands share
 * one UpdaterState: a successful check stores its answer and drops any earlier package, download
 * reads that answer and stores the verified package, and install takes the package out. Check must
 * therefore come before download, and download before install.
 */
#include "app/services/updater.h"

#include "platform/json/json_text.h"
#include "util/atomic_file.h"

#include "app/services/service_host.h"
#include "util/minisign.h"

#include "platform/http/http_fetch.h"
#include "platform/log/log.h"
#include "platform/runtime/task_runtime.h"

#include <nlohmann/json.hpp>

#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#ifndef CORVELIN_UPDATER_ENDPOINT
// The build may fix the endpoint and the public key at compile time; when it sets neither,
// settings_of takes them from the configuration's updater section.
#define CORVELIN_UPDATER_ENDPOINT ""
#endif
#ifndef CORVELIN_UPDATER_PUBKEY
#define CORVELIN_UPDATER_PUBKEY ""
#endif

namespace corvelin::app {
namespace {

using nlohmann::json;

// 1 MiB for a manifest and 512 MiB for a package; get cancels a fetch whose body would grow past
// its limit.
constexpr std::size_t max_manifest_bytes = std::size_t{1} << 20;
constexpr std::size_t max_package_bytes = std::size_t{512} << 20;

void replace_all(std::string& text, std::string const& from, std::string const& to)
{
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

Result<http::FetchHead, http::FetchFailure> wait_head(http::Fetch& fetch)
{
    // Blocks the calling thread until the fetch reports its head or fails; wait_chunk does the
    // same for one chunk of the body.
    auto promise = std::make_shared<std::promise<Result<http::FetchHead, http::FetchFailure>>>();
    auto future = promise->get_future();
    fetch.on_head([promise](auto head) { promise->set_value(std::move(head)); });
    return future.get();
}

Result<http::FetchChunk, http::FetchFailure> wait_chunk(http::Fetch& fetch)
{
    auto promise = std::make_shared<std::promise<Result<http::FetchChunk, http::FetchFailure>>>();
    auto future = promise->get_future();
    fetch.on_chunk([promise](auto chunk) { promise->set_value(std::move(chunk)); });
    return future.get();
}

struct Got {
    http::FetchHead head;
    std::string body;
};

// One GET, following redirects; chunks are reported as they come.
Result<Got, UpdateError> get(std::string const& url, std::size_t limit,
                             std::function<void(http::FetchHead const&)> on_head = {},
                             std::function<void(std::size_t)> on_chunk = {})
{
    http::FetchRequest request;
    request.url = url;
    auto started = http::Fetch::start(request, nullptr);
    if (!started)
        return UpdateError{started.error().message};
    auto fetch = std::move(started).value();
    auto head = wait_head(*fetch);
    if (!head)
        return UpdateError{head.error().message};
    Got got{std::move(head).value(), {}};
    // Any status but 200 ends the fetch at once and returns the head with an empty body, leaving
    // callers to judge the status (check_for_update takes 204 as no update).
    if (got.head.status != 200) {
        fetch->cancel();
        return got;
    }
    if (on_head)
        on_head(got.head);
    for (;;) {
        auto chunk = wait_chunk(*fetch);
        if (!chunk)
            return UpdateError{chunk.error().message};
        auto& piece = chunk.value();
        // The limit is checked before the chunk is appended, so the body never passes it: with a 1
        // MiB limit and 1,000,000 bytes held, a 100,000-byte chunk cancels the fetch.
        if (got.body.size() + piece.bytes.size() > limit) {
            fetch->cancel();
            return UpdateError{"the answer is too large"};
        }
        got.body += piece.bytes;
        // Empty chunks are not reported as progress.
        if (on_chunk && !piece.bytes.empty())
            on_chunk(piece.bytes.size());
        if (piece.done)
            return got;
    }
}

std::optional<std::string> text_of(json const& object, char const* key)
{
    auto it = object.find(key);
    // A missing key and a value that is not a string both read as no value.
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::vector<long> version_parts(std::string_view version, bool& prerelease)
{
    // A leading v is dropped and everything from the first '-' or '+' is cut, with only '-'
    // marking a prerelease. Parts parse as base-10 numbers (text that is not a number gives 0) and
    // are padded to three, so "v1.13-rc1" gives [1, 13, 0] and a prerelease.
    if (version.starts_with('v'))
        version.remove_prefix(1);
    auto dash = version.find_first_of("-+");
    prerelease = dash != std::string_view::npos && version[dash] == '-';
    version = version.substr(0, dash);
    std::vector<long> parts;
    std::istringstream in{std::string(version)};
    for (std::string part; std::getline(in, part, '.');)
        parts.push_back(std::strtol(part.c_str(), nullptr, 10));
    parts.resize(std::max<std::size_t>(parts.size(), 3), 0);
    return parts;
}

// The settings of this build; the build's own values win over the configuration's.
UpdaterSettings settings_of(ServiceHost& app)
{
    UpdaterSettings settings;
    settings.current_version = app.context().config.version;
    utsname machine{};
    if (::uname(&machine) == 0)
        settings.arch = machine.machine;
    // Configuration that is not JSON, or that has no updater object, leaves an empty one: no
    // endpoints and no key, which check_for_update then reports.
    auto plugins = json::parse(app.context().config.plugins_json, nullptr, false);
    auto updater = plugins.is_object() ? plugins.value("updater", json::object()) : json::object();
    // An endpoint set by the build replaces the configuration's list entirely; entries of that
    // list that are not strings are skipped.
    if (std::string_view(CORVELIN_UPDATER_ENDPOINT).empty()) {
        for (auto const& endpoint : updater.value("endpoints", json::array()))
            if (endpoint.is_string())
                settings.endpoints.push_back(endpoint.get<std::string>());
    } else {
        settings.endpoints.push_back(CORVELIN_UPDATER_ENDPOINT);
    }
    settings.public_key = std::string_view(CORVELIN_UPDATER_PUBKEY).empty()
                              ? updater.value("pubkey", std::string())
                              : std::string(CORVELIN_UPDATER_PUBKEY);
    return settings;
}

// What the commands share: the last check's answer and the downloaded package.
struct UpdaterState {
    // Guards both fields; workers of different commands can run at the same time.
    std::mutex mutex;
    std::optional<UpdateInfo> update;   // Protected by mutex
    std::optional<std::string> package; // Protected by mutex
};

} // namespace

std::string endpoint_url(std::string const& endpoint_template, UpdaterSettings const& settings)
{
    // Each placeholder is replaced wherever it appears, so "{{target}}-{{arch}}" with target linux
    // and arch x86_64 becomes "linux-x86_64".
    auto url = endpoint_template;
    replace_all(url, "{{target}}", settings.target);
    replace_all(url, "{{arch}}", settings.arch);
    replace_all(url, "{{current_version}}", settings.current_version);
    return url;
}

bool is_newer(std::string const& candidate, std::string const& current)
{
    bool candidate_pre = false;
    bool current_pre = false;
    auto a = version_parts(candidate, candidate_pre);
    auto b = version_parts(current, current_pre);
    a.resize(std::max(a.size(), b.size()), 0);
    b.resize(a.size(), 0);
    if (a != b)
        return a > b;
    return current_pre && !candidate_pre;
}

Result<std::optional<UpdateInfo>, UpdateError> check_for_update(UpdaterSettings const& settings)
{
    // Both settings are checked before any request is made.
    if (settings.public_key.empty())
        return UpdateError{"no updater public key is built in"};
    if (settings.endpoints.empty())
        return UpdateError{"no update endpoint is built in"};
    std::string last_error;
    // Endpoints are tried in order and the first usable answer decides; each failure overwrites
    // last_error, so the call fails with the reason from the last endpoint.
    for (auto const& endpoint : settings.endpoints) {
        auto got = get(endpoint_url(endpoint, settings), max_manifest_bytes);
        if (!got) {
            last_error = got.error().message;
            continue;
        }
        auto const& answer = got.value();
        // 204 means no update and ends the search without trying later endpoints.
        if (answer.head.status == 204)
            return std::optional<UpdateInfo>{};
        if (answer.head.status != 200) {
            last_error = "the update endpoint answered " + std::to_string(answer.head.status);
            continue;
        }
        auto manifest = json::parse(answer.body, nullptr, false);
        if (!manifest.is_object()) {
            last_error = "the update manifest is not JSON";
            continue;
        }
        // The entry for this platform, such as "linux-x86_64", is used when present, else the
        // manifest itself, so a flat manifest with url and signature at its top level also works;
        // the version always comes from the top level.
        auto const platform_key = settings.target + "-" + settings.arch;
        auto platforms = manifest.value("platforms", json::object());
        auto const& entry =
            platforms.is_object() && platforms.contains(platform_key) ? platforms[platform_key] : manifest;
        UpdateInfo update;
        auto version = text_of(manifest, "version");
        auto url = entry.is_object() ? text_of(entry, "url") : std::nullopt;
        auto signature = entry.is_object() ? text_of(entry, "signature") : std::nullopt;
        if (!version || !url || !signature) {
            last_error = "the update manifest has no version, url or signature for " + platform_key;
            continue;
        }
        // A version that is not newer also ends the search with no update, without trying later
        // endpoints.
        if (!is_newer(*version, settings.current_version))
            return std::optional<UpdateInfo>{};
        // A leading v is dropped from the version the page is shown.
        update.version = version->starts_with('v') ? version->substr(1) : *version;
        update.current_version = settings.current_version;
        update.notes = text_of(manifest, "notes");
        update.date = text_of(manifest, "pub_date");
        update.url = *url;
        update.signature = *signature;
        return std::optional<UpdateInfo>(std::move(update));
    }
    return UpdateError{last_error};
}

Result<std::string, UpdateError> download_update(UpdateInfo const& update, std::string const& public_key,
                                                 DownloadProgress const& progress)
{
    auto got = get(
        update.url, max_package_bytes,
        [&](http::FetchHead const& head) {
            // The header name is matched without regard to case and the last match wins; a value
            // that is not a number gives 0.
            std::optional<std::size_t> length;
            for (auto const& [name, value] : head.headers)
                if (strcasecmp(name.c_str(), "content-length") == 0)
                    length = static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
            if (progress.started)
                progress.started(length);
        },
        [&](std::size_t chunk) {
            if (progress.progress)
                progress.progress(chunk);
        });
    // Fetch failures and oversize bodies pass through as they are; a status other than 200 arrives
    // here with an empty body.
    if (!got)
        return std::move(got).error();
    auto& answer = got.value();
    if (answer.head.status != 200)
        return UpdateError{"the package download answered " + std::to_string(answer.head.status)};
    // "Finished" tells the page the package is ready, so it comes only once the signature holds.
    auto check = util::verify_minisign(answer.body, update.signature, public_key);
    // Any result but Valid refuses the package, with describe giving the reason.
    if (check != util::SignatureCheck::Valid)
        return UpdateError{std::string("the update was refused: ") + util::describe(check)};
    if (progress.finished)
        progress.finished();
    return std::move(answer.body);
}

Result<void, UpdateError> install_update(std::string const& package, std::filesystem::path const& executable)
{
    // Written to a fresh file beside the old program, flushed, then renamed over it.
    using std::filesystem::perms;
    // rwxr-xr-x, that is 0755.
    auto executable_permissions =
        perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec;
    if (auto written = util::write_file_atomically(executable, package, executable_permissions); !written)
        return UpdateError{"cannot put the new program in place: " + written.error().message};
    return {};
}

void register_updater_plugin(ServiceHost& app)
{
    // The state and the settings are made once here and shared by every command's handler; each
    // worker holds its own copy of the settings.
    auto state = std::make_shared<UpdaterState>();
    auto settings = settings_of(app);

    // Only a successful check touches the state: it replaces the update and drops any earlier
    // package even when no update is found, so download and install then refuse until a check
    // finds one.
    auto check = [state, settings](std::shared_ptr<CommandAnswer> answer) {
        runtime::TaskRuntime::shared()->spawn([state, settings, answer] {
            auto result = check_for_update(settings);
            if (!result)
                return answer->reject(json_string_text(result.error().message));
            auto const& update = result.value();
            {
                std::lock_guard lock(state->mutex);
                state->update = update;
                state->package.reset();
            }
            if (!update)
                return answer->resolve("null");
            // The page gets the version, currentVersion, the notes as body and the date, with null
            // for notes or a date that the manifest lacks.
            answer->resolve(json_text(json{{"version", update->version},
                                           {"currentVersion", update->current_version},
                                           {"body", update->notes ? json(*update->notes) : json()},
                                           {"date", update->date ? json(*update->date) : json()}}));
        });
    };
    // Downloads (and installs when asked) on a worker; events go to the calling window.
    auto download = [&app, state, settings](std::shared_ptr<CommandAnswer> answer, std::string label,
                                            bool install) {
        // The worker holds app by reference, so the host must outlive any download still running.
        runtime::TaskRuntime::shared()->spawn([&app, state, settings, answer, label, install] {
            std::optional<UpdateInfo> update;
            {
                std::lock_guard lock(state->mutex);
                // The update is copied out under the lock, so the download runs without holding it
                // and a check made meanwhile does not change what this download fetches.
                update = state->update;
            }
            if (!update)
                return answer->reject(json_string_text("no update to download: check first"));
            // Events go only to the window whose call started the download.
            auto emit = [&app, label](json payload) {
                app.emit_to(label, "updater://download", json_text(payload));
            };
            // Started, Progress and Finished are sent in that order; the callbacks capture emit by
            // reference, which stays valid because download_update returns before this worker body
            // ends.
            DownloadProgress progress{
                [&](std::optional<std::size_t> length) {
                    emit({{"event", "Started"},
                          {"data", {{"contentLength", length ? json(*length) : json()}}}});
                },
                [&](std::size_t chunk) {
                    emit({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
                },
                [&] {
                    emit({{"event", "Finished"}});
                }};
            auto package = download_update(*update, settings.public_key, progress);
            if (!package) {
                log::warn(log::target::host, package.error().message);
                return answer->reject(json_string_text(package.error().message));
            }
            // With install the verified package goes straight over the program and is never stored
            // in the state.
            if (install) {
                std::error_code error;
                // /proc/self/exe names the running program's file, which is the one the new bytes
                // replace.
                auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
                if (error)
                    return answer->reject(json_string_text("cannot find the running program"));
                if (auto installed = install_update(package.value(), executable); !installed)
                    return answer->reject(json_string_text(installed.error().message));
                return answer->resolve("null");
            }
            // Kept for install; a later successful check drops it.
            std::lock_guard lock(state->mutex);
            state->package = std::move(package).value();
            answer->resolve("null");
        });
    };

    app.plugins().add("plugin:updater|check", [check](PluginCall call) { check(call.call.answer); });
    app.plugins().add("plugin:updater|download", [download](PluginCall call) {
        download(call.call.answer, call.call.window_label, false);
    });
    app.plugins().add("plugin:updater|download_and_install", [download](PluginCall call) {
        download(call.call.answer, call.call.window_label, true);
    });
    app.plugins().add("plugin:updater|install", [state](PluginCall call) {
        auto answer = call.call.answer;
        runtime::TaskRuntime::shared()->spawn([state, answer] {
            // Moving from the optional leaves it holding a moved-from string, so the reset after
            // the move is what makes a second install find no package.
            std::optional<std::string> package;
            {
                std::lock_guard lock(state->mutex);
                package = std::move(state->package);
                state->package.reset();
            }
            if (!package)
                return answer->reject(json_string_text("no verified update downloaded"));
            std::error_code error;
            // The package was already taken out, so a failure from here on means it must be
            // downloaded again before another install.
            auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
            if (error)
                return answer->reject(json_string_text("cannot find the running program"));
            if (auto installed = install_update(*package, executable); !installed)
                return answer->reject(json_string_text(installed.error().message));
            answer->resolve("null");
        });
    });
}

} // namespace corvelin::app
