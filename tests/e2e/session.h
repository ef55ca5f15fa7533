#pragma once

// One end-to-end session: the real program (corvelin_testable) as a user runs
// it, in a sandbox of its own (Xvfb, a private session bus, a fresh HOME with
// its XDG folders), with the real engine on a private PulseAudio daemon and
// stand-in servers on 127.0.0.1. A scenario starts the program, waits for
// window and page states, evaluates scripts in the page, clicks with the X
// pointer, takes screenshots and reads the log.
//
// Screenshots go to $CORVELIN_E2E_SCREENSHOTS/<Suite.Test>/NN-name.png (the
// build folder's e2e-screenshots when run by CTest) and are kept.
//
// Nothing the program does leaves the machine: its HTTP traffic goes through
// a proxy address on 127.0.0.1 where nothing listens, except for loopback
// addresses, which are reached directly (the stand-in servers).

#include "app/program.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvelin::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

enum class SoundServer { Started, Absent };
enum class Visibility { Shown, Hidden, Gone };
// Painted: the page's last changes have reached the screen; Now: as the screen is (a window
// about to go, like the splash).
enum class Capture { Painted, Now };

// A window's place on the X screen.
struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class Session {
public:
    explicit Session(SoundServer sound = SoundServer::Started);
    ~Session();
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    test::Sandbox& sandbox() { return m_sandbox; }
    // The sound server (null with SoundServer::Absent).
    testing::PulseServer* sound() { return m_sound.get(); }
    // The application's data folder (".config", "logs", the caches).
    std::filesystem::path data_folder() const { return m_sandbox.local_data(); }

    // Points one of the front end's outside addresses (a key of its endpoints
    // record: "backendBase", "aliyunApi", ...) at a stand-in; the test build
    // reads the file named by $CORVELIN_TEST_ENDPOINTS at start.
    void set_endpoint(std::string const& key, std::string const& url);

    // Starts the program and waits for its test hook. Throws when it does not come up.
    test::Program& start(std::string const& name = "program");
    test::Program& program();
    void stop();
    // Ends the program as the tray does and starts it again in the same sandbox (same HOME);
    // output() then reads the new start's output alone.
    test::Program& restart(std::string const& name = "restarted");

    // Waits until the window is shown, hidden or gone.
    bool wait_window(std::string const& label, Visibility visibility, std::chrono::milliseconds wait = 30s);
    // Runs an async function body in the page of the window; its JSON value.
    json eval(std::string const& script, std::string const& window = "main");
    // Waits until the script's value is true (a failing script counts as false).
    bool wait_page(std::string const& predicate, std::chrono::milliseconds wait = 20s,
                   std::string const& window = "main");
    // A real click (X pointer) at the centre of the first element the selector finds.
    void click(std::string const& selector, std::string const& window = "main");
    // Types text with the keyboard into whatever has the focus (click a field first).
    void type_text(std::string const& text);
    // Presses a key by its X name ("Return", "Escape", "ctrl+a").
    void press_key(std::string const& key);
    // A screenshot of the window, kept under the test's screenshot folder.
    std::filesystem::path screenshot(std::string const& name, std::string const& window = "main",
                                     Capture capture = Capture::Painted);
    ScreenArea area_of(std::string const& window);

    // What the program wrote to standard output and error (its log lines among them).
    std::string output() const;
    bool wait_output(std::string const& text, std::chrono::milliseconds wait = 20s);

    // Chooses the tray menu's "quit"; the program's exit code, or nothing when it did not end in time.
    std::optional<int> quit_from_tray(std::chrono::milliseconds wait = 15s);

    // Writes what the program printed to standard error (for a failed case).
    void report() const { m_sandbox.print_program_output(); }

    // The pointer as a user moves it, at a point of the first element the selector finds:
    // x and y are fractions of its box (0.5, 0.5 is the centre).
    void double_click(std::string const& selector, std::string const& window = "main");
    void context_click(std::string const& selector, std::string const& window = "main");
    void hover(std::string const& selector, std::string const& window = "main");
    void click_at(std::string const& selector, double x, double y, std::string const& window = "main");
    // Presses the button on the first element, moves to the second in small steps and lets go there
    // (at the given fraction of its height, 0.5 for its centre).
    void drag(std::string const& from, std::string const& to, double to_y = 0.5,
              std::string const& window = "main");
    // Chooses an enabled item of the open native context menu; false when there is none.
    bool choose_menu_item(std::string const& id);
    // Replaces what the field (an input) holds with typed text, as a user does: click, select all,
    // type. On a loaded machine keys can arrive late or be lost, so it waits until the field shows
    // the text and types again when it does not (three times at most); false when it never did.
    bool fill(std::string const& selector, std::string const& text, std::string const& window = "main");

private:
    std::string run_x_tool(std::vector<std::string> argv) const;

    std::unique_ptr<testing::PulseServer> m_sound;
    test::Sandbox m_sandbox;
    std::unique_ptr<test::Program> m_program;
    std::filesystem::path m_screenshots;
    int m_screenshot_count = 0;

    // How an element is brought into view before the pointer goes to it.
    enum class Scroll { Centre, Nearest };
    // The screen point at the fractions of the element's box (after scrolling it into view).
    std::pair<int, int> screen_point(std::string const& selector, double x, double y,
                                     std::string const& window, Scroll scroll = Scroll::Nearest);
};

} // namespace corvelin::e2e
