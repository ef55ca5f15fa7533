// Both drives linked in the real program under Xvfb: the settings entry opens the
// authorisation page in the user's browser (a recorder application here), the
// link comes back through a second start, the picker lists and the scan stores
// the chosen folder's songs. Loopback stand-ins play the drives and the back end.

#include "program.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace corvelin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class Loopback {
public:
    Loopback()
    {
        // Binding comes before listening, so the port is known and url() can be built before the
        // serving thread runs.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits in 5 ms steps until listen_after_bind has begun, so a request sent right after
        // construction finds a server that answers.
        while (!m_server.is_running())
            std::this_thread::sleep_for(5ms);
    }
    ~Loopback()
    {
        // stop() makes listen_after_bind return; without it the join below would wait for ever.
        m_server.stop();
        m_thread.join();
    }
    httplib::Server& routes() { return m_server; }
    std::string url(std::string const& path = "") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    httplib::Server m_server;
    // Declared after m_server, so the server exists before the thread that uses it; the destructor
    // joins the thread before the server is destroyed.
    std::thread m_thread;
    int m_port = 0;
};

// A loopback URL as a query value: only ":" and "/" need escaping in it.
std::string escaped(std::string const& url)
{
    std::string out;
    for (char c : url)
        out += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

// Three loopbacks stand in for the back end and both drives, and they record what the program
// sends. Their handlers run on the server threads, so each test reads the recordings only under
// the mutex, after the scan it waits for.
class DrivesTest : public ::testing::Test {
protected:
    Sandbox sandbox;
    // Declared after sandbox, so these servers stop before the sandbox is destroyed.
    Loopback backend;
    Loopback aliyun;
    Loopback baidu;
    std::mutex mutex;
    std::vector<std::string> selected; // Protected by mutex
    std::vector<std::string> listed;   // Protected by mutex

    void SetUp() override
    {
        // Every POST under /sonrel gets the same success envelope; only bodies sent to
        // update_selected are kept, so selected counts the folder choices that were reported.
        backend.routes().Post(
            R"(/sonrel/(.*))", [this](httplib::Request const& request, httplib::Response& response) {
                if (request.path == "/sonrel/3rd_drive/v2/update_selected") {
                    std::lock_guard lock(mutex);
                    selected.push_back(request.body);
                }
                response.set_content(R"({"code":200,"msg":"success","data":null})", "application/json");
            });
        aliyun.routes().Post("/adrive/v1.0/openFile/list", [this](httplib::Request const& request,
                                                                  httplib::Response& response) {
            // Re-dumping the parsed body writes its keys in sorted order, so the recorded text
            // does not depend on the order in which the program sends them.
            auto body = json::parse(request.body);
            {
                std::lock_guard lock(mutex);
                listed.push_back(request.get_header_value("Authorization") + " " + body.dump());
            }
            json items = json::array();
            // The root gives one folder, "Music" (file_id "music"). Any other parent, including a
            // body with no parent_file_id, gives the two mp3 files.
            if (body["parent_file_id"] == "root")
                items.push_back(
                    {{"file_id", "music"}, {"name", "Music"}, {"type", "folder"}, {"drive_id", "bak"}});
            else
                for (auto const* name : {"Song A", "Song B"})
                    items.push_back({{"file_id", std::string("id-") + name},
                                     {"name", std::string(name) + ".mp3"},
                                     {"type", "file"},
                                     {"file_extension", "mp3"},
                                     {"size", 1234},
                                     {"drive_id", "bak"}});
            // An empty next_marker makes each listing a single page.
            response.set_content(json{{"items", items}, {"next_marker", ""}}.dump(), "application/json");
        });
        baidu.routes().Get("/rest/2.0/xpan/file", [this](httplib::Request const& request,
                                                         httplib::Response& response) {
            {
                std::lock_guard lock(mutex);
                // The entry records the User-Agent the program sends, then dir and start,
                // separated by spaces.
                listed.push_back(request.get_header_value("User-Agent") + " " +
                                 request.get_param_value("dir") + " " + request.get_param_value("start"));
            }
            std::string list = "[]";
            // Only the first page of "/" and of "/Pop" has entries; every other request, such as a
            // later page, gets an empty list. The list is kept as raw text, so the large fs_id
            // reaches the program with its digits exactly as written.
            if (request.get_param_value("start") == "0" && request.get_param_value("dir") == "/")
                list = R"([{"fs_id":77,"path":"/Pop","server_filename":"Pop","isdir":1,"size":0}])";
            else if (request.get_param_value("start") == "0" && request.get_param_value("dir") == "/Pop")
                list =
                    R"([{"fs_id":18446744073709551615,"path":"/Pop/x.flac","server_filename":"x.flac","isdir":0,"size":9}])";
            response.set_content(R"({"errno":0,"list":)" + list + "}", "application/json");
        });
        // Over the sandbox's closed addresses, so that nothing else leaves the machine.
        json endpoints = json::parse(std::ifstream(sandbox.endpoints_file()));
        // update replaces only these keys, and the sandbox's other endpoints stay as they were.
        endpoints.update({{"backendBase", backend.url("/sonrel")},
                          {"baiduRedirectHost", backend.url()},
                          {"aliyunApi", aliyun.url()},
                          {"aliyunOAuth", aliyun.url("/web")},
                          {"baiduApi", baidu.url()},
                          {"baiduOAuth", baidu.url("/oauth")}});
        sandbox.set_endpoints(endpoints);
        // The sandbox's default browser becomes a recorder that writes each URL it is given,
        // followed by a newline, into opened().
        record_browser();
    }

    void TearDown() override
    {
        if (HasFailure())
            sandbox.print_program_output();
    }

    std::filesystem::path opened() const { return sandbox.root() / "opened.txt"; }

    void record_browser() const { test::record_default_browser(sandbox.home(), opened()); }

    std::string opened_text() const
    {
        // A file that has not been written yet reads as an empty string; the tests poll for that.
        std::ifstream in(opened());
        return {std::istreambuf_iterator<char>(in), {}};
    }

    static bool truthy(Program& program, std::string const& script)
    {
        // Only a JSON true counts as a yes.
        return program.eval("main", script) == true;
    }

    // Clicks the first element that matches and holds the text (any element when the text is empty).
    static void click(Program& program, std::string const& selector, std::string const& text = "")
    {
        // With an empty text, the "|| true" picks the first match in document order. For click(p,
        // "[data-role=name]", "备份盘") the trimmed text must equal "备份盘" exactly. The script returns
        // false when nothing matches, so eventually() retries until the element has rendered.
        auto script = "const hit = [...document.querySelectorAll(" + json(selector).dump() +
                      ")].find((e) => e.textContent.trim() === " + json(text).dump() + " || " +
                      json(text.empty()).dump() + "); if (!hit) return false; hit.click(); return true;";
        // A failed ASSERT here returns only from this helper.
        ASSERT_TRUE(eventually([&] { return truthy(program, script); })) << selector << " " << text;
    }

    static void wait_for_path(Program& program, std::string const& path)
    {
        ASSERT_TRUE(eventually([&] { return program.eval("main", "return location.pathname") == path; }))
            << program.eval("main", "return location.pathname");
    }

    // The stored song with the id, as the library gives it (null when there is none).
    static json stored_song(Program& program, std::string const& id)
    {
        // Polls up to 200 times, 50 ms apart, for the library's database before it queries, so a
        // call made right after a navigation does not fail on an absent database.
        return program.eval("main", R"(
          for (let i = 0; i < 200 && !(window.corvelinLibrary && window.corvelinLibrary.currentDatabase()); i++)
            await new Promise((r) => setTimeout(r, 50));
          return await new window.corvelinLibrary.AudioRepository().queryAudioById()" +
                                        json(id).dump() + R"();
        )");
    }

    void deliver(std::string const& link)
    {
        // The link reaches the running program through a second start, which must exit with status
        // 0 within 20 s.
        auto second = Program::start_plain(sandbox, {link}, "second");
        EXPECT_EQ(second->wait(std::chrono::seconds(20)), 0);
    }
};

TEST_F(DrivesTest, AliyunDriveLinksThroughItsLinkAndScansTheChosenFolder)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    click(*program, "a[data-role=settings]");
    click(*program, "[data-role=aliyun]");
    ASSERT_TRUE(eventually([&] { return !opened_text().empty(); }));
    // state=guest because no one has signed in; the redirect goes back to the back-end loopback.
    EXPECT_EQ(opened_text(),
              aliyun.url("/web/o/oauth/authorize?client_id=c41f7a09e3b26d58a1f0c7e94b3d2a65&redirect_uri=") +
                  escaped(backend.url("/sonrel/aliyun")) +
                  "&scope=user%3Abase%2Cfile%3Aall%3Aread&state=guest\n");

    deliver("corvelin://authorized_aliyun_drive?access_token=AT1&refresh_token=RT1&expires_in=7200"
            "&drive_id=default&resource_drive_id=res&backup_drive_id=bak");
    wait_for_path(*program, "/aliyunDrive");
    click(*program, "[data-role=name]", "备份盘");
    wait_for_path(*program, "/aliyunDriveFolder");
    // Only one row exists, the "Music" folder, because the root listing holds one folder.
    click(*program, "[data-role=row] .el-checkbox");
    click(*program, "[data-role=confirm]");
    wait_for_path(*program, "/audio");

    json song;
    // u + guest + ":" + md5("id-Song B")
    ASSERT_TRUE(eventually(
        [&] { return !(song = stored_song(*program, "uguest:ecffe496af15c6084fe01fa974b02ea5")).is_null(); },
        30s));
    // The stored name drops the ".mp3" of "Song B.mp3", and the path is the chosen folder's.
    EXPECT_EQ(song["fileName"], "Song B");
    EXPECT_EQ(song["path"], "/Music");
    EXPECT_EQ(song["driveId"], "bak");
    // Held until the end of the body, after the scan has finished.
    std::lock_guard lock(mutex);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(
        json::parse(selected[0]),
        json::parse(
            R"({"typ3":"ALIYUN_DRIVE","selected":[{"fileId":"music","path":"/Music","driveId":"bak"}]})"));
    ASSERT_FALSE(listed.empty());
    // The first listing is the root of the backup drive, with the keys in the sorted order
    // produced by the re-dump.
    EXPECT_EQ(listed[0], R"(Bearer AT1 {"drive_id":"bak","limit":50,"parent_file_id":"root","type":"all"})");
    // Nothing of the tokens reached the log.
    EXPECT_EQ(program->output().find("AT1"), std::string::npos);
    EXPECT_EQ(program->output().find("RT1"), std::string::npos);
}

