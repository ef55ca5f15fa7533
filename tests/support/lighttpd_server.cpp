/*
 * Starts a read-only WebDAV lighttpd server for tests. start() writes a one-line user file and a
 * config into a temporary directory, launches lighttpd in the foreground on a free loopback port
 * and polls until the port accepts connections. It gives up on an attempt when the child exits or
 * after ten seconds, prints its logs and tries again on a new port, returning null after five
 * failures. Process holds the directory and the child, so both live exactly as long as the server
 * object.
 */
#include "support/lighttpd_server.h"

#include "support/canned_server.h"
#include "test_support.h"

#include <asio.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

namespace corvelin::test {

namespace {

// A successful connect means something listens there; the socket closes on return.
bool accepts_connections(unsigned short port)
{
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    asio::error_code error;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    return !error;
}

} // namespace

// Members are destroyed in reverse order, so the child is stopped before its config directory is
// removed.
struct LighttpdServer::Process {
    testing::TemporaryDirectory config_dir;
    std::optional<testing::ChildProcess> child;
};

LighttpdServer::LighttpdServer() : m_process(std::make_unique<Process>()) {}
LighttpdServer::~LighttpdServer() = default; // the child is stopped with SIGTERM

std::unique_ptr<LighttpdServer> LighttpdServer::start(std::filesystem::path const& root,
                                                      std::string const& user, std::string const& password)
{
    // The free port is only reserved until lighttpd binds it; another test
    // may take it in between, so a failed start is tried again on a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Built with new because the constructor is private.
        std::unique_ptr<LighttpdServer> server(new LighttpdServer());
        auto const& dir = server->m_process->config_dir.path();
        server->m_port = unused_port();
        std::ofstream(dir / "users") << user << ":" << password << "\n";
        auto const config_path = dir / "lighttpd.conf";
        std::ofstream(config_path)
            << "server.document-root = \"" << root.string() << "\"\n"
            << "server.bind = \"127.0.0.1\"\n"
            << "server.port = " << server->m_port << "\n"
            << "server.errorlog = \"" << (dir / "error.log").string() << "\"\n"
            << "server.modules = (\"mod_webdav\", \"mod_auth\", \"mod_authn_file\")\n"
            << "webdav.activate = \"enable\"\n"
            << "webdav.is-readonly = \"enable\"\n"
            << "auth.backend = \"plain\"\n"
            << "auth.backend.plain.userfile = \"" << (dir / "users").string() << "\"\n"
            << "auth.require = ( \"/\" => ( \"method\" => \"basic\", \"realm\" => "
               "\"corvelin\", \"require\" => \"valid-user\" ) )\n"
            << "mimetype.assign = ( \".mp3\" => \"audio/mpeg\", \".flac\" => \"audio/flac\" )\n";
        // "-D" keeps lighttpd in the foreground so the child is the server itself; its stderr goes
        // to a file read back on failure.
        auto& child = server->m_process->child.emplace(
            std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", config_path.string(), "-m",
                                     "/usr/lib/lighttpd"},
            std::map<std::string, std::string>{}, dir / "stderr.log");
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool exited = false;
        while (!exited && std::chrono::steady_clock::now() < deadline) {
            if (accepts_connections(server->m_port)) {
                return server;
            }
            // Doubles as the 20 ms poll delay; a returned value means lighttpd has exited.
            exited = child.wait(std::chrono::milliseconds(20)).has_value();
        }
        std::ifstream log(dir / "error.log");
        std::ifstream errors(dir / "stderr.log");
        // The failed attempt's server, child and directory are destroyed as the loop moves on.
        std::cerr << "lighttpd did not start:\n" << log.rdbuf() << errors.rdbuf() << "\n";
    }
    return nullptr;
}

std::string LighttpdServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

} // namespace corvelin::test
