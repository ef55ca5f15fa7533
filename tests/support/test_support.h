#pragma once

// Real servers and processes for tests: a private PulseAudio daemon with two
// null sinks, audio fixtures made with ffmpeg, a recorder of a sink's monitor,
// and a JSON-lines session with build/corvelin-driver.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvelin::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A fresh folder, removed with the object.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

// Runs a shell command and returns its exit status.
int run_shell(std::string const& command);

// A child process with its standard input and output as pipes; standard error
// goes to a file. Killed (SIGTERM, then SIGKILL) when destroyed.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment,
                 fs::path stderr_file);
    ~ChildProcess();
    void write_line(std::string const& line);
    void close_input();
    // The next line of standard output, or nothing at end of output or timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Waits for the exit; the status, or nothing on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    int pid() const { return m_pid; }

private:
    int m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
    std::optional<int> m_status;
};

// A private PulseAudio daemon with null sinks "SinkA" (the default) and "SinkB".
// The environment it needs is set for this process and returned for children.
// What is heard is timed against the clock, so this process and the processes it
// starts from then on (the daemon, the recorder, the player) take the raised
// priority a desktop gives its sound, where the system allows it: other work on a
// loaded machine then does not starve them.
class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    std::map<std::string, std::string> const& environment() const { return m_environment; }
    void set_default_sink(std::string const& sink_name); // "sinkA" or "sinkB"
    bool running() const { return m_pid > 0; }

private:
    TemporaryDirectory m_directory;
    int m_pid = -1;
    std::map<std::string, std::string> m_environment;
};

// Records what reaches a sink (its monitor) as 16-bit stereo at 44.1 kHz.
class MonitorRecorder {
public:
    MonitorRecorder(PulseServer const&, std::string const& sink_name, fs::path file);
    ~MonitorRecorder();
    // Root mean square of the samples recorded between the two times since the start.
    double rms(std::chrono::milliseconds from, std::chrono::milliseconds to) const;
    double rms_all() const;
    // The same over a span of the steady clock.
    double rms_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) const;
    void stop();
    // The pitch of a pure tone heard over the span, in Hz, from the left channel's zero
    // crossings; 0 when the span held silence.
    double frequency_between(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to) const;

private:
    std::vector<std::int16_t> samples() const;
    fs::path m_file;
    std::chrono::steady_clock::time_point m_started;
    int m_pid = -1;
};

// Makes an audio file with a sine tone: kind is the file extension ("wav",
// "mp3", "flac", "m4a", "ogg", "aac" for a raw ADTS stream without a stated length).
fs::path make_tone(fs::path const& folder, std::string const& kind, double seconds, int frequency = 440);

// A WAV of about 1.5 MB a second (192 kHz, 2 channels, 32-bit), so that a
// few seconds of sound pass the stream start thresholds.
fs::path make_dense_wav(fs::path const& folder, double seconds);

struct DriverLine {
    Json value;
    std::string text;             // the line as written, key order included
    std::chrono::milliseconds at; // since the session started
};

// A running build/corvelin-driver.
class DriverSession {
public:
    explicit DriverSession(std::map<std::string, std::string> environment);
    ~DriverSession();

    // Sends a request and returns its id.
    int send(std::string const& command, Json args = Json::object());
    // Waits for the answer to the request.
    DriverLine answer(int id, std::chrono::milliseconds timeout = 10s);
    // Sends and waits for the answer.
    DriverLine call(std::string const& command, Json args = Json::object(),
                    std::chrono::milliseconds timeout = 10s);
    // The first event of that name among the lines from index `from` on, waiting for it to arrive.
    std::optional<DriverLine> wait_event(std::string const& name, std::chrono::milliseconds timeout,
                                         std::size_t from = 0);
    // Collects output for the duration.
    void pump_for(std::chrono::milliseconds duration);
    // Everything read so far, in order.
    std::vector<DriverLine> const& lines() const { return m_lines; }
    std::vector<DriverLine> events(std::string const& name) const;
    // Standard error so far (the log records).
    std::string log_text() const;
    // Ends input and waits for the driver to exit.
    std::optional<int> finish(std::chrono::milliseconds timeout = 10s);
    // The steady-clock time of a line's arrival.
    std::chrono::steady_clock::time_point time_of(DriverLine const& line) const { return m_start + line.at; }

private:
    bool pump_one(std::chrono::milliseconds timeout);

    TemporaryDirectory m_directory;
    std::unique_ptr<ChildProcess> m_process;
    std::vector<DriverLine> m_lines;
    std::chrono::steady_clock::time_point m_start;
    int m_next_id = 1;
};

fs::path driver_path();

// Checks the condition every few milliseconds until it holds (true) or the wait is over (false).
// The wait is generous: a loaded machine may take long, a broken one never gets there.
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds wait = 30s,
                std::chrono::milliseconds every = 10ms)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// The whole file as bytes; empty when it cannot be read.
std::string read_file(fs::path const& file);

// Leaves a Unix socket file at the path (bound, then closed: no one listens). Throws when it
// cannot.
void make_socket_file(fs::path const& path);

// A TCP server on 127.0.0.1 and a free port that takes connections (in the
// kernel's backlog) and never reads or answers a byte.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(SilentServer const&) = delete;
    SilentServer& operator=(SilentServer const&) = delete;
    // "http://127.0.0.1:port"
    std::string url() const;

private:
    int m_socket = -1;
    int m_port = 0;
};

} // namespace corvelin::testing
