#pragma once

// The outside services a scan and the metadata editor talk to, standing in on 127.0.0.1 with
// one journal of requests: the chat-completion service that parses file names, the maker's
// metadata service (under "/sonrel", with its object storage), and the outside catalogue's
// search, lyrics and pictures.
//
// The metadata service knows no song, so every match comes from the catalogue; its reports
// hand out upload addresses on this server, and a picture copied there is what the object
// storage serves back under the report's key.

#include <nlohmann/json.hpp>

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

struct CatalogueSinger {
    std::string mid;
    std::string name;
};

// One song of the catalogue, as its search lists it, with its lyric and album picture.
struct CatalogueSong {
    std::string mid;
    std::string name;
    int interval = 0;
    int index_album = 0;
    std::string time_public;
    std::string album_mid;
    std::string album_name;
    std::vector<CatalogueSinger> singers;
    std::string lyric;   // LRC text
    std::string picture; // the album picture's bytes (the singers' portraits too)
};

struct JournalEntry {
    std::string method;
    std::string path;
    std::string body;
    std::map<std::string, std::string> headers;
};

class OutsideWorld {
public:
    OutsideWorld();
    ~OutsideWorld();
    OutsideWorld(OutsideWorld const&) = delete;
    OutsideWorld& operator=(OutsideWorld const&) = delete;

    // "http://127.0.0.1:port".
    std::string origin() const;
    // "127.0.0.1:port": the catalogue's web host, on which picture addresses are built.
    std::string host() const;

    // The chat-completion service's parse of one file name (without extension).
    void parse(std::string const& file_name, nlohmann::json const& file_name_info);
    // What a catalogue search for this keyword lists; other keywords list nothing.
    void list(std::string const& keyword, std::vector<CatalogueSong> const& songs);

    std::vector<JournalEntry> requests(std::string const& path) const;
    // The object storage's copy of a picture, by its key ("" when none was uploaded).
    std::string stored_object(std::string const& key) const;

private:
    void route();
    void note(JournalEntry entry);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, nlohmann::json> m_parses;               // Protected by m_mutex
    std::map<std::string, std::vector<CatalogueSong>> m_listings; // Protected by m_mutex
    std::map<std::string, CatalogueSong> m_songs;                 // Protected by m_mutex
    std::map<std::string, std::string> m_pictures;                // Protected by m_mutex
    std::map<std::string, std::string> m_objects;                 // Protected by m_mutex
    std::vector<JournalEntry> m_journal;                          // Protected by m_mutex
};

} // namespace corvelin::e2e
