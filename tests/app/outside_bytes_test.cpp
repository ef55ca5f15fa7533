// Bytes from outside that are not UTF-8, at each place where they become JSON:
// the answer is well-formed JSON with U+FFFD for each bad byte, never a throw.

#include "app/command_call.h"
#include "app/deep_link.h"
#include "app/services/store.h"
#include "command/records.h"
#include "platform/instance/single_instance.h"
#include "player/play_types.h"
#include "util/fs_scope.h"
#include "webdav/webdav_entry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>

#include <unistd.h>

namespace corvelin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Latin-1 "é" and a lone continuation byte, as a file system or a server may hand them over.
std::string const outside = "caf\xe9-\x80";
std::string const replacement = "\xef\xbf\xbd";

struct Place {
    char const* name;
    // The JSON text the place makes of the outside bytes; folder is the case's own.
    std::function<std::string(fs::path const& folder)> json_of;
};

void PrintTo(Place const& place, std::ostream* out)
{
    *out << place.name;
}

std::string read_text(fs::path const& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class OutsideBytes : public ::testing::TestWithParam<Place> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "corvelin-bytes-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_P(OutsideBytes, BecomeWellFormedJsonWithReplacements)
{
    std::string text;
    ASSERT_NO_THROW(text = GetParam().json_of(folder));
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    EXPECT_NE(text.find(replacement), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Places, OutsideBytes,
    ::testing::Values(
        // The link a start brings is kept as valid UTF-8, so the current link and its event
        // (plain dump() of what was kept) go out whole.
        Place{"LinkOfAStart",
              [](fs::path const&) {
                  app::DeepLinks links({"corvelin"});
                  links.record(links.links_in({"/usr/bin/corvelin", "corvelin://authorized?" + outside}));
                  return nlohmann::json(*links.current()).dump();
              }},
        Place{"ArgumentsInTheLog",
              [](fs::path const&) {
                  return app::debug_list({"/usr/bin/corvelin", outside});
              }},
        Place{
            "RejectionText",
            [](fs::path const&) { return app::json_text_of("fs: cannot read \"/music/" + outside + "\""); }},
        Place{"WebDAVEntry",
              [](fs::path const&) {
                  return webdav::to_json_text(
                      {webdav::WebDAVFile{"/dav/" + outside + ".mp3", {}, 1, outside, {}}});
              }},
        Place{"EngineMessage",
              [](fs::path const&) { return player::text_payload("cannot open " + outside); }},
        Place{"DeviceNames",
              [](fs::path const&) {
                  return command::to_json_text(command::DeviceList{{outside}, outside});
              }},
        Place{"PickedFolderList",
              [](fs::path const& folder) {
                  fs::create_directories(folder / outside);
                  auto scope = util::FsScope::create({folder / "data"}, folder / "data/picked.json");
                  if (auto remembered = scope->remember_picked_folder(folder / outside); !remembered)
                      return remembered.error().message;
                  return read_text(folder / "data/picked.json");
              }},
        Place{"StoreFile",
              [](fs::path const& folder) {
                  auto opened = app::StoreFile::open(folder / "settings.json");
                  auto& store = *opened.value();
                  store.set("musicFolder", "/music/" + outside);
                  if (auto saved = store.save(); !saved)
                      return saved.error().message;
                  return read_text(folder / "settings.json");
              }},
        // A second start's arguments cross the single-instance socket.
        Place{"SecondStartArguments",
              [](fs::path const& folder) {
                  // Declared before the instance, so they outlive its serving thread.
                  std::mutex mutex;
                  std::condition_variable arrived;
                  std::optional<std::vector<std::string>> received;
                  auto created = instance::SingleInstance::create(folder, "app.test");
                  auto& first = std::get<std::unique_ptr<instance::SingleInstance>>(created.value());
                  first->serve([&](std::vector<std::string> args) {
                      std::lock_guard lock(mutex);
                      received = std::move(args);
                      arrived.notify_all();
                  });
                  auto handed = instance::SingleInstance::send_to_running(
                      folder, "app.test", {"/usr/bin/corvelin", "corvelin://x?" + outside}, 5s);
                  if (!handed)
                      return handed.error().message;
                  std::unique_lock lock(mutex);
                  arrived.wait_for(lock, 5s, [&] { return received.has_value(); });
                  return received ? nlohmann::json(*received).dump() : std::string("nothing arrived");
              }}),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvelin
