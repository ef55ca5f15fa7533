/*
 * Serves test downloads over loopback with cpp-httplib. A single GET handler matches every path,
 * logs it in m_order and looks up the Route registered for that exact path. Missing routes get
 * 404, non-200 routes get a short "refused" body, empty bodies get Content-Length 0 and endless
 * routes repeat their body in chunks. Every other route is served through a content provider that
 * paces, stalls once or cuts off the body. The destructor raises m_stopping so every waiting
 * provider gives up before the server stops.
 */
#include "http_file_server.h"

#include <httplib.h>

#include <fstream>
#include <iterator>

namespace corvelin::testing {

HttpFileServer::HttpFileServer() : m_server(std::make_unique<httplib::Server>())
{
    m_server->Get(R"(/.*)", [this](httplib::Request const& request, httplib::Response& response) {
        // Held by shared_ptr so that add() replacing the route cannot destroy one still being
        // sent.
        std::shared_ptr<Route> route;
        {
            std::lock_guard lock(m_mutex);
            // Unknown paths are logged too, before their 404.
            m_order.push_back(request.path);
            auto it = m_routes.find(request.path);
            if (it != m_routes.end())
                route = it->second;
        }
        if (!route) {
            response.status = 404;
            return;
        }
        response.status = route->status;
        if (route->status != 200) {
            response.set_content("refused", "text/plain");
            return;
        }
        if (route->body.empty()) {
            response.set_content("", "application/octet-stream"); // Content-Length: 0
            return;
        }
        if (route->endless) {
            response.set_chunked_content_provider(
                "application/octet-stream", [this, route](std::size_t, httplib::DataSink& sink) {
                    // Each call writes the whole body again; the stream ends once stopping or when
                    // the client stops reading.
                    return !m_stopping && sink.write(route->body.data(), route->body.size());
                });
            return;
        }
        // Anchor of the rate schedule: byte n is due n*1000/bytes_per_second ms after this.
        auto started = std::chrono::steady_clock::now();
        response.set_content_provider(
            route->body.size(), "application/octet-stream",
            [this, route, started, stalled = false](std::size_t offset, std::size_t,
                                                    httplib::DataSink& sink) mutable {
                // Returning false ends the response short of the length already announced.
                if (route->close_at && offset >= *route->close_at)
                    return false;
                // The stall happens once per response; a stall_for of zero waits until the server
                // stops.
                if (route->stall_at && offset >= *route->stall_at && !stalled) {
                    stalled = true;
                    auto until = std::chrono::steady_clock::now() + route->stall_for;
                    while (!m_stopping &&
                           (route->stall_for.count() == 0 || std::chrono::steady_clock::now() < until))
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    if (m_stopping)
                        return false;
                    // Shifts the anchor so pacing resumes from now without a catch-up burst, for
                    // example offset 1000 at 500 bytes per second puts started 2000 ms back.
                    started = std::chrono::steady_clock::now() -
                              std::chrono::milliseconds(
                                  route->bytes_per_second ? offset * 1000 / route->bytes_per_second : 0);
                }
                // Each write stops exactly at close_at or at a pending stall_at, for example
                // offset 0, chunk 16384 and stall_at 10000 give end 10000.
                std::size_t end = std::min(route->body.size(), offset + route->chunk);
                if (route->close_at)
                    end = std::min(end, *route->close_at);
                if (route->stall_at && !stalled && offset < *route->stall_at)
                    end = std::min(end, *route->stall_at);
                if (route->bytes_per_second) {
                    // For example end 16384 at 1000 bytes per second is due 16384 ms after
                    // started.
                    auto due = started + std::chrono::milliseconds(end * 1000 / route->bytes_per_second);
                    while (!m_stopping && std::chrono::steady_clock::now() < due)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (m_stopping)
                    return false;
                return sink.write(route->body.data() + offset, end - offset);
            });
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits until listening so that requests made right after construction find the server.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

HttpFileServer::~HttpFileServer()
{
    m_stopping = true;
    // m_stopping is already set, so providers blocked in their sleeps return and let stop()
    // finish.
    m_server->stop();
    m_thread.join();
}

void HttpFileServer::add(std::string const& path, Route route)
{
    std::lock_guard lock(m_mutex);
    // A second add() for the same path replaces the first route.
    m_routes[path] = std::make_shared<Route>(std::move(route));
}

std::string HttpFileServer::url(std::string const& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::size_t HttpFileServer::requests(std::string const& path) const
{
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(std::count(m_order.begin(), m_order.end(), path));
}

std::vector<std::string> HttpFileServer::request_order() const
{
    std::lock_guard lock(m_mutex);
    return m_order;
}

} // namespace corvelin::testing
