#pragma once

// A real WebDAV server for tests: Debian's lighttpd with mod_webdav serving a
// folder read-only on 127.0.0.1 and a free port, behind Basic authentication
// with one user from a plain user file. Stopped when the object goes.

#include <filesystem>
#include <memory>
#include <string>

namespace corvelin::test {

class LighttpdServer {
public:
    // Null when lighttpd could not be started (the reason goes to stderr).
    static std::unique_ptr<LighttpdServer> start(std::filesystem::path const& root, std::string const& user,
                                                 std::string const& password);
    ~LighttpdServer();
    LighttpdServer(LighttpdServer const&) = delete;
    LighttpdServer& operator=(LighttpdServer const&) = delete;

    // "http://127.0.0.1:port", without a trailing "/".
    std::string base_url() const;

private:
    struct Process;
    LighttpdServer();

    std::unique_ptr<Process> m_process;
    unsigned short m_port = 0;
};

} // namespace corvelin::test
