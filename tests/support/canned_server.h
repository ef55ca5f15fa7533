#pragma once

// A tiny HTTP/1.1 server for tests: it listens on a loopback address and a
// free port, records every request it gets and answers each with the canned
// answer registered for its target (404 when none is). One connection at a
// time, "Connection: close" on every answer; good enough for one client.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvelin::test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::optional<std::string> header(std::string const& lower_name) const;
};

struct CannedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class CannedServer {
public:
    explicit CannedServer(std::string const& address = "127.0.0.1");
    ~CannedServer();
    CannedServer(CannedServer const&) = delete;
    CannedServer& operator=(CannedServer const&) = delete;

    unsigned short port() const { return m_port; }
    // "http://address:port", without a trailing "/".
    std::string base_url() const;

    // Answers requests for exactly this target (path and query as sent).
    void answer(std::string const& target, CannedAnswer answer);
    std::vector<RecordedRequest> requests() const;

private:
    struct Io;
    void serve();

    std::string m_address;
    std::unique_ptr<Io> m_io;
    unsigned short m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::map<std::string, CannedAnswer> m_answers; // Protected by m_mutex
    std::vector<RecordedRequest> m_requests;       // Protected by m_mutex
    std::thread m_thread;
};

// A port on 127.0.0.1 that nothing listens on right now.
unsigned short unused_port();

} // namespace corvelin::test
