#include "support/lighttpd_server.h"

#include "support/canned_server.h"

#include <asio.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace corvelin::test {

namespace {

bool accepts_connections(unsigned short port)
{
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    asio::error_code error;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    return !error;
}

bool has_exited(int pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

std::unique_ptr<LighttpdServer> LighttpdServer::start(std::filesystem::path const& root,
                                                      std::string const& user, std::string const& password)
{
    // The free port is only reserved until lighttpd binds it; another test
    // may take it in between, so a failed start is tried again on a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::unique_ptr<LighttpdServer> server(new LighttpdServer());
        auto const& dir = server->m_config_dir.path();
        server->m_port = unused_port();
        {
            std::ofstream users(dir / "users");
            users << user << ":" << password << "\n";
        }
        auto const config_path = dir / "lighttpd.conf";
        {
            std::ofstream config(config_path);
            config << "server.document-root = \"" << root.string() << "\"\n"
                   << "server.bind = \"127.0.0.1\"\n"
                   << "server.port = " << server->m_port << "\n"
                   << "server.errorlog = \"" << (dir / "error.log").string() << "\"\n"
                   << "server.modules = (\"mod_webdav\", \"mod_auth\", \"mod_authn_file\")\n"
                   << "webdav.activate = \"enable\"\n"
                   << "webdav.is-readonly = \"enable\"\n"
                   << "auth.backend = \"plain\"\n"
                   << "auth.backend.plain.userfile = \"" << (dir / "users").string() << "\"\n"
                   << "auth.require = ( \"/\" => ( \"method\" => \"basic\", \"realm\" => \"corvelin\", "
                      "\"require\" => \"valid-user\" ) )\n"
                   << "mimetype.assign = ( \".mp3\" => \"audio/mpeg\", \".flac\" => \"audio/flac\" )\n";
        }
        std::string const binary = "/usr/sbin/lighttpd";
        std::string const config_text = config_path.string();
        std::vector<char*> argv{const_cast<char*>(binary.c_str()),
                                const_cast<char*>("-D"),
                                const_cast<char*>("-f"),
                                const_cast<char*>(config_text.c_str()),
                                const_cast<char*>("-m"),
                                const_cast<char*>("/usr/lib/lighttpd"),
                                nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            std::cerr << "cannot start " << binary << "\n";
            return nullptr;
        }
        server->m_pid = pid;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (accepts_connections(server->m_port)) {
                return server;
            }
            if (has_exited(pid)) {
                server->m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream log(dir / "error.log");
        std::cerr << "lighttpd did not start:\n" << log.rdbuf() << "\n";
    }
    return nullptr;
}

LighttpdServer::~LighttpdServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}

std::string LighttpdServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

} // namespace corvelin::test
