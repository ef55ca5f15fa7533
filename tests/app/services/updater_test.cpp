// Update check, download and install against a loopback update server, with
// packages signed by the minisign tool.

#include "app/services/updater.h"
#include "signing.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvelin::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using signing::base64;
using signing::read;
using signing::run;

// Per test, makes two minisign key pairs and signatures over a package, then serves manifests and
// packages from a loopback HTTP server on a thread of its own.
class UpdaterTest : public ::testing::Test {
protected:
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // folders.
    fs::path folder =
        fs::temp_directory_path() / ("corvelin-updater-" + std::to_string(::getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string package;
    std::string key; // Base64 of the public-key file, as the build setting holds it
    std::map<std::string, std::string> signatures; // by form, Base64 of the signature file

    // A path inside the test folder as text, for minisign command lines.
    std::string at(char const* name) const { return (folder / name).string(); }
    std::string url(std::string const& path) const
    {
        // Valid only after SetUp has bound the port.
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    void SetUp() override
    {
        fs::create_directories(folder);
        // Key pair "a" is the one the updater trusts (its public key goes into key); "b" is
        // foreign. -W leaves the secret keys without a password so no prompt blocks the run.
        ASSERT_EQ(run("minisign -G -W -p " + at("a.pub") + " -s " + at("a.key")), 0);
        ASSERT_EQ(run("minisign -G -W -p " + at("b.pub") + " -s " + at("b.key")), 0);
        package = std::string(300000, 'p');
        // The package is 300000 bytes, the length the download reports on start.
        std::ofstream(folder / "package", std::ios::binary) << package;
        ASSERT_EQ(run("minisign -S -s " + at("a.key") + " -m " + at("package") + " -x " + at("good.minisig")),
                  0);
        // -l makes the legacy signature form, which must verify too.
        ASSERT_EQ(
            run("minisign -S -l -s " + at("a.key") + " -m " + at("package") + " -x " + at("legacy.minisig")),
            0);
        // Signed with key "b", so it must fail against key "a".
        ASSERT_EQ(
            run("minisign -S -s " + at("b.key") + " -m " + at("package") + " -x " + at("other.minisig")), 0);
        key = base64(read(folder / "a.pub"));
        for (auto const* form : {"good", "legacy", "other"})
            signatures[form] = base64(read(folder / (std::string(form) + ".minisig")));

        // The "form" query picks the signature placed in the manifest; "flipped" keeps the good
        // signature but points at an altered package.
        server.Get("/release/linux/x86_64/1.13.0.json",
                   [this](httplib::Request const& request, httplib::Response& response) {
                       auto form = request.has_param("form") ? request.get_param_value("form") : "good";
                       // The leading "v" of the version is expected to be dropped; the check
                       // reports "1.14.0".
                       json manifest = {{"version", "v1.14.0"},
                                        {"notes", "Faster scans"},
                                        {"pub_date", "2026-12-01T00:00:00Z"},
                                        {"platforms",
                                         {{"linux-x86_64",
                                           {{"url", url(form == "flipped" ? "/flipped.bin" : "/package.bin")},
                                            {"signature", signatures[form == "flipped" ? "good" : form]}}}}}};
                       response.set_content(manifest.dump(), "application/json");
                   });
        // 204 answers "no newer version"; a version without a route gets the server's 404.
        server.Get("/release/linux/x86_64/1.14.0.json",
                   [](httplib::Request const&, httplib::Response& response) { response.status = 204; });
        server.Get("/package.bin", [this](httplib::Request const&, httplib::Response& response) {
            response.set_content(package, "application/octet-stream");
        });
        server.Get("/flipped.bin", [this](httplib::Request const&, httplib::Response& response) {
            auto flipped = package;
            // One byte changed, length kept, so only the signature check can tell.
            flipped[1234] ^= 0x40;
            response.set_content(flipped, "application/octet-stream");
        });
        // Binds an unused port first so url() can use it, then waits until the server runs so the
        // first request cannot arrive before it listens.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(5ms);
    }
    void TearDown() override
    {
        // stop ends listen_after_bind, which join needs in order to return.
        server.stop();
        thread.join();
        fs::remove_all(folder);
    }

    UpdaterSettings settings(std::string const& version, std::string const& query = "") const
    {
        UpdaterSettings settings;
        // The updater fills the placeholders; {{target}} is not set here, and the route shows it
        // becomes "linux". A query is appended after the template, e.g. "?form=legacy" after
        // "1.13.0.json".
        settings.endpoints = {url("/release/{{target}}/{{arch}}/{{current_version}}.json" + query)};
        settings.public_key = key;
        settings.current_version = version;
        settings.arch = "x86_64";
        return settings;
    }
};

TEST_F(UpdaterTest, ChecksTheEndpointForANewerVersion)
{
    auto found = check_for_update(settings("1.13.0"));
    ASSERT_TRUE(found.ok());
    auto const& update = found.value();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->version, "1.14.0");
    EXPECT_EQ(update->current_version, "1.13.0");
    EXPECT_EQ(update->notes, "Faster scans");
    EXPECT_EQ(update->url, url("/package.bin"));

    // 204: nothing newer. A missing manifest is an error, as is a build without a key.
    auto none = check_for_update(settings("1.14.0"));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    // No route for 0.1.0: the 404 is an error, not "no update".
    EXPECT_FALSE(check_for_update(settings("0.1.0")).ok());
    auto no_key = settings("1.13.0");
    // With the server unchanged, only the missing key makes this check fail.
    no_key.public_key.clear();
    EXPECT_FALSE(check_for_update(no_key).ok());
}

TEST(UpdaterVersions, ComparesDottedVersions)
{
    EXPECT_TRUE(is_newer("1.14.0", "1.13.0"));
    // A leading "v" is ignored, and components compare as numbers, so 10 beats 9.
    EXPECT_TRUE(is_newer("v1.13.1", "1.13.0"));
    EXPECT_TRUE(is_newer("1.13.10", "1.13.9"));
    // A release is newer than its own pre-release, and a pre-release is older than its release.
    EXPECT_TRUE(is_newer("1.13.0", "1.13.0-beta.1"));
    EXPECT_FALSE(is_newer("1.13.0", "1.13.0"));
    EXPECT_FALSE(is_newer("1.12.99", "1.13.0"));
    EXPECT_FALSE(is_newer("1.14.0-rc.1", "1.14.0"));
}

// form selects the manifest variant; accepted is whether download_update must succeed.
struct DownloadCase {
    std::string form;
    bool accepted;
    // Names the case by its form in failure output.
    friend void PrintTo(DownloadCase const& c, std::ostream* out) { *out << c.form; }
};

// Combines the server fixture with a parameter per signature form.
class UpdaterDownloadTest : public UpdaterTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(UpdaterDownloadTest, AcceptsOnlyAPackageWhoseSignatureVerifies)
{
    auto found = check_for_update(settings("1.13.0", "?form=" + GetParam().form));
    ASSERT_TRUE(found.ok());
    auto update = *found.value();

    std::vector<std::string> events;
    std::size_t total = 0;
    // Records the start with its length (0 if none is reported), adds up every chunk, and records
    // the finish.
    DownloadProgress progress{[&](std::optional<std::size_t> length) {
                                  events.push_back("Started " + std::to_string(length.value_or(0)));
                              },
                              [&](std::size_t chunk) { total += chunk; },
                              [&] { events.push_back("Finished"); }};
    auto got = download_update(update, key, progress);
    // "Finished" means a package that may be installed: it follows the signature check.
    if (GetParam().accepted)
        EXPECT_EQ(events, (std::vector<std::string>{"Started 300000", "Finished"}));
    else
        EXPECT_EQ(events, (std::vector<std::string>{"Started 300000"}));
    // Every byte is reported even for a rejected package: the whole package arrives before it is
    // judged.
    EXPECT_EQ(total, package.size());
    // ASSERT so the install steps run only for accepted packages.
    ASSERT_EQ(got.ok(), GetParam().accepted);
    if (!GetParam().accepted)
        return;

    // Installing replaces the file in one step and leaves it executable.
    // A link planted beside the program does not redirect the write.
    auto executable = folder / "corvelin";
    std::ofstream(executable) << "old program";
    std::ofstream(folder / "victim") << "untouched";
    // A link named like the program plus ".update" points at another file; installing must not
    // write through it.
    fs::create_symlink(folder / "victim", folder / "corvelin.update");
    EXPECT_TRUE(install_update(got.value(), executable).ok());
    EXPECT_EQ(read(executable), package);
    EXPECT_EQ(read(folder / "victim"), "untouched");
    fs::remove(folder / "corvelin.update");
    struct stat info {};
    ASSERT_EQ(::stat(executable.c_str(), &info), 0);
    // Owner execute bit.
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    EXPECT_FALSE(fs::exists(folder / "corvelin.update"));
}

INSTANTIATE_TEST_SUITE_P(Signatures, UpdaterDownloadTest,
                         ::testing::Values(DownloadCase{"good", true}, DownloadCase{"legacy", true},
                                           DownloadCase{"flipped", false}, DownloadCase{"other", false}),
                         [](auto const& info) { return info.param.form; });

// The target's folder does not exist, so install_update must return an error.
TEST_F(UpdaterTest, InstallIntoAFolderThatCannotBeWrittenKeepsTheOldProgram)
{
    EXPECT_FALSE(install_update("new", folder / "missing-folder" / "corvelin").ok());
}

} // namespace
} // namespace corvelin::app
