#pragma once

// The services a local scan talks to, standing in on 127.0.0.1 for the local library
// scenario: the chat-completion service (it splits "Artist - Title" file names), the maker's
// metadata service under "/sonrel" (it knows every song of its catalogue), the picture
// addresses of its storage keys and the pictures themselves. Start-up's own back-end calls
// get harmless answers; everything else is a 404. Every request is journalled.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace corvelin::e2e {

// One song of the catalogue, with the tone its generated file plays.
struct CatalogueSong {
    std::string artist;
    std::string title;
    std::string album;
    int track = 1;
    int frequency = 440;
    int seconds = 30;

    // "Artist - Title", the file name without its extension.
    std::string file_stem() const { return artist + " - " + title; }
    std::string album_id() const;
    std::string artist_id() const;
};

class LibraryWorld {
public:
    // Pictures (small PNG files) are made in the folder.
    LibraryWorld(std::vector<CatalogueSong> songs, std::filesystem::path const& folder);
    ~LibraryWorld();
    LibraryWorld(LibraryWorld const&) = delete;
    LibraryWorld& operator=(LibraryWorld const&) = delete;

    // "http://127.0.0.1:port"
    std::string origin() const;

    // While held, the chat-completion service keeps every answer back (the scan stays under
    // way); releasing lets them all go.
    void hold_answers();
    void release_answers();

    // "METHOD path" of every request, in order of arrival.
    std::vector<std::string> requests() const;
    // The Authorization header of every chat-completion request.
    std::vector<std::string> chat_authorizations() const;

private:
    nlohmann::json candidate(CatalogueSong const& song) const;
    CatalogueSong const* find(std::string const& title) const;

    std::vector<CatalogueSong> m_songs;
    std::map<std::string, std::string> m_pictures; // storage key -> PNG bytes
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holding = false;                         // Protected by m_mutex
    std::vector<std::string> m_requests;            // Protected by m_mutex
    std::vector<std::string> m_chat_authorizations; // Protected by m_mutex
};

} // namespace corvelin::e2e
