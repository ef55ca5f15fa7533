#pragma once

// What the benchmarks that drive the real program through its test hook share: long page work
// and the machine's load.

#include "../tests/app/program.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace corvelin::test {

// Runs an async function body in the page as a job of its own and waits, asking in short
// evals, until it has settled: long work (the fill, a screen scrolled page by page on a loaded
// machine) is not bound by the hook's limit on one answer. Answers the body's JSON value;
// throws with the page's error.
inline nlohmann::json page_job(Program& program, std::string const& body,
                               std::chrono::seconds limit = std::chrono::minutes(10))
{
    static int next = 0;
    auto const id = std::to_string(++next);
    auto const started = std::chrono::steady_clock::now();
    program.eval("main", "const jobs = (window.__benchJobs ?"
                         "?= {}); jobs['" +
                             id +
                             "'] = { done: false };\n"
                             "(async () => {\n" +
                             body + "\n})().then((value) => { jobs['" + id +
                             "'] = { done: true, value: JSON.stringify(value ?? null) }; }, "
                             "(error) => { jobs['" +
                             id +
                             "'] = { done: true, error: String(error && error.stack || error) }; });\n"
                             "return true;");
    nlohmann::json outcome;
    bool settled = eventually(
        [&] {
            try {
                outcome = program.eval("main", "return window.__benchJobs?.['" + id + "'] ?? null",
                                       std::chrono::milliseconds(5000));
            } catch (std::exception const&) {
                // The page is busy: ask again.
                return false;
            }
            return outcome.is_object() && outcome.value("done", false);
        },
        limit);
    auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << "  (page job " << id << ": " << took << " s)" << std::endl;
    if (!settled)
        throw std::runtime_error("page job " + id + " did not settle");
    program.eval("main", "delete window.__benchJobs['" + id + "']; return true;");
    if (outcome.contains("error"))
        throw std::runtime_error("page job " + id + " failed: " + outcome.at("error").get<std::string>());
    return nlohmann::json::parse(outcome.at("value").get<std::string>());
}

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average()
{
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace corvelin::test
