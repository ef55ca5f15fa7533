#include "app/services/fs.h"

#include "app/services/fs_read.h"
#include "app/services/plugin_args.h"
#include "app/services/service_host.h"
#include "platform/json/json_text.h"
#include "platform/runtime/task_runtime.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/fs_scope.h"
#include "util/memory_budget.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

namespace corvelin::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t trim_after_answer_bytes = 8u << 20;
// Answers held at once, counted by their text: one for a file at the limit, with room beside it
// for smaller ones. Each is held several times over on its way to the page (the file, the text,
// the web view's copies), so many large reads at once would otherwise take gigabytes.
constexpr std::size_t answer_budget_bytes = 128u << 20;

class Checked {
public:
    Checked(util::FsScope const& scope, json const& args) : m_scope(scope), m_args(args) {}

    fs::path path(char const* name, util::Access access, util::FinalLink link = util::FinalLink::Follow) const
    {
        auto checked = m_scope.check(string_argument(m_args, name), access, link);
        if (!checked)
            throw CallError(checked.error().message);
        return std::move(checked).value();
    }

private:
    util::FsScope const& m_scope;
    json const& m_args;
};

void check(char const* command, fs::path const& path, std::error_code const& error)
{
    if (error)
        fail(command, path, error.message());
}

std::int64_t milliseconds(struct timespec const& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

void write_content(char const* command, fs::path const& path, std::string const& bytes, bool append)
{
    if (!append) {
        if (auto written = util::write_file_atomically(path, bytes); !written)
            fail(command, path, written.error().message);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        fail(command, path, "cannot write");
}

std::uintmax_t tree_size(fs::path const& path)
{
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    check("size", path, error);
    if (fs::is_regular_file(status))
        return fs::file_size(path);
    if (!fs::is_directory(status))
        return 0;
    std::uintmax_t total = 0;
    // Links are not followed, so nothing outside the folder is counted (nor a loop walked).
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        if (it->is_regular_file(entry_error) && !it->is_symlink(entry_error))
            total += it->file_size(entry_error);
    }
    check("size", path, error);
    return total;
}

using Body = std::function<json(util::FsScope const&, json const& args)>;

void add(ServiceHost& app, std::shared_ptr<util::FsScope> const& scope, char const* command, Body body)
{
    app.plugins().add(std::string("plugin:fs|") + command, [scope, body = std::move(body)](PluginCall call) {
        runtime::TaskRuntime::shared()->spawn([scope, call = std::move(call), body]() mutable {
            answering(*call.call.answer, [&] {
                // The argument text goes once parsed, and the value before the answer is handed on:
                // a file's bytes are held once, not twice.
                auto text = json_text(body(*scope, parse_arguments(std::exchange(call.call.args_json, {}))));
                auto const size = text.size();
                call.call.answer->resolve(std::move(text));
                // What was freed on the way (the file, the text growing, its check) stays with glibc
                // in this worker's arena; after a large answer it goes back to the system.
                if (size >= trim_after_answer_bytes)
                    ::malloc_trim(0);
            });
        });
    });
}

// A read of a whole file. A large one's share of the budget is given back once the web view has
// taken its reply.
void add_whole_file_read(ServiceHost& app, std::shared_ptr<util::FsScope> const& scope,
                         std::shared_ptr<util::MemoryBudget> const& budget, char const* command,
                         FileContent content)
{
    app.plugins().add(std::string("plugin:fs|") + command, [&app, scope, budget, command,
                                                            content](PluginCall call) {
        runtime::TaskRuntime::shared()->spawn([&app, scope, budget, command, content,
                                               call = std::move(call.call)] {
            std::optional<fs::path> checked;
            answering(*call.answer, [&] {
                checked = Checked(*scope, parse_arguments(call.args_json)).path("path", util::Access::Read);
            });
            if (!checked)
                return;
            answer_whole_file_read(budget, command, std::move(*checked), content, call.answer,
                                   [&app](util::MemoryBudget::Grant grant) {
                                       // The answer hands its reply to the web view through a task it
                                       // queued on the event loop; queued behind that, the grant goes
                                       // once the web view holds the reply. What was freed on the way
                                       // then goes back to the system.
                                       app.post([grant = std::move(grant)]() mutable {
                                           grant.reset();
                                           runtime::TaskRuntime::shared()->spawn([] { ::malloc_trim(0); });
                                       });
                                   });
        });
    });
}

} // namespace

