// One call from the real program's WebKitGTK page to the native side and back (under Xvfb,
// through the test hook): 2,000 awaited calls of each of two commands that do no I/O,
// "plugin:log|log" at debug level (answered on the event-loop thread) and "status" (answered by
// a runtime worker), once on a quiet page and once while the page redraws an element every
// frame. The page's clock is coarse, so calls are timed in runs of 50 back to back; the
// figures are the median and the 90th percentile of a run's time per call. Prints
// milliseconds; asserts nothing. Also the native process's memory around whole files read from
// the page with "plugin:fs|read_file": ten reads of a 60 MB file at once (resident before, the
// peak while they are answered, resident after), and five reads of a 50 MB file one after
// another (the peak of each and resident after it, then resident 30 s later against the start).
// Run: build/tests/corvelin_bridge_bench (CORVELIN_TESTABLE set).

#include "program_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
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

// A file of `size` bytes (each from a hash of its offset) in the local data folder's caches.
std::filesystem::path large_file(Sandbox const& sandbox, std::string const& name, std::size_t size)
{
    auto file = sandbox.local_data() / "caches" / name;
    std::filesystem::create_directories(file.parent_path());
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

// A page job's body: `count` reads of the file at once; answers, in call order, each one's
// length of text or its refusal.
std::string reads_at_once(std::filesystem::path const& file, int count)
{
    return "const args = " + json(json{{"path", file.string()}}.dump()).dump() +
           "; const count = " + std::to_string(count) + ";\n" + R"(
      const bridge = window.__CORVELIN__;
      return await Promise.all(Array.from({ length: count }, () =>
        bridge.invoke('plugin:fs|read_file', args).then((text) => text.length, (error) => String(error))));
    )";
}

// The real program on its main page with a large file to read from there, and the native
// process's memory.
class BridgeMemoryBench : public ::testing::Test {
protected:
    // Starts the program with a file of `size` bytes; answers the resident memory before.
    double start(std::size_t size)
    {
        m_program = Program::start(m_sandbox);
        m_program->wait_for_page("main");
        m_file = large_file(m_sandbox, "large.bin", size);
        auto const before = resident();
        std::printf("load average %s; resident before: %.0f MiB\n", load_average().c_str(), before);
        return before;
    }

    json read_at_once(int count, std::chrono::seconds limit)
    {
        return page_job(*m_program, reads_at_once(m_file, count), limit);
    }

    // The peak counts from here ("5" resets the process's high-water mark).
    void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid()) + "/clear_refs") << "5"; }
    double peak() const { return status_mib(pid(), "VmHWM:"); }
    double resident() const { return status_mib(pid(), "VmRSS:"); }

private:
    pid_t pid() const { return m_program->child().pid(); }

    Sandbox m_sandbox;
    std::unique_ptr<Program> m_program;
    std::filesystem::path m_file;
};

TEST_F(BridgeMemoryBench, TenFilesReadAtOnceFromThePage)
{
    start(60'000'000);
    reset_peak();
    auto const started = std::chrono::steady_clock::now();
    auto answers = read_at_once(10, std::chrono::minutes(5));
    auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "ten reads of 60 MB at once, answered in %.1f s: %s\npeak %.0f MiB, resident %.0f MiB after\n", took,
        answers.dump().c_str(), peak(), resident());
}

TEST_F(BridgeMemoryBench, FiveFilesReadOneAfterAnotherFromThePage)
{
    auto const before = start(50'000'000);
    for (int round = 1; round <= 5; ++round) {
        reset_peak();
        auto answer = read_at_once(1, std::chrono::minutes(2));
        std::printf("read of 50 MB, round %d (%s): peak %.0f MiB, resident %.0f MiB after\n", round,
                    answer.dump().c_str(), peak(), resident());
    }
    // The web engine hands the freed copies of an answer back seconds later.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::printf("30 s later: resident %.0f MiB, %+.0f MiB over the start\n", resident(), resident() - before);
}

} // namespace
} // namespace corvelin::test
