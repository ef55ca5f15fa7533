#pragma once

// What the benchmarks that drive the real program through its test hook share beside
// tests/app/program.h: the machine's load.

#include "../tests/app/program.h"

#include <fstream>
#include <string>

namespace corvelin::test {

// The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string load_average()
{
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace corvelin::test
