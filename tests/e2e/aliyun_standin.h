#pragma once

// Aliyun Drive as the program meets it, on 127.0.0.1: its open API (listing,
// file details, download links, lookup by path), its OAuth page's address and
// the back end's few calls of a guest who links a drive. The files' download
// links point at a loopback file server that serves their exact bytes and can
// throttle, stall or refuse them. Every API request is kept in a journal.

#include "support/http_file_server.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace corvelin::e2e {

struct DriveRequest {
    std::string path;
    std::string authorization;
    nlohmann::json body;
};

class AliyunStandIn {
public:
    AliyunStandIn();
    ~AliyunStandIn();
    AliyunStandIn(AliyunStandIn const&) = delete;
    AliyunStandIn& operator=(AliyunStandIn const&) = delete;

    // A folder under the parent ("root": the top of the drive).
    void add_folder(std::string const& drive_id, std::string const& parent, std::string const& id,
                    std::string const& name);
    // A file whose bytes are those of the file on disk; the route says how they are served
    // (its body is filled in here).
    void add_file(std::string const& drive_id, std::string const& parent, std::string const& id,
                  std::string const& name, std::filesystem::path const& content, testing::Route route = {});
    // The file's download address is never answered: its request is held until the stand-in
    // stops, as a drive that does not answer holds it.
    void hold_link(std::string const& id);
    // The bytes a file's download link serves.
    std::string const& bytes_of(std::string const& id) const;

    // The API host; its "/web" is the OAuth page's host and its "/sonrel" the back end's base.
    std::string url(std::string const& path = "") const;
    testing::HttpFileServer& files() { return m_files; }
    static std::string download_path(std::string const& id) { return "/download/" + id; }

    // The API requests to the path, in arrival order (all of them for an empty path).
    std::vector<DriveRequest> requests(std::string const& path = "") const;

private:
    struct Item {
        nlohmann::json fields;
        std::string bytes;
    };
    nlohmann::json answer(std::string const& path, nlohmann::json const& body, int& status) const;

    testing::HttpFileServer m_files;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<Item> m_items;           // Protected by m_mutex
    std::vector<DriveRequest> m_journal; // Protected by m_mutex
    std::set<std::string> m_held;        // Protected by m_mutex
    bool m_stopping = false;             // Protected by m_mutex
    std::condition_variable m_released;
};

} // namespace corvelin::e2e
