#pragma once

// A loopback HTTP server for download tests: serves bodies at a set rate, can
// stall, close early or refuse, and counts requests in arrival order.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace corvelin::testing {

struct Route {
    std::string body;
    int status = 200;
    std::size_t bytes_per_second = 0; // 0: as fast as the connection takes it
    std::size_t chunk = 16384;
    std::optional<std::size_t> stall_at;    // stop sending at this offset ...
    std::chrono::milliseconds stall_for{0}; // ... for this long (0: until the server stops)
    std::optional<std::size_t> close_at;    // drop the connection at this offset
    bool endless = false;                   // send the body over and over, chunked, without a Content-Length
};

class HttpFileServer {
public:
    HttpFileServer();
    ~HttpFileServer();
    void add(std::string const& path, Route route);
    std::string url(std::string const& path) const;
    std::size_t requests(std::string const& path) const;
    // Paths in the order their requests arrived.
    std::vector<std::string> request_order() const;

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_stopping = false;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Route>> m_routes; // Protected by m_mutex
    std::vector<std::string> m_order;                       // Protected by m_mutex
};

} // namespace corvelin::testing
