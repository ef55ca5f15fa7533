// One call from the real program's WebKitGTK page to the native side and back (under Xvfb,
// through the test hook): 2,000 awaited calls of each of two commands that do no I/O,
// "plugin:log|log" at debug level (answered on the event-loop thread) and "status" (answered by
// a runtime worker), once on a quiet page and once while the page redraws an element every
// frame. The page's clock is coarse, so calls are timed in runs of 50 back to back; the
// figures are the median and the 90th percentile of a run's time per call. Prints
// milliseconds; asserts nothing. Also the native process's memory around "plugin:fs|read_file"
// of a 50 MB file from the page, three times: resident before, and for each the peak while it is
// answered and resident after. Run: build/tests/corvelin_bridge_bench (CORVELIN_TESTABLE set).

#include "program_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace corvelin::test {
namespace {

using nlohmann::json;

// Times `runs` runs of `per_run` awaited calls of the command; answers each run's time per call.
std::string timed_calls(std::string const& command, std::string const& args, int runs, int per_run)
{
    return "const command = " + json(command).dump() + "; const args = " + json(args).dump() +
           "; const runs = " + std::to_string(runs) + "; const per_run = " + std::to_string(per_run) + ";\n" +
           R"(
      const bridge = window.__CORVELIN__;
      for (let i = 0; i < per_run; i++) await bridge.invoke(command, args);  // warm-up
      const times = [];
      for (let r = 0; r < runs; r++) {
        const t = performance.now();
        for (let i = 0; i < per_run; i++) await bridge.invoke(command, args);
        times.push((performance.now() - t) / per_run);
      }
      return times;
    )";
}

// Starts an element redrawn every frame; the job stops it.
constexpr char const* drawing = R"(
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:200px;z-index:99999';
      document.body.appendChild(box);
      let frame = 0;
      window.__benchDrawing = true;
      const draw = () => { if (!window.__benchDrawing) { box.remove(); return; }
        box.style.background = `hsl(${(frame++ * 7) % 360} 80% 50%)`; box.textContent = String(frame);
        requestAnimationFrame(draw); };
      requestAnimationFrame(draw);
      return true;
)";

// The "VmRSS:" or "VmHWM:" line of the process's status, in MiB.
double status_mib(pid_t pid, std::string const& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string name; status >> name;) {
        long kib = 0;
        if (name == field && status >> kib)
            return kib / 1024.0;
    }
    return 0;
}

TEST(BridgeBench, AwaitedCallsOfCheapCommands)
{
    Sandbox sandbox;
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    // Shown, as a user sees it: a hidden page's frames may not be drawn at all.
    program->invoke("main", "loading_complete");
    std::cout << "load average at the start: " << load_average() << std::endl;
    constexpr int runs = 40;
    constexpr int per_run = 50;
    struct Case {
        char const* name;
        char const* command;
        char const* args;
    };
    Case const cases[] = {
        {"plugin:log|log, debug", "plugin:log|log", R"({"level":2,"message":"bench"})"},
        {"status (runtime worker)", "status", "{}"},
    };
    for (bool const drawn : {false, true}) {
        if (drawn)
            program->eval("main", drawing);
        for (auto const& c : cases) {
            auto times =
                program->eval("main", timed_calls(c.command, c.args, runs, per_run), std::chrono::seconds(60))
                    .get<std::vector<double>>();
            std::sort(times.begin(), times.end());
            char line[256];
            std::snprintf(line, sizeof line, "%s%s: median %.3f ms, p90 %.3f ms per call (%d calls)", c.name,
                          drawn ? ", page redrawn every frame" : "", times[times.size() / 2],
                          times[times.size() * 9 / 10], runs * per_run);
            std::cout << line << std::endl;
        }
    }
    program->eval("main", "window.__benchDrawing = false; return true;");
    std::cout << "load average at the end: " << load_average() << std::endl;
}

TEST(BridgeBench, MemoryOfAFileReadFromThePage)
{
    Sandbox sandbox;
    auto program = Program::start(sandbox);
    program->wait_for_page("main");
    auto file = sandbox.local_data() / "caches" / "large.bin";
    std::filesystem::create_directories(file.parent_path());
    {
        std::string content(50'000'000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 2654435761u >> 13);
        std::ofstream(file, std::ios::binary) << content;
    }
    auto pid = program->child().pid();
    auto read = "const text = await window.__CORVELIN__.invoke('plugin:fs|read_file', " +
                json(json{{"path", file.string()}}.dump()).dump() + "); return text.length;";
    std::printf("resident before: %.0f MiB\n", status_mib(pid, "VmRSS:"));
    // Three reads: the web view's own copies of an answer go only when its collector runs, seconds
    // later, so the resident figure after each read shows them too.
    for (int round = 1; round <= 3; ++round) {
        // The peak counts from here ("5" resets the process's high-water mark).
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        auto length = program->eval("main", read, std::chrono::seconds(120));
        char line[256];
        std::snprintf(line, sizeof line,
                      "read_file of 50 MB, round %d (%s characters): peak %.0f MiB, resident %.0f MiB after",
                      round, length.dump().c_str(), status_mib(pid, "VmHWM:"), status_mib(pid, "VmRSS:"));
        std::cout << line << std::endl;
    }
}

} // namespace
} // namespace corvelin::test
