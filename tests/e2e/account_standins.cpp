#include "account_standins.h"

#include <httplib.h>

#include <fstream>
#include <stdexcept>

namespace corvelin::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The replication credentials the stand-in back end hands to a signed-in user.
constexpr char const* peer_user = "alice";
constexpr char const* peer_password = "secret-pw";

httplib::Client peer_client(std::string const& peer)
{
    httplib::Client client(peer);
    // Every peer request authenticates as the replication user, with short timeouts so a peer that
    // is down fails the test instead of hanging it.
    client.set_basic_auth(peer_user, peer_password);
    client.set_connection_timeout(5s);
    client.set_read_timeout(10s);
    return client;
}

std::string database_of(std::string const& collection)
{
    // Each collection is its own database: "s1.favorites" becomes "/corvelin.s1.favorites".
    return "/corvelin." + collection;
}

} // namespace

AccountStandIns::AccountStandIns(std::filesystem::path const& folder)
{
    m_node = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"node", CORVELIN_FRONTEND_DIR "/test-support/account_standins.mjs"},
        std::map<std::string, std::string>{}, folder / "account-standins.log");
    // Loading the TypeScript stand-ins takes a few seconds on a busy machine.
    auto line = m_node->read_line(60s);
    // No line within 60 seconds, or the child ended; the log in the folder holds Node's output.
    if (!line)
        throw std::runtime_error("the account stand-ins did not start; see " +
                                 (folder / "account-standins.log").string());
    auto addresses = json::parse(*line);
    m_backend_base = addresses.at("backendBase");
    m_login_page = addresses.at("loginPage");
    m_peer = addresses.at("peer");
}

AccountStandIns::~AccountStandIns() = default;

std::string AccountStandIns::sync_host() const
{
    return "ws" + m_peer.substr(m_peer.find(':'));
}

std::vector<json> AccountStandIns::peer_documents(std::string const& collection) const
{
    auto client = peer_client(m_peer);
    auto answer = client.Get(database_of(collection) + "/_all_docs?include_docs=true");
    if (!answer || answer->status != 200)
        throw std::runtime_error("the peer did not list " + collection);
    auto listing = json::parse(answer->body);
    std::vector<json> documents;
    // include_docs puts each document in its row's "doc"; rows whose id starts with "_design/" are
    // skipped.
    for (auto const& row : listing.at("rows"))
        if (!row.at("id").get<std::string>().starts_with("_design/"))
            documents.push_back(row.at("doc"));
    return documents;
}

void AccountStandIns::put_peer_document(std::string const& collection, json const& document) const
{
    auto client = peer_client(m_peer);
    auto id = document.at("_id").get<std::string>();
    // The id is encoded so that one like "u1001:laptop" stays a single path segment.
    auto answer = client.Put(database_of(collection) + "/" + httplib::detail::encode_query_param(id),
                             document.dump(), "application/json");
    if (!answer || answer->status != 201)
        throw std::runtime_error("the peer refused " + id);
}

int AccountStandIns::peer_requests()
{
    // Not const because it is a round trip on the child's pipes; the child answers with one JSON
    // line carrying a "requests" count.
    m_node->write_line("requests");
    auto line = m_node->read_line(10s);
    if (!line)
        throw std::runtime_error("the account stand-ins did not answer");
    return json::parse(*line).at("requests").get<int>();
}

std::string AccountStandIns::fetch(std::string const& url) const
{
    auto path_start = url.find('/', url.find("//") + 2);
    httplib::Client client(url.substr(0, path_start));
    client.set_connection_timeout(5s);
    auto answer = client.Get(path_start == std::string::npos ? "/" : url.substr(path_start));
    if (!answer || answer->status != 200)
        throw std::runtime_error("nothing at " + url);
    return answer->body;
}

} // namespace corvelin::e2e
