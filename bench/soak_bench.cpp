// A long run of ordinary use in the real program (the test build under Xvfb, through its test
// hook, on a private PulseAudio daemon): plays by a double-click in the song list, seeks, next,
// play-mode changes, screen changes and rescans of a local folder, round and round. Every few
// seconds it samples the native process's resident memory, thread count and open descriptors,
// and prints their start, maximum and end. Fails when the program ends or stops answering.
//
// Run: CORVELIN_TESTABLE=build/corvelin_testable build/tests/corvelin_soak_bench [seconds]
// (30 minutes by default). A benchmark, not a test: CTest never runs it.

#include "../tests/app/program.h"
#include "test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvelin::test::Program;
using corvelin::test::Sandbox;
using nlohmann::json;
using namespace std::chrono_literals;

// Samples fall due on a fixed grid counted from the start: each sample moves the next due time on
// by this step. If a slow step puts the loop behind, the following passes take a sample each until
// the grid is caught up.
constexpr auto sample_every = 5s;
// The pause after each step, so at most one step runs per 1.5 s plus the step's own time. A
// 30-minute run makes at most about 1,200 steps.
constexpr auto step_every = 1500ms;

// One reading of the native process. `seconds` counts from the start of the loop, and `rss_kib` is
// in KiB as the status file gives it; `summarise` divides it by 1024.
struct Sample {
    double seconds = 0;
    long rss_kib = 0;
    long threads = 0;
    long fds = 0;
};

// Answers nullopt when the status file cannot be opened, which `run` takes as the program having
// ended. A field missing from the file stays 0.
std::optional<Sample> sample_of(pid_t pid, double seconds)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    Sample sample;
    sample.seconds = seconds;
    // The first word of each line is the field name with its colon, so "VmRSS:  204800 kB" puts
    // 204800 into `rss_kib`.
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "VmRSS:")
            fields >> sample.rss_kib;
        else if (name == "Threads:")
            fields >> sample.threads;
    }
    // Counts the entries of the fd directory through the error_code overloads. A directory that
    // cannot be read, or that vanishes, ends the count without throwing and keeps what was counted
    // so far.
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++sample.fds;
    return sample;
}

// Prints nothing for no samples, so `front` and `back` below are only read on a non-empty vector.
void summarise(std::vector<Sample> const& samples)
{
    if (samples.empty())
        return;
    // Takes a pointer to a Sample member, so the three figures share one formatter. The maximum
    // starts at 0, which holds because every field is a count. For example, 204800 KiB at a scale
    // of 1024 prints "200.0 MiB".
    auto line = [&](char const* name, auto field, double scale, char const* unit) {
        double max = 0;
        for (auto const& sample : samples)
            max = std::max(max, static_cast<double>(sample.*field) / scale);
        std::cout << name << ": start " << static_cast<double>(samples.front().*field) / scale << unit
                  << ", max " << max << unit << ", end " << static_cast<double>(samples.back().*field) / scale
                  << unit << std::endl;
    };
    // Fixed notation with one decimal stays set on std::cout for everything printed after it,
    // including the final status line.
    std::cout.setf(std::ios::fixed);
    std::cout.precision(1);
    std::cout << samples.size() << " samples over " << samples.back().seconds << " s" << std::endl;
    line("resident memory", &Sample::rss_kib, 1024.0, " MiB");
    line("threads", &Sample::threads, 1.0, "");
    line("open descriptors", &Sample::fds, 1.0, "");
}

// Put before every script and predicate evaluated in the page. It binds the Vue app's Pinia stores
// and router as locals, so the steps can use `player`, `queue` and `router`.
constexpr char const* stores = R"(
    const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia;
    const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router;
    const player = pinia._s.get('playerStore');
    const queue = pinia._s.get('playlistStore');
)";

// One step of the round; each answers a short word for the tally.
std::vector<std::pair<std::string, std::string>> const steps = {
    {"play", R"(
        if (location.pathname !== '/audio') { await router.push('/audio'); await new Promise((r) => setTimeout(r, 300)); }
        const rows = [...document.querySelectorAll('[data-role=song-row]')];
        if (rows.length === 0) return 'no rows';
        const row = rows[Math.floor(Math.random() * rows.length)];
        row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
        row.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
        return 'ok';
    )"},
    {"seek", R"(
        const track = document.querySelector('[data-role=track]');
        if (!track) return 'no track';
        const box = track.getBoundingClientRect();
        const at = { bubbles: true, clientX: box.left + box.width * Math.random(), clientY: box.top + 2, button: 0 };
        track.dispatchEvent(new MouseEvent('mousedown', at));
        document.dispatchEvent(new MouseEvent('mouseup', at));
        return 'ok';
    )"},
    {"next", "document.querySelector('[data-role=next]')?.click(); return 'ok';"},
    {"mode", "document.querySelector('[data-role=play-mode]')?.click(); return queue.playMode;"},
    {"screen", R"(
        const screens = ['/album', '/artist', '/audio', '/trending', '/recentlyAdded', '/topPick', '/settings', '/'];
        await router.push(screens[Math.floor(Math.random() * screens.length)]);
        return location.pathname;
    )"},
    {"rescan", R"(
        const button = document.querySelector('.layout-header [data-role=scan]');
        if (!button) return 'scanning';
        button.click();
        return 'ok';
    )"},
};