void register_fs_plugin(ServiceHost& app)
{
    auto scope = util::FsScope::create({app.paths().data, app.paths().local_data},
                                       app.paths().data / picked_folders_file);
    app.manage(scope);
    auto budget = util::MemoryBudget::create(answer_budget_bytes);

    add(app, scope, "exists", [](util::FsScope const& scope, json const& args) {
        auto path = Checked(scope, args).path("path", util::Access::Read, util::FinalLink::Keep);
        std::error_code error;
        return json(fs::exists(fs::symlink_status(path, error)));
    });
    add(app, scope, "stat", [](util::FsScope const& scope, json const& args) {
        auto path = Checked(scope, args).path("path", util::Access::Read);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            fail("stat", path, std::strerror(errno));
        std::error_code error;
        return json{{"isFile", S_ISREG(info.st_mode)},
                    {"isDirectory", S_ISDIR(info.st_mode)},
                    {"isSymlink", fs::is_symlink(fs::symlink_status(string_argument(args, "path"), error))},
                    {"size", info.st_size},
                    {"mtime", milliseconds(info.st_mtim)},
                    {"atime", milliseconds(info.st_atim)},
                    {"readonly", (info.st_mode & S_IWUSR) == 0},
                    {"mode", info.st_mode & 07777}};
    });
    add(app, scope, "size", [](util::FsScope const& scope, json const& args) {
        return json(tree_size(Checked(scope, args).path("path", util::Access::Read)));
    });
    add(app, scope, "read_dir", [](util::FsScope const& scope, json const& args) {
        auto path = Checked(scope, args).path("path", util::Access::Read);
        std::error_code error;
        auto entries = json::array();
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
            std::error_code entry_error;
            auto status = it->symlink_status(entry_error);
            auto name = it->path().filename().string();
            json entry = {{"name", name},
                          {"isFile", fs::is_regular_file(status)},
                          {"isDirectory", fs::is_directory(status)},
                          {"isSymlink", fs::is_symlink(status)}};
            // A file's size saves a scan one call per file. Not for a name the listing cannot
            // carry whole (not UTF-8): the page could not reach that file by the name it gets.
            if (fs::is_regular_file(status) && valid_utf8(name) == name) {
                std::error_code size_error;
                auto size = it->file_size(size_error);
                if (!size_error)
                    entry["size"] = size;
            }
            entries.push_back(std::move(entry));
        }
        check("read_dir", path, error);
        return entries;
    });
    add_whole_file_read(app, scope, budget, "read_file", FileContent::Bytes);
    add_whole_file_read(app, scope, budget, "read_text_file", FileContent::Text);
    add(app, scope, "write_file", [](util::FsScope const& scope, json const& args) {
        auto path = Checked(scope, args).path("path", util::Access::Write);
        auto const& data = string_argument_in(args, "data");
        // Bounded as a read is, and refused before anything is decoded or written.
        if (util::decoded_size(data) > util::whole_file_limit)
            fail("write_file", path, "data larger than 64 MiB");
        auto bytes = util::from_base64(data);
        if (!bytes)
            throw CallError("argument \"data\" must be the bytes as Base64 text");
        write_content("write_file", path, bytes.value(),
                      optional_bool_argument(args, "append").value_or(false));
        return json(nullptr);
    });
    add(app, scope, "write_text_file", [](util::FsScope const& scope, json const& args) {
        auto path = Checked(scope, args).path("path", util::Access::Write);
        write_content("write_text_file", path, string_argument(args, "data"),
                      optional_bool_argument(args, "append").value_or(false));
        return json(nullptr);
    });
    add(app, scope, "mkdir", [](util::FsScope const& scope, json const& args) {
        auto path = Checked(scope, args).path("path", util::Access::Write);
        std::error_code error;
        if (optional_bool_argument(args, "recursive").value_or(true))
            fs::create_directories(path, error);
        else
            fs::create_directory(path, error);
        check("mkdir", path, error);
        return json(nullptr);
    });
    add(app, scope, "remove", [](util::FsScope const& scope, json const& args) {
        auto path = Checked(scope, args).path("path", util::Access::Write, util::FinalLink::Keep);
        if (scope.is_root(path))
            fail("remove", path, "the application's own folder cannot be removed");
        std::error_code error;
        auto status = fs::symlink_status(path, error);
        check("remove", path, error);
        if (!fs::exists(status))
            fail("remove", path, "no such file or folder");
        if (fs::is_directory(status) && optional_bool_argument(args, "recursive").value_or(false))
            fs::remove_all(path, error);
        else
            fs::remove(path, error);
        check("remove", path, error);
        return json(nullptr);
    });
    add(app, scope, "rename", [](util::FsScope const& scope, json const& args) {
        Checked checked(scope, args);
        auto from = checked.path("oldPath", util::Access::Write, util::FinalLink::Keep);
        auto to = checked.path("newPath", util::Access::Write, util::FinalLink::Keep);
        if (scope.is_root(from) || scope.is_root(to))
            fail("rename", from, "the application's own folder cannot be moved or replaced");
        std::error_code error;
        fs::rename(from, to, error);
        check("rename", from, error);
        return json(nullptr);
    });
    add(app, scope, "copy_file", [](util::FsScope const& scope, json const& args) {
        Checked checked(scope, args);
        auto from = checked.path("fromPath", util::Access::Read);
        auto to = checked.path("toPath", util::Access::Write);
        std::error_code error;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
        check("copy_file", from, error);
        return json(nullptr);
    });
}

Result<void> remember_picked_folder(ServiceHost& app, fs::path const& folder)
{
    auto scope = app.state<util::FsScope>();
    if (!scope)
        return Error{"fs: the file-system plugin is not registered"};
    return scope->remember_picked_folder(folder);
}

} // namespace corvelin::app
