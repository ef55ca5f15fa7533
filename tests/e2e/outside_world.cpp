/*
 * Runs an HTTP server on a free loopback port in a background thread and answers the outside
 * routes that a scan and the metadata editor call. It answers from data the test registers
 * beforehand through parse and list. The server's logger writes every request it handles into a
 * journal, with header names lowercased, and tests read that journal back by path through
 * requests. The registered answers, the uploaded objects and the journal share one mutex, which
 * the test-facing methods take, as does each handler that reads or writes them. The constructor
 * installs the routes before it binds the port and starts the listening thread, and the destructor
 * stops the server before joining that thread.
 */
#include "outside_world.h"

#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace corvelin::e2e {
namespace {

using nlohmann::json;

std::string base64(std::string const& text)
{
    // sodium_base64_encoded_len counts the terminating zero, so the buffer is one byte longer than
    // the encoded text; for example, 3 input bytes give 4 characters and a length of 5.
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(text.data()),
                      text.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

json envelope(json data)
{
    // Wraps a payload in the metadata service's reply shape, with code 200 and msg success; the fa
    // route passes null as data.
    return {{"code", 200}, {"msg", "success"}, {"data", std::move(data)}};
}

void send_json(httplib::Response& response, json const& body)
{
    response.set_content(body.dump(), "application/json");
}

// Builds one entry of a search list: the album fields nest under album, and each singer keeps only
// mid and name; lyric and picture are left out because their own routes serve them.
json listed(CatalogueSong const& song)
{
    json singers = json::array();
    for (auto const& singer : song.singers)
        singers.push_back({{"mid", singer.mid}, {"name", singer.name}});
    return {{"mid", song.mid},
            {"name", song.name},
            {"interval", song.interval},
            {"index_album", song.index_album},
            {"time_public", song.time_public},
            {"album", {{"mid", song.album_mid}, {"name", song.album_name}}},
            {"singer", singers}};
}

json request_body(httplib::Request const& request)
{
    // The third argument turns off exceptions, so a malformed or empty body yields a discarded
    // value instead of throwing; the chat and search handlers check is_object before indexing into
    // it.
    return json::parse(request.body, nullptr, false);
}

// A stored picture by its key, or 404. The caller holds the lock over the store.
void send_picture(std::map<std::string, std::string> const& store, std::string const& key,
                  httplib::Response& response)
{
    auto it = store.find(key);
    if (it == store.end()) {
        response.status = 404;
        return;
    }
    // The stored bytes are labelled image/png whether they came from a catalogue song or from an
    // upload.
    response.set_content(it->second, "image/png");
}

} // namespace

OutsideWorld::OutsideWorld() : m_server(std::make_unique<httplib::Server>())
{
    // The handlers and the logger must be in place before the thread starts serving.
    route();
    // bind_to_any_port picks a free port on loopback and reports it, or a non-positive value on
    // failure; origin and host build their addresses on this port.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("the outside world's stand-in found no port");
    // The thread runs the accept loop until the destructor calls stop.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

OutsideWorld::~OutsideWorld()
{
    // Stopping first makes listen_after_bind return; without it the join below would block
    // forever.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string OutsideWorld::origin() const
{
    return "http://" + host();
}

std::string OutsideWorld::host() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

void OutsideWorld::parse(std::string const& file_name, json const& file_name_info)
{
    std::lock_guard lock(m_mutex);
    // A later parse for the same file name replaces the earlier one.
    m_parses[file_name] = file_name_info;
}

void OutsideWorld::list(std::string const& keyword, std::vector<CatalogueSong> const& songs)
{
    std::lock_guard lock(m_mutex);
    // Besides the keyword's list, each song is indexed by its mid for the lyric route, and its
    // picture is stored under its album mid and under every singer mid, so album and singer
    // picture requests both find it; a later song that shares a mid overwrites the earlier entry.
    m_listings[keyword] = songs;
    for (auto const& song : songs) {
        m_songs[song.mid] = song;
        m_pictures[song.album_mid] = song.picture;
        for (auto const& singer : song.singers)
            m_pictures[singer.mid] = song.picture;
    }
}

std::vector<JournalEntry> OutsideWorld::requests(std::string const& path) const
{
    std::lock_guard lock(m_mutex);
    std::vector<JournalEntry> found;
    // Copies, in arrival order, the journal entries whose path equals the argument exactly.
    for (auto const& entry : m_journal)
        if (entry.path == path)
            found.push_back(entry);
    return found;
}

std::string OutsideWorld::stored_object(std::string const& key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(key);
    // An absent key gives an empty string, so an empty upload looks the same as no upload.
    return it == m_objects.end() ? std::string() : it->second;
}

void OutsideWorld::note(JournalEntry entry)
{
    std::lock_guard lock(m_mutex);
    m_journal.push_back(std::move(entry));
}

void OutsideWorld::route()
{
    auto& server = *m_server;
    server.set_logger([this](httplib::Request const& request, httplib::Response const&) {
        JournalEntry entry{request.method, request.path, request.body, {}};
        // The request's headers are a multimap; when a name repeats, the last value assigned into
        // the map is the one kept.
        for (auto const& [name, value] : request.headers) {
            auto lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            entry.headers[lower] = value;
        }
        note(std::move(entry));
    });

    server.Post("/compatible-mode/v1/chat/completions", [this](httplib::Request const& request,
                                                               httplib::Response& response) {
        auto body = request_body(request);
        std::string name;
        // The file name is taken from the second chat message's content; a body of any other shape
        // leaves the name empty.
        if (body.is_object() && body.contains("messages") && body["messages"].size() > 1)
            name = body["messages"][1].value("content", "");
        // A name with no registered parse gets the text null as the assistant's content; a known
        // name gets its registered info serialized as a string.
        std::string content = "null";
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_parses.find(name); it != m_parses.end())
                content = it->second.dump();
        }
        // The single choice carries JSON inside a string, not a nested object.
        send_json(response, {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}});
    });