// Answers the process exit code: 0 after the full run, or 1 through `fail` as soon as the program
// ends or a setup wait runs out.
int run(double seconds)
{
    corvelin::testing::PulseServer pulse;
    Sandbox sandbox;
    // `at` throws if the daemon gives no PULSE_SERVER; main catches that and reports it.
    sandbox.use_sound_server(pulse.environment().at("PULSE_SERVER"));
    auto music = sandbox.home() / "Music";
    std::filesystem::create_directories(music);
    // Eight tones, mp3 for odd `i` and wav for even. Each is renamed with its own extension; for
    // example, i = 3 gives "歌手 3 - 歌曲 3.mp3".
    for (int i = 0; i < 8; ++i) {
        auto tone = corvelin::testing::make_tone(music, i % 2 ? "mp3" : "wav", 6.0 + i, 300 + 60 * i);
        std::filesystem::rename(tone, music / ("歌手 " + std::to_string(i) + " - 歌曲 " + std::to_string(i) +
                                               tone.extension().string()));
    }

    auto program = Program::start(sandbox);
    // Read once, so every later sample and check refers to this one process.
    auto const pid = program->child().pid();
    // Prints the reason and the program's captured output, then answers 1 so callers can write
    // `return fail(...)`.
    auto fail = [&](std::string const& why) {
        std::cerr << "soak failed: " << why << std::endl;
        sandbox.print_program_output();
        return 1;
    };
    program->wait_for_page("main");
    // The predicate must be a single expression, since it is prefixed with "return ". An
    // evaluation that throws counts as false, and polling goes on until `wait` runs out.
    auto wait_page = [&](std::string const& predicate, std::chrono::milliseconds wait) {
        return corvelin::test::eventually(
            [&] {
                // The page may not have mounted yet.
                try {
                    return program->eval("main", std::string(stores) + "return " + predicate) == true;
                } catch (std::exception const&) {
                    return false;
                }
            },
            wait);
    };
    if (!wait_page("!!document.querySelector('[data-role=settings]')", 60s))
        return fail("the main screen did not come");

    // The local folder, chosen as a user does it; its scan is the first.
    program->eval("main", "document.querySelector('[data-role=settings]').click(); return true");
    if (!wait_page("!!document.querySelector('[data-role=choose-local]')", 20s))
        return fail("no settings screen");
    program->eval("main", "document.querySelector('[data-role=choose-local]').click(); return true");
    // Polls the test hook's list of open dialogs until the folder chooser is up, then accepts it
    // with the Music folder.
    if (!corvelin::test::eventually(
            [&] {
                return !program->request({{"op", "dialogs"}}).at("dialogs").empty();
            },
            20s))
        return fail("no folder dialog");
    program->request({{"op", "answer_dialog"}, {"accept", true}, {"path", music.string()}});
    // The scan button is absent while a scan runs, as the rescan step also assumes. So the first
    // scan counts as done only when the button is back and the query finds all eight songs.
    if (!wait_page("!!document.querySelector('.layout-header [data-role=scan]') && "
                   "(await new window.corvelinLibrary.AudioRepository().queryAudios(1)).length === 8",
                   120s))
        return fail("the first scan did not end with the songs");

    std::vector<Sample> samples;
    std::map<std::string, std::map<std::string, int>> tally;
    auto const started = std::chrono::steady_clock::now();
    // The argument in seconds may be fractional; it is converted to the steady clock's own
    // duration.
    auto const until = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(seconds));
    auto next_sample = started;
    std::size_t round = 0;
    // A fixed seed, so every run draws the same sequence of steps.
    std::mt19937 choose(20261215);
    while (std::chrono::steady_clock::now() < until) {
        auto now = std::chrono::steady_clock::now();
        if (now >= next_sample) {
            auto sample = sample_of(pid, std::chrono::duration<double>(now - started).count());
            if (!sample || !program->child().running())
                return fail("the program ended");
            samples.push_back(*sample);
            next_sample += sample_every;
        }
        // Mostly plays, seeks, next, modes and screens; a rescan now and then.
        auto const& [name, script] = steps[round++ % 5 == 4 ? choose() % steps.size() : choose() % 5];
        try {
            auto answer = program->eval("main", std::string(stores) + script, 30s);
            // Answers are tallied per step name. Strings are kept as they are; other values are
            // kept as their JSON text, such as a numeric play mode.
            tally[name][answer.is_string() ? answer.get<std::string>() : answer.dump()]++;
        } catch (std::exception const& error) {
            // An evaluation error while the program still runs is counted as "error: …" and the
            // soak goes on.
            if (!program->child().running())
                return fail("the program ended during " + name);
            tally[name][std::string("error: ") + error.what()]++;
        }
        std::this_thread::sleep_for(step_every);
    }
    if (!program->child().running())
        return fail("the program ended");
    // One last sample, so the end figure is taken when the loop stops. It is skipped if the status
    // file cannot be read.
    if (auto last =
            sample_of(pid, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()))
        samples.push_back(*last);
    // `round` counts every step drawn, including those that failed.
    std::cout << "steps: " << round << std::endl;
    for (auto const& [name, answers] : tally) {
        std::cout << "  " << name << ":";
        for (auto const& [answer, count] : answers)
            std::cout << " " << answer << " x" << count;
        std::cout << std::endl;
    }
    summarise(samples);
    // Throws if the page does not answer; main turns that into exit code 1.
    auto status = program->eval("main", std::string(stores) + "return [player.status, queue.playMode];");
    std::cout << "at the end: " << status.dump() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // `atof` gives 0 for text that is not a number, so the loop never runs and only the final
    // sample is printed.
    double seconds = argc > 1 ? std::atof(argv[1]) : 30 * 60;
    // Exceptions from setup, such as starting the program, end with the same message and exit code
    // 1.
    try {
        return run(seconds);
    } catch (std::exception const& error) {
        std::cerr << "soak failed: " << error.what() << std::endl;
        return 1;
    }
}