TEST_F(DrivesTest, BaiduNetdiskLinksThroughItsLinkAndScansTheChosenFolder)
{
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    click(*program, "a[data-role=settings]");
    click(*program, "[data-role=baidu]");
    ASSERT_TRUE(eventually([&] { return !opened_text().empty(); }));
    EXPECT_EQ(
        opened_text(),
        baidu.url("/oauth/oauth/2.0/authorize?response_type=code&client_id=Tq7LmR2xVb9KcN4wHs6PzY3dFg8JeA5u"
                  "&redirect_uri=") +
            escaped(backend.url("/sonrel/baidu")) +
            "&scope=basic%2Cnetdisk&device_id=app.corvelin&display=page&state=guest\n");

    // Baidu needs no drive choice: the link leads straight to the folder picker.
    deliver("corvelin://"
            "authorized_baidu_drive?access_token=BT1&refresh_token=BR1&expires_in=2592000&scope=basic");
    wait_for_path(*program, "/baiduDriveFolder");
    click(*program, "[data-role=row] .el-checkbox");
    click(*program, "[data-role=confirm]");
    wait_for_path(*program, "/audio");

    json song;
    // The fs_id beyond 2^53 keeps its digits: u + guest + ":" + md5 of the digits as bytes 0-9.
    ASSERT_TRUE(eventually(
        [&] { return !(song = stored_song(*program, "uguest:7c34316875676cafc6c8e1b676850754")).is_null(); },
        30s));
    // Kept as a string, the 20 digits survive where a JavaScript number would round them.
    EXPECT_EQ(song["fileId"], "18446744073709551615");
    EXPECT_EQ(song["path"], "/Pop");
    EXPECT_EQ(song["fileExt"], "flac");
    std::lock_guard lock(mutex);
    EXPECT_EQ(selected.size(), 1u);
    ASSERT_FALSE(listed.empty());
    // The User-Agent the program sends, then root "/" and start 0: the first listing is the root's
    // first page.
    EXPECT_EQ(listed[0], "pan.baidu.com / 0");
    EXPECT_EQ(program->output().find("BT1"), std::string::npos);
}

} // namespace
} // namespace corvelin::test
