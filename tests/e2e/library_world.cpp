#include "library_world.h"

#include "test_support.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace corvelin::e2e {
namespace {

using nlohmann::json;

std::string slug(std::string const& text)
{
    std::string result;
    // Letters and digits are lowercased and every other byte becomes a dash, so "Night Ferry"
    // gives "night-ferry". Different names can share a slug, as "A B" and "A-B" do.
    for (unsigned char c : text)
        result += std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '-';
    return result;
}

json envelope(json data)
{
    // The wrapper every "/sonrel" answer shares.
    return {{"code", 200}, {"msg", "success"}, {"data", std::move(data)}};
}

// A 64 x 64 PNG of one colour, made with ffmpeg.
std::string make_picture(std::filesystem::path const& folder, std::string const& name, unsigned colour)
{
    char hex[16];
    // Masking to 24 bits keeps the value to six hex digits, so "0x" plus six digits plus the
    // terminator fits the buffer.
    std::snprintf(hex, sizeof hex, "0x%06X", colour & 0xFFFFFF);
    auto file = folder / (name + ".png");
    auto command = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=") + hex +
                   ":s=64x64 -frames:v 1 '" + file.string() + "'";
    if (testing::run_shell(command) != 0)
        throw std::runtime_error("ffmpeg could not make " + file.string());
    // The bytes ffmpeg wrote are read back whole and kept in memory.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

std::string CatalogueSong::album_id() const
{
    return "album-" + slug(album);
}

std::string CatalogueSong::artist_id() const
{
    return "artist-" + slug(artist);
}

LibraryWorld::LibraryWorld(std::vector<CatalogueSong> songs, std::filesystem::path const& folder)
    : m_songs(std::move(songs)), m_server(std::make_unique<httplib::Server>())
{
    std::filesystem::create_directories(folder);
    unsigned const palette[] = {0xC0392B, 0x2980B9, 0x27AE60, 0x8E44AD, 0xD35400, 0x16A085};
    unsigned next = 0;
    // Each distinct id gets one picture, stored under "covers/<id>.png", the same key candidate
    // hands out. Colours cycle through the six, so the seventh picture repeats the first colour.
    for (auto const& song : m_songs)
        for (auto const& id : {song.album_id(), song.artist_id()})
            if (!m_pictures.contains("covers/" + id + ".png"))
                m_pictures["covers/" + id + ".png"] =
                    make_picture(folder, id, palette[next++ % std::size(palette)]);

    // Records "METHOD path" under the mutex, since handlers run on the server's threads while the
    // test reads the journal.
    m_server->set_logger([this](httplib::Request const& request, httplib::Response const&) {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request.method + " " + request.path);
    });
    auto send_json = [](httplib::Response& response, json const& body) {
        response.set_content(body.dump(), "application/json");
    };

    m_server->Post("/compatible-mode/v1/chat/completions", [this, send_json](httplib::Request const& request,
                                                                             httplib::Response& response) {
        {
            std::unique_lock lock(m_mutex);
            m_chat_authorizations.push_back(request.get_header_value("Authorization"));
            // The header is recorded before waiting, so held requests are already counted. The
            // wait releases the lock until release_answers clears the flag.
            m_released.wait(lock, [this] { return !m_holding; });
        }
        // The second message's content is the file stem. "Lumen Grey - Tidewater" yields artist
        // "Lumen Grey" and title "Tidewater". Without " - " the whole text is the title and the
        // artist is null.
        auto name = json::parse(request.body).at("messages").at(1).at("content").get<std::string>();
        auto dash = name.find(" - ");
        json info = {{"songName", dash == std::string::npos ? name : name.substr(dash + 3)},
                     {"artist", dash == std::string::npos ? json(nullptr) : json(name.substr(0, dash))},
                     {"inferredArtist", nullptr},
                     {"isInferred", false}};
        // The parsed fields travel as a JSON string inside the assistant message's content.
        send_json(response,
                  {{"choices", {{{"message", {{"role", "assistant"}, {"content", info.dump()}}}}}}});
    });
    m_server->Post("/sonrel/metadata/fa",
                   [this, send_json](httplib::Request const& request, httplib::Response& response) {
                       auto const* song = find(json::parse(request.body).value("song_name", ""));
                       // A title missing from the catalogue gets data null, not an empty array.
                       send_json(response, envelope(song ? json::array({candidate(*song)}) : json(nullptr)));
                   });
    m_server->Post("/sonrel/oss/fetch/obj/url", [this, send_json](httplib::Request const& request,
                                                                  httplib::Response& response) {
        // Turns a storage key into an address on this server, e.g. "covers/album-night-ferry.png"
        // becomes origin() + "/pictures/covers/album-night-ferry.png".
        send_json(response, envelope(origin() + "/pictures/" + json::parse(request.body).value("uri", "")));
    });
    m_server->Get(R"(/pictures/(.+))", [this](httplib::Request const& request, httplib::Response& response) {
        // The regex capture is the storage key; unknown keys get 404.
        auto it = m_pictures.find(request.matches[1].str());
        if (it == m_pictures.end()) {
            response.status = 404;
            return;
        }
        response.set_content(it->second, "image/png");
    });
    m_server->Post("/sonrel/sos", [send_json](httplib::Request const&, httplib::Response& response) {
        send_json(response, envelope({{"status", "N"}, {"info", ""}}));
    });
    m_server->Post("/sonrel/client/whoami",
                   [send_json](httplib::Request const&, httplib::Response& response) {
                       send_json(response, envelope(nullptr));
                   });

    // Binding before the thread starts means m_port, and so origin(), is set when the constructor
    // returns.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("the library stand-in could not listen");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
}

LibraryWorld::~LibraryWorld()
{
    // Releasing first lets any chat handler blocked in its wait finish, so the server can stop and
    // the thread can be joined.
    release_answers();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string LibraryWorld::origin() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void LibraryWorld::hold_answers()
{
    std::lock_guard lock(m_mutex);
    m_holding = true;
}

void LibraryWorld::release_answers()
{
    {
        std::lock_guard lock(m_mutex);
        m_holding = false;
    }
    m_released.notify_all();
}

std::vector<std::string> LibraryWorld::requests() const
{
    std::lock_guard lock(m_mutex);
    // A copy is returned so the caller can read it while handlers keep appending.
    return m_requests;
}

std::vector<std::string> LibraryWorld::chat_authorizations() const
{
    std::lock_guard lock(m_mutex);
    return m_chat_authorizations;
}

CatalogueSong const* LibraryWorld::find(std::string const& title) const
{
    // The first song whose title matches exactly. The pointer points into m_songs and lives as
    // long as this object.
    for (auto const& song : m_songs)
        if (song.title == title)
            return &song;
    return nullptr;
}

json LibraryWorld::candidate(CatalogueSong const& song) const
{
    // The maker's own service: its ids and storage keys, the album's artist among the artists.
    auto album_artist = std::find_if(m_songs.begin(), m_songs.end(),
                                     [&](auto const& other) { return other.album == song.album; });
    // album_artist is the first catalogue song of the same album. For a song taken from m_songs
    // that search always succeeds, at the latest at the song itself.
    json artist = {{"artistId", song.artist_id()},
                   {"artistName", song.artist},
                   {"artistImg", "covers/" + song.artist_id() + ".png"}};
    return {{"songId", "song-" + slug(song.title)},
            {"songName", song.title},
            {"album",
             {{"albumId", song.album_id()},
              {"albumName", song.album},
              {"albumImg", "covers/" + song.album_id() + ".png"},
              {"albumRelease", "2024-05-01"},
              {"artistId", album_artist->artist_id()},
              {"artistName", album_artist->artist}}},
            {"artists", json::array({artist})},
            {"duration", song.seconds},
            {"indexAlbum", song.track},
            {"extId", "ext-" + slug(song.title)},
            {"metadataFrom", 1}};
}

} // namespace corvelin::e2e
