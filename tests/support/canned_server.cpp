/*
 * Runs a one-thread HTTP/1.1 responder for tests. The constructor binds an acceptor on the given
 * address with port 0, keeps the port the system chose and starts serve() on its own thread.
 * serve() takes one connection at a time: it reads the request head and body, records the request,
 * picks the answer registered for its exact target and writes it back. The recorded requests and
 * the registered answers are shared with the test thread under m_mutex. The destructor raises
 * m_stopping, wakes the blocked accept with a throwaway connection and joins the thread.
 */
#include "support/canned_server.h"

#include <asio.hpp>

#include <istream>

namespace corvelin::test {

namespace {

// Only ASCII 'A' to 'Z' are changed; all other bytes pass through unchanged.
std::string lower(std::string text)
{
    for (auto& c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

// Strips spaces, tabs and carriage returns at both ends, for example "  a b \r" gives first 2 and
// last 4, so "a b"; all-blank text gives an empty string.
std::string trim(std::string const& text)
{
    auto const first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    auto const last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Statuses not listed here get the generic phrase "Status".
std::string reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 207:
        return "Multi-Status";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

// The lookup is exact, so the caller must pass a lower-case name, because serve() lowers names
// before storing them.
std::optional<std::string> RecordedRequest::header(std::string const& lower_name) const
{
    auto const found = headers.find(lower_name);
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The acceptor is built from the context, so the context must stay declared first; it is then
// destroyed after the acceptor.
struct CannedServer::Io {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{context};
};

// m_address is kept so that the destructor can reconnect to it and base_url() can print it;
// make_address throws on text that is not an IP address.
CannedServer::CannedServer(std::string const& address) : m_address(address), m_io(std::make_unique<Io>())
{
    asio::ip::tcp::endpoint const endpoint(asio::ip::make_address(address), 0);
    m_io->acceptor.open(endpoint.protocol());
    m_io->acceptor.bind(endpoint);
    m_io->acceptor.listen();
    m_port = m_io->acceptor.local_endpoint().port();
    // The thread starts last, once the acceptor listens and m_port is known.
    m_thread = std::thread([this] { serve(); });
}

CannedServer::~CannedServer()
{
    // Set before the wake-up connect so that serve() sees it as soon as accept returns and drops
    // that connection.
    m_stopping = true;
    // Wake the blocking accept with one last connection.
    try {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        // A failed connect is ignored; join still runs either way.
        socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(m_address), m_port));
    } catch (std::exception const&) {
    }
    m_thread.join();
}

std::string CannedServer::base_url() const
{
    return "http://" + m_address + ":" + std::to_string(m_port);
}

void CannedServer::answer(std::string const& target, CannedAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers[target] = std::move(answer);
}

std::vector<RecordedRequest> CannedServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void CannedServer::serve()
{
    // Each pass serves exactly one request on one connection, then shuts the connection down.
    while (!m_stopping) {
        asio::ip::tcp::socket socket(m_io->context);
        asio::error_code error;
        m_io->acceptor.accept(socket, error);
        // This drops failed accepts and the destructor's wake-up connection; the loop test then
        // ends the thread.
        if (error || m_stopping) {
            continue;
        }
        asio::streambuf buffer;
        asio::read_until(socket, buffer, "\r\n\r\n", error);
        if (error) {
            continue;
        }
        RecordedRequest request;
        std::istream stream(&buffer);
        std::string line;
        // The request line, for example "GET /x?y=1 HTTP/1.1\r", gives first_space 3 and
        // second_space 10, so the target is the 6 characters "/x?y=1".
        std::getline(stream, line);
        {
            auto const first_space = line.find(' ');
            auto const second_space = line.find(' ', first_space + 1);
            request.method = line.substr(0, first_space);
            request.target = line.substr(first_space + 1, second_space - first_space - 1);
        }
        // getline keeps the '\r' of each CRLF, so the blank line ending the head reads as "\r";
        // header values lose it through trim.
        while (std::getline(stream, line) && line != "\r" && !line.empty()) {
            auto const colon = line.find(':');
            if (colon != std::string::npos) {
                request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
            }
        }
        std::size_t const length =
            request.headers.count("content-length") ? std::stoul(request.headers["content-length"]) : 0;
        // read_until may have read past the blank line; whatever is left in the buffer is the
        // start of the body.
        std::string body(std::istreambuf_iterator<char>(stream), {});
        // Only the missing bytes of the declared length are read from the socket.
        if (body.size() < length) {
            std::string rest(length - body.size(), '\0');
            asio::read(socket, asio::buffer(rest), error);
            body += rest;
        }
        // Bytes beyond Content-Length are discarded.
        request.body = body.substr(0, length);

        // Answered when no answer is registered for the target.
        CannedAnswer answer{404, {{"Content-Type", "text/html"}}, "<html><body>not found</body></html>"};
        {
            // The request is recorded before the lookup, and the answer is copied so the lock is
            // not held while writing.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
            auto const found = m_answers.find(request.target);
            if (found != m_answers.end()) {
                answer = found->second;
            }
        }
        std::string reply =
            "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
        for (auto const& [name, value] : answer.headers) {
            reply += name + ": " + value + "\r\n";
        }
        // Content-Length is always taken from the body, and "Connection: close" matches the one
        // request per connection.
        reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
        reply += answer.body;
        asio::write(socket, asio::buffer(reply), error);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
    }
}

// The acceptor closes on return, so the port is free but not reserved; another process may take
// it.
unsigned short unused_port()
{
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context,
                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

} // namespace corvelin::test
