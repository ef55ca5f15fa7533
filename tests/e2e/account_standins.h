#pragma once

// The signed-in user's outside world for the end-to-end scenarios: the
// stand-in back end and the stand-in replication peer of the front end's
// tests (frontend/test-support/account_standins.mjs), run by Node on
// ephemeral ports of 127.0.0.1, and the user's browser, which only writes down
// the pages it is asked to open.
//
// The peer is read and written over its CouchDB HTTP interface with the
// replication credentials the back end hands out.

#include "test_support.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace corvelin::e2e {

class AccountStandIns {
public:
    // Throws when Node or the stand-ins do not come up.
    explicit AccountStandIns(std::filesystem::path const& folder);
    ~AccountStandIns();
    AccountStandIns(AccountStandIns const&) = delete;
    AccountStandIns& operator=(AccountStandIns const&) = delete;

    // The front end's endpoint keys with their stand-in addresses.
    std::string const& backend_base() const { return m_backend_base; }
    std::string const& login_page() const { return m_login_page; }
    // The peer as the front end's synchronisation host ("ws://127.0.0.1:PORT").
    std::string sync_host() const;

    // The documents of one collection ("s1.favorites") held by the peer, design documents left out.
    std::vector<nlohmann::json> peer_documents(std::string const& collection) const;
    // Writes a document to the peer as another machine of the user would; throws when refused.
    void put_peer_document(std::string const& collection, nlohmann::json const& document) const;
    // How many requests the peer has heard so far.
    int peer_requests();

    // What a browser shows at the address: the body of a GET to a stand-in; throws on failure.
    std::string fetch(std::string const& url) const;

private:
    std::unique_ptr<testing::ChildProcess> m_node;
    std::string m_backend_base;
    std::string m_login_page;
    std::string m_peer;
};

} // namespace corvelin::e2e