    server.Post("/cgi-bin/musicu.fcg", [this](httplib::Request const& request, httplib::Response& response) {
        auto body = request_body(request);
        std::string keyword;
        // The search request is keyed by this method name, and the reply echoes the same name as
        // the key of its result.
        auto const method = "music.search.SearchCgiService.DoSearchForQQMusicDesktop";
        if (body.is_object() && body.contains(method))
            keyword = body[method]["param"].value("query", "");
        // An unknown keyword, or a request without the method, gets an empty list rather than an
        // error.
        json list = json::array();
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_listings.find(keyword); it != m_listings.end())
                for (auto const& song : it->second)
                    list.push_back(listed(song));
        }
        send_json(response,
                  {{"code", 0}, {method, {{"code", 0}, {"data", {{"body", {{"song", {{"list", list}}}}}}}}}});
    });

    server.Get("/lyric/fcgi-bin/fcg_query_lyric_new.fcg",
               [this](httplib::Request const& request, httplib::Response& response) {
                   std::lock_guard lock(m_mutex);
                   // Looks the song up by the songmid query parameter; an unknown song, or one
                   // with an empty lyric, gets a nonzero retcode and no lyric field.
                   auto it = m_songs.find(request.get_param_value("songmid"));
                   if (it == m_songs.end() || it->second.lyric.empty())
                       return send_json(response, {{"retcode", -1901}});
                   send_json(response, {{"retcode", 0}, {"lyric", base64(it->second.lyric)}});
               });

    // The pattern accepts the T001 and T002 prefixes and captures the mid between M000 and .jpg,
    // which matches the album and singer mids that list stored pictures under.
    server.Get(R"(/music/photo_new/T00[12]R500x500M000(.+)\.jpg)",
               [this](httplib::Request const& request, httplib::Response& response) {
                   std::lock_guard lock(m_mutex);
                   send_picture(m_pictures, request.matches[1], response);
               });

    // The maker's metadata service: it knows no song; every report is new to it.
    server.Post("/sonrel/metadata/fa", [](httplib::Request const&, httplib::Response& response) {
        send_json(response, envelope(nullptr));
    });
    server.Post("/sonrel/metadata/prat",
                [this](httplib::Request const& request, httplib::Response& response) {
                    // The addresses derive from ext_id: for example, ext_id 42 gives the url
                    // origin()/upload/oss/artist-42, the key oss/artist-42 and the id sa-42, so a
                    // PUT to that url is stored under exactly the key this report returned.
                    auto id = request_body(request).value("ext_id", "");
                    send_json(response, envelope({{"exist", false},
                                                  {"url", origin() + "/upload/oss/artist-" + id},
                                                  {"key", "oss/artist-" + id},
                                                  {"artistId", "sa-" + id}}));
                });
    server.Post("/sonrel/metadata/pram",
                [this](httplib::Request const& request, httplib::Response& response) {
                    // Follows the same scheme as the artist report, with album- in the url and key
                    // and sm- in the id.
                    auto id = request_body(request).value("ext_id", "");
                    send_json(response, envelope({{"exist", false},
                                                  {"url", origin() + "/upload/oss/album-" + id},
                                                  {"key", "oss/album-" + id},
                                                  {"albumId", "sm-" + id}}));
                });
    server.Post("/sonrel/metadata/prao", [](httplib::Request const& request, httplib::Response& response) {
        // Returns only a song id, formed as ss- followed by ext_id.
        send_json(response, envelope({{"songId", "ss-" + request_body(request).value("ext_id", "")}}));
    });

    // The object storage: uploads by key, and download addresses of what was uploaded.
    server.Put(R"(/upload/(.+))", [this](httplib::Request const& request, httplib::Response&) {
        std::lock_guard lock(m_mutex);
        // The key is everything after /upload/, so it matches the key handed out by prat or pram;
        // a second upload to the same key replaces the first, and the response keeps its default
        // status.
        m_objects[request.matches[1]] = request.body;
    });
    server.Post(
        "/sonrel/oss/fetch/obj/url", [this](httplib::Request const& request, httplib::Response& response) {
            // The download address is /objects/ plus the uri on this server, whether or not
            // anything was uploaded under that uri.
            send_json(response, envelope(origin() + "/objects/" + request_body(request).value("uri", "")));
        });
    server.Get(R"(/objects/(.+))", [this](httplib::Request const& request, httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        // Uploaded objects follow the same rule as pictures: the stored bytes, or 404.
        send_picture(m_objects, request.matches[1], response);
    });
}

} // namespace corvelin::e2e
