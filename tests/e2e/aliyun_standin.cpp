/*
 * Serves a drive API and the back end's calls from one HTTP server on a free loopback port, run on
 * its own thread. Each openFile request is first written to the journal under m_mutex. It may then
 * wait on m_released when it asks for a held file's download link, and it is answered by answer()
 * from the items that add_folder and add_file put in m_items. The bytes themselves come from the
 * separate file server m_files, where add_file registers each file under download_path and where
 * download links point. The destructor sets m_stopping and wakes held requests before stopping the
 * server.
 */
#include "aliyun_standin.h"

#include "test_support.h"

#include <httplib.h>

#include <fstream>
#include <stdexcept>

namespace corvelin::e2e {
namespace {

using nlohmann::json;

json error_answer(std::string const& code, std::string const& message)
{
    return {{"code", code}, {"message", message}};
}

} // namespace

AliyunStandIn::AliyunStandIn() : m_server(std::make_unique<httplib::Server>())
{
    m_server->Post(
        R"(/adrive/v1\.0/openFile/.*)", [this](httplib::Request const& request, httplib::Response& response) {
            // A body that is not JSON parses to a discarded value instead of throwing; answer()
            // then replies 400.
            auto body = json::parse(request.body, nullptr, false);
            {
                std::unique_lock lock(m_mutex);
                // The request is journaled before any hold, so a test can see a stalled link
                // request in requests() while it still waits.
                m_journal.push_back({request.path, request.get_header_value("Authorization"), body});
                // The wait releases m_mutex, so other requests and the test's calls go on; it ends
                // only when the destructor sets m_stopping.
                if (request.path == "/adrive/v1.0/openFile/getDownloadUrl" &&
                    m_held.contains(body.value("file_id", "")))
                    m_released.wait(lock, [this] { return m_stopping; });
            }
            int status = 200;
            // Called after the lock's scope ends, since answer() takes the same non-recursive
            // mutex itself.
            auto reply = answer(request.path, body, status);
            response.status = status;
            response.set_content(reply.dump(), "application/json");
        });
    // The back end: the selection report after a choice, the start-up reports; all accepted.
    auto accepted = [](httplib::Request const&, httplib::Response& response) {
        response.set_content(R"({"code":200,"msg":"success","data":null})", "application/json");
    };
    m_server->Post(R"(/sonrel/.*)", accepted);
    m_server->Get(R"(/sonrel/.*)", accepted);
    // The system picks a free port, and url() builds addresses from it.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits until the thread listens, so a request made right after construction is not refused.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

AliyunStandIn::~AliyunStandIn()
{
    {
        // m_stopping is set under the lock so that a held handler cannot miss the wake-up between
        // its check and its wait.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_released.notify_all();
    m_server->stop();
    m_thread.join();
}

void AliyunStandIn::hold_link(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    m_held.insert(id);
}

void AliyunStandIn::add_folder(std::string const& drive_id, std::string const& parent, std::string const& id,
                               std::string const& name)
{
    std::lock_guard lock(m_mutex);
    m_items.push_back({{{"file_id", id},
                        {"name", name},
                        {"type", "folder"},
                        {"drive_id", drive_id},
                        {"parent_file_id", parent}},
                       {}});
}

void AliyunStandIn::add_file(std::string const& drive_id, std::string const& parent, std::string const& id,
                             std::string const& name, std::filesystem::path const& content,
                             testing::Route route)
{
    auto bytes = testing::read_file(content.string());
    if (bytes.empty())
        throw std::runtime_error("no bytes in " + content.string());
    // The extension comes from the last dot: "Rainfall.mp3" gives "mp3" and "a.tar.gz" gives "gz";
    // a name without a dot gets no file_extension.
    auto dot = name.rfind('.');
    json fields = {{"file_id", id},        {"name", name},         {"type", "file"},
                   {"size", bytes.size()}, {"drive_id", drive_id}, {"parent_file_id", parent}};
    if (dot != std::string::npos)
        fields["file_extension"] = name.substr(dot + 1);
    route.body = bytes;
    // The route, with the bytes as its body, is registered on the file server outside m_mutex,
    // before the item appears in listings.
    m_files.add(download_path(id), std::move(route));
    std::lock_guard lock(m_mutex);
    m_items.push_back({std::move(fields), std::move(bytes)});
}

std::string const& AliyunStandIn::bytes_of(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    // The first item with the id wins, whatever its drive; folders match too and give empty bytes.
    for (auto const& item : m_items)
        if (item.fields.at("file_id") == id)
            return item.bytes;
    throw std::out_of_range("no file " + id);
}

std::string AliyunStandIn::url(std::string const& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<DriveRequest> AliyunStandIn::requests(std::string const& path) const
{
    std::lock_guard lock(m_mutex);
    std::vector<DriveRequest> found;
    for (auto const& request : m_journal)
        if (path.empty() || request.path == path)
            found.push_back(request);
    return found;
}

json AliyunStandIn::answer(std::string const& path, json const& body, int& status) const
{
    if (!body.is_object()) {
        status = 400;
        return error_answer("InvalidParameter", "the body is not JSON");
    }
    std::lock_guard lock(m_mutex);
    auto drive = body.value("drive_id", "");
    auto find = [&](std::string const& id) -> Item const* {
        for (auto const& item : m_items)
            if (item.fields.at("drive_id") == drive && item.fields.at("file_id") == id)
                return &item;
        return nullptr;
    };
    auto not_found = [&] {
        status = 404;
        return error_answer("NotFound.File", "the file is not found");
    };
    if (path == "/adrive/v1.0/openFile/list") {
        // A few items a folder: always one page.
        json items = json::array();
        for (auto const& item : m_items)
            if (item.fields.at("drive_id") == drive &&
                item.fields.at("parent_file_id") == body.value("parent_file_id", ""))
                items.push_back(item.fields);
        // An empty next_marker tells the caller there is no further page.
        return {{"items", items}, {"next_marker", ""}};
    }
    if (path == "/adrive/v1.0/openFile/get") {
        auto const* item = find(body.value("file_id", ""));
        return item ? item->fields : not_found();
    }
    if (path == "/adrive/v1.0/openFile/getDownloadUrl") {
        auto id = body.value("file_id", "");
        if (!find(id))
            return not_found();
        // The link points at the file server's route for the id, with a fixed signature query
        // added.
        return {{"url", m_files.url(download_path(id)) + "?x-oss-signature=e2e"}, {"expiration", ""}};
    }
    if (path == "/adrive/v1.0/openFile/get_by_path") {
        auto parent = std::string("root");
        Item const* item = nullptr;
        std::string file_path = body.value("file_path", "");
        // Walks the path one name at a time from "root", looking each name up among the previous
        // match's children. For "/Music/Rainfall.mp3", the leading empty name is skipped, "Music"
        // is found under "root", and "Rainfall.mp3" is found under Music's id. The last segment
        // moves from past the end, which ends the loop. Empty names from doubled or trailing
        // slashes are skipped too.
        for (std::size_t from = 0; from <= file_path.size();) {
            auto slash = file_path.find('/', from);
            auto name = file_path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            from = slash == std::string::npos ? file_path.size() + 1 : slash + 1;
            if (name.empty())
                continue;
            item = nullptr;
            // Among siblings with the same name, the last one added wins.
            for (auto const& candidate : m_items)
                if (candidate.fields.at("drive_id") == drive &&
                    candidate.fields.at("parent_file_id") == parent && candidate.fields.at("name") == name)
                    item = &candidate;
            if (!item)
                return not_found();
            parent = item->fields.at("file_id");
        }
        // A path with no names, such as "/", leaves item null and gets 404.
        return item ? item->fields : not_found();
    }
    // Any other openFile path gets 404.
    status = 404;
    return error_answer("NotFound", "no such path");
}

} // namespace corvelin::e2e
