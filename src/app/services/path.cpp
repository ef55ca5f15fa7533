/*
 * Registers the path commands. Each is answered synchronously through answer_call, which parses
 * the argument object and turns a CallError into a rejection. Most commands are text operations on
 * std::filesystem::path. join and resolve build a path from a "paths" array through joined, and
 * their results pass through normalized. resolve_directory maps four names to the host's folders,
 * which are copied once at registration.
 */
#include "app/services/path.h"

#include "app/services/plugin_args.h"
#include "app/services/service_host.h"

namespace corvelin::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lexical normalisation keeps a trailing separator, so it is trimmed here while a lone "/" is
// kept. Example: "a/./b/../c/" normalises to "a/c/" and is trimmed to "a/c"; an empty path gives
// ".".
std::string normalized(fs::path const& path)
{
    if (path.empty())
        return ".";
    auto text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text.empty() ? "." : text;
}

// operator/= starts over at an absolute part, so ["a","/b","c"] gives "/b/c". An empty array gives
// an empty path, which normalized turns into ".".
fs::path joined(json const& args)
{
    auto parts = args.find("paths");
    if (parts == args.end() || !parts->is_array())
        throw CallError("argument \"paths\" must be an array of strings");
    fs::path path;
    for (auto const& part : *parts) {
        if (!part.is_string())
            throw CallError("argument \"paths\" must be an array of strings");
        path /= part.get<std::string>();
    }
    return path;
}

// The page names files by JSON text, which holds only UTF-8: a folder whose path is not UTF-8
// would reach it with U+FFFD in place of its bytes, naming a folder that is not there.
json folder_text(fs::path const& folder)
{
    // Any change valid_utf8 makes to the text marks the path as unusable, and the rejection names
    // it.
    auto text = folder.string();
    if (valid_utf8(text) != text)
        throw CallError("the path of the folder " + text + " is not UTF-8 and cannot be used");
    return json(text);
}

void add(ServiceHost& app, char const* command, std::function<json(json const&)> body)
{
    app.plugins().add(std::string("plugin:path|") + command,
                      [body = std::move(body)](PluginCall call) { answer_call(call.call, body); });
}

} // namespace

void register_path_plugin(ServiceHost& app)
{
    // Copied by value into the resolve_directory lambda, so the handler holds its own folders.
    auto paths = app.paths();
    add(app, "resolve_directory", [paths](json const& args) {
        auto name = string_argument(args, "directory");
        if (name == "appLocalData")
            return folder_text(paths.local_data);
        if (name == "appData")
            return folder_text(paths.data);
        if (name == "appLog")
            return folder_text(paths.logs);
        if (name == "appWebData")
            return folder_text(paths.web_data);
        throw CallError("unknown directory \"" + name + "\"");
    });
    add(app, "join", [](json const& args) { return json(normalized(joined(args))); });
    // fs::absolute joins against the process's current folder before normalising, so ".." parts in
    // the relative input are folded too.
    add(app, "resolve", [](json const& args) { return json(normalized(fs::absolute(joined(args)))); });
    add(app, "normalize", [](json const& args) { return json(normalized(string_argument(args, "path"))); });
    add(app, "dirname", [](json const& args) {
        // Normalising first means "/a/b/" gives "/a". "a" has no parent and rejects. "/" is
        // checked by name because it reports itself as its own parent.
        fs::path path(normalized(string_argument(args, "path")));
        if (path == "/" || !path.has_parent_path())
            throw CallError("path has no parent: \"" + path.string() + "\"");
        return json(path.parent_path().string());
    });
    add(app, "basename", [](json const& args) {
        auto name = fs::path(normalized(string_argument(args, "path"))).filename().string();
        if (args.contains("ext") && !args["ext"].is_null()) {
            auto ext = string_argument(args, "ext");
            // The extension is cut only when the name is longer than it, so ("a.mp3", ".mp3")
            // gives "a", but a name equal to ext stays whole.
            if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
                name.resize(name.size() - ext.size());
        }
        return json(name);
    });
    add(app, "extname", [](json const& args) {
        // Not normalised. "/a/b.mp3" gives ".mp3", and the leading dot is dropped. A name such as
        // ".bashrc" has no extension under std::filesystem and gives "".
        auto extension = fs::path(string_argument(args, "path")).filename().extension().string();
        return json(extension.empty() ? "" : extension.substr(1));
    });
    add(app, "is_absolute",
        [](json const& args) { return json(fs::path(string_argument(args, "path")).is_absolute()); });
}

} // namespace corvelin::app
