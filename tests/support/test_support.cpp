/*
 * Spawns and drives the real processes the tests rely on: a driver child spoken to in JSON lines
 * over pipes, a private PulseAudio daemon, and a parec recorder of a sink's monitor whose raw file
 * is then measured for loudness and pitch. ChildProcess owns the pipes and the exit status, and
 * DriverSession wraps one, stamping each parsed output line with its arrival time since the
 * session started. Those stamps and the recorder's start time share the steady clock, so a line's
 * time can pick out the matching stretch of recorded sound. PulseServer exports the daemon's
 * environment into this process, so it has to exist before any recorder or pactl call. Audio
 * fixtures are made by ffmpeg through the shell and reused when a file of the same name is already
 * in the folder.
 */
#include "test_support.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvelin::testing {

TemporaryDirectory::TemporaryDirectory()
{
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
    // std::string and its data() is passed.
    std::string pattern = (fs::temp_directory_path() / "corvelin-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code ignored;
    // Errors are swallowed because a destructor must not throw; a folder that is already gone is
    // no failure here.
    fs::remove_all(m_path, ignored);
}

int run_shell(std::string const& command)
{
    int status = std::system(command.c_str());
    // A command killed by a signal has no exit code, so it reports -1; a missing program usually
    // gives the shell's 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so "it's" becomes 'it'\''s' and the shell takes it as one word.
std::string shell_quote(std::string const& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

void set_environment(std::map<std::string, std::string> const& environment)
{
    for (auto& [key, value] : environment)
        ::setenv(key.c_str(), value.c_str(), 1);
}
} // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> environment,
                           fs::path stderr_file)
{
    int input[2];
    int output[2];
    // Both pipes are close-on-exec so the child keeps none of the original descriptors after exec;
    // the copies that dup2 makes at 0 and 1 do not carry that flag and survive.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        // When the log file cannot be opened, the child keeps this process's standard error.
        int error_file = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (error_file >= 0)
            ::dup2(error_file, 2);
        set_environment(environment);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    // The parent closes the child's ends so that reading sees end of output once the child exits
    // and the child sees end of input once close_input runs.
    m_input = input[1];
    m_output = output[0];
}

ChildProcess::~ChildProcess()
{
    // Closing input first lets a driver that stops at end of input exit by itself before any
    // signal is sent.
    close_input();
    if (m_output >= 0)
        ::close(m_output);
    // A process already reaped by wait() is not signalled again; otherwise it gets SIGTERM, two
    // seconds, then SIGKILL.
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGTERM);
        if (!wait(2s)) {
            ::kill(m_pid, SIGKILL);
            wait(2s);
        }
    }
}

void ChildProcess::write_line(std::string const& line)
{
    std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        auto count = ::write(m_input, text.data() + written, text.size() - written);
        // Gives up quietly when the write fails or writes nothing, for instance after the child
        // has closed its input.
        if (count <= 0)
            return;
        written += static_cast<std::size_t>(count);
    }
}

void ChildProcess::close_input()
{
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Lines are cut out of m_pending, which keeps bytes already read beyond the last newline;
        // a final fragment without a newline is never returned.
        auto newline = m_pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            return line;
        }
        // The time left is worked out again on each pass, so a poll that wakes without data does
        // not stretch the overall deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_output < 0)
            return std::nullopt;
        pollfd descriptor{m_output, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[4096];
        auto count = ::read(m_output, buffer, sizeof buffer);
        // End of output or a read error closes the descriptor; later calls then return nothing at
        // once unless a full line is still buffered.
        if (count <= 0) {
            ::close(m_output);
            m_output = -1;
            return std::nullopt;
        }
        m_pending.append(buffer, static_cast<std::size_t>(count));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    // The status is kept after the first reap, since waitpid on the same child a second time would
    // fail.
    if (m_status)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        auto done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // A signalled exit is encoded as the shell does: 128 plus the signal number, so
            // SIGTERM gives 143.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

PulseServer::PulseServer()
{
    // A desktop sound server's own nice level; refused without the privilege, and then the
    // priority stays as it was.
    (void)::setpriority(PRIO_PROCESS, 0, -11);
    // Runtime and home folders live inside this object's temporary directory, so the daemon's
    // socket and state go away with the test.
    auto runtime = m_directory.path() / "run";
    auto home = m_directory.path() / "home";
    fs::create_directories(runtime);
    fs::create_directories(home);
    // The runtime folder is limited to its owner (rwx------).
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    m_environment = {
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"HOME", home.string()},
        {"PULSE_SERVER", "unix:" + (runtime / "pulse" / "native").string()},
    };
    // Set in this process before the fork, so the daemon, the pactl calls of run_shell and every
    // child started later reach this daemon and no other.
    set_environment(m_environment);

    m_pid = ::fork();
    if (m_pid == 0) {
        // The daemon's output is discarded.
        int null_file = ::open("/dev/null", O_RDWR);
        ::dup2(null_file, 1);
        ::dup2(null_file, 2);
        ::execlp("pulseaudio", "pulseaudio", "--system=false", "--daemonize=no", "--exit-idle-time=-1", "-n",
                 "--disable-shm=yes", "--load=module-native-protocol-unix",
                 "--load=module-null-sink sink_name=sinkA sink_properties=device.description=SinkA",
                 "--load=module-null-sink sink_name=sinkB sink_properties=device.description=SinkB",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polls up to 100 times at 50 ms, about five seconds, until pactl can talk to the daemon; only
    // then is sinkA made the default.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (run_shell("pactl info >/dev/null 2>&1") == 0) {
            set_default_sink("sinkA");
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the PulseAudio daemon did not start");
}

PulseServer::~PulseServer()
{
    // The blocking waitpid reaps the daemon, so no zombie outlives the server.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

void PulseServer::set_default_sink(std::string const& sink_name)
{
    run_shell("pactl set-default-sink " + shell_quote(sink_name));
}

MonitorRecorder::MonitorRecorder(PulseServer const& server, std::string const& sink_name, fs::path file)
    : m_file(std::move(file))
{
    // exec makes the shell replace itself with parec, so m_pid is parec's own pid and the SIGTERM
    // in stop() reaches the recorder, not an idle shell; the shell only sets up the redirect into
    // the file.
    std::string command = "exec parec --device=" + shell_quote(sink_name + ".monitor") +
                          " --raw --format=s16le --channels=2 --rate=44100 --latency-msec=20 > " +
                          shell_quote(m_file.string());
    m_pid = ::fork();
    if (m_pid == 0) {
        // The child takes the server's environment explicitly so parec reaches that daemon.
        set_environment(server.environment());
        ::execlp("sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // parec needs a moment to connect before anything it should hear starts.
    // Checked often: the moment the first byte is seen anchors every time asked of the recording.
    wait_until([&] { return fs::exists(m_file) && fs::file_size(m_file) > 0; }, 10s, 1ms);
    // A null sink's monitor delivers samples in real time: the first byte marks the start.
    m_started = std::chrono::steady_clock::now();
}

// Stops the recorder; stop() is idempotent because m_pid is reset to -1.
MonitorRecorder::~MonitorRecorder()
{
    stop();
}

void MonitorRecorder::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

std::vector<std::int16_t> MonitorRecorder::samples() const
{
    // One read of what is there: asked hundreds of times over a recording of seconds, a byte at a
    // time this took minutes under ThreadSanitizer.
    std::error_code error;
    // The file is still growing while parec runs; a failed size query yields an empty result.
    auto size = fs::file_size(m_file, error);
    std::vector<std::int16_t> result(error ? 0 : size / 2);
    std::ifstream in(m_file, std::ios::binary);
    in.read(reinterpret_cast<char*>(result.data()), static_cast<std::streamsize>(result.size() * 2));
    // Trims to what was actually read and drops an odd trailing byte, so only whole 16-bit samples
    // are returned.
    result.resize(static_cast<std::size_t>(in.gcount()) / 2);
    return result;
}

double MonitorRecorder::rms(std::chrono::milliseconds from, std::chrono::milliseconds to) const
{
    auto all = samples();
    // Samples are interleaved left/right, so a time in ms maps to frames × 2; 500 ms gives 500 ×
    // 44100 / 1000 = 22050 frames, index 44100. Integer division truncates, so 1 ms gives 44
    // frames rather than 44.1.
    auto first = static_cast<std::size_t>(from.count()) * 44100 / 1000 * 2;
    // The end is clipped to what has been recorded so far, so a span running past the recording
    // measures only its recorded part.
    auto last = std::min(all.size(), static_cast<std::size_t>(to.count()) * 44100 / 1000 * 2);
    if (first >= last)
        return 0.0;
    double sum = 0;
    for (auto i = first; i < last; ++i)
        sum += static_cast<double>(all[i]) * all[i];
    // Dividing by 32768 scales to full range: a full-scale square wave gives about 1.0, silence 0.
    return std::sqrt(sum / static_cast<double>(last - first)) / 32768.0;
}

double MonitorRecorder::rms_between(std::chrono::steady_clock::time_point from,
                                    std::chrono::steady_clock::time_point to) const
{
    auto since = [&](auto point) {
        // Times before the recording's start clamp to zero instead of producing a negative offset.
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(point - m_started));
    };
    return rms(since(from), since(to));
}

double MonitorRecorder::frequency_between(std::chrono::steady_clock::time_point from,
                                          std::chrono::steady_clock::time_point to) const
{
    auto since = [&](auto point) {
        return std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(point - m_started).count());
    };
    auto all = samples();
    // Here indices count frames, not samples; the left channel of frame i is at all[i * 2].
    auto first = static_cast<std::size_t>(since(from)) * 44100 / 1000;
    auto last = std::min(all.size() / 2, static_cast<std::size_t>(since(to)) * 44100 / 1000);
    // Fewer than 4410 frames (100 ms at 44.1 kHz) is treated as too short to measure and gives 0.
    if (first + 4410 > last)
        return 0.0;
    // A crossing counts once the signal has gone past a small threshold on the other side, so
    // that the noise of silence does not count.
    constexpr int threshold = 300;
    int side = 0;
    std::size_t crossings = 0;
    for (auto i = first; i < last; ++i) {
        int value = all[i * 2];
        int now = value > threshold ? 1 : value < -threshold ? -1 : 0;
        // Only a change from one definite side to the other counts; samples inside ±threshold
        // leave the last side unchanged.
        if (now != 0 && side != 0 && now != side)
            ++crossings;
        if (now != 0)
            side = now;
    }
    // Each cycle crosses twice: about 880 crossings over 44100 frames gives 880 / 2 / 1.0 s = 440
    // Hz.
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(last - first) / 44100.0);
}

double MonitorRecorder::rms_all() const
{
    // An upper bound of a billion ms is clipped by rms to the recorded length; 10^9 × 44100 × 2
    // still fits in a 64-bit size_t.
    return rms(0ms, std::chrono::milliseconds(1'000'000'000));
}

fs::path make_tone(fs::path const& folder, std::string const& kind, double seconds, int frequency)
{
    std::ostringstream name;
    // The name encodes every parameter, so identical requests reuse one file; seconds prints in
    // stream form, e.g. tone-440-2.5.wav.
    name << "tone-" << frequency << "-" << seconds << "." << kind;
    auto path = folder / name.str();
    if (fs::exists(path))
        return path;
    std::string codec;
    if (kind == "mp3")
        codec = "-c:a libmp3lame -b:a 128k";
    else if (kind == "m4a")
        codec = "-c:a aac -b:a 128k";
    else if (kind == "aac")
        codec = "-c:a aac -b:a 128k -f adts";
    else if (kind == "ogg")
        codec = "-c:a libvorbis";
    else if (kind == "flac")
        codec = "-c:a flac";
    else
        codec = "-c:a pcm_s16le";
    std::ostringstream command;
    command << "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" << frequency
            << ":sample_rate=44100:duration=" << seconds << " -ac 2 " << codec << " "
            << shell_quote(path.string());
    if (run_shell(command.str()) != 0)
        throw std::runtime_error("ffmpeg could not make " + path.string());
    return path;
}

fs::path make_dense_wav(fs::path const& folder, double seconds)
{
    // std::to_string prints six decimals, so 3 seconds gives dense-3.000000.wav.
    auto path = folder / ("dense-" + std::to_string(seconds) + ".wav");
    if (fs::exists(path))
        return path;
    std::ostringstream command;
    command
        << "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=192000:duration="
        << seconds << " -ac 2 -c:a pcm_s32le " << shell_quote(path.string());
    if (run_shell(command.str()) != 0)
        throw std::runtime_error("ffmpeg could not make " + path.string());
    return path;
}

fs::path driver_path()
{
    return CORVELIN_DRIVER_PATH;
}

DriverSession::DriverSession(std::map<std::string, std::string> environment)
{
    // m_directory is declared before m_process, so the folder for stderr.log exists when the child
    // starts and, in reverse order at destruction, the child is stopped before the folder is
    // removed.
    m_process = std::make_unique<ChildProcess>(std::vector<std::string>{driver_path().string()}, environment,
                                               m_directory.path() / "stderr.log");
    // Taken after the spawn; every line's `at` is measured from here.
    m_start = std::chrono::steady_clock::now();
}

DriverSession::~DriverSession() = default;

bool DriverSession::pump_one(std::chrono::milliseconds timeout)
{
    auto line = m_process->read_line(timeout);
    if (!line)
        return false;
    auto at =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
    // nlohmann's parse throws on a line that is not JSON, so any non-JSON output from the driver
    // ends the test with an exception.
    m_lines.push_back({Json::parse(*line), *line, at});
    return true;
}

void DriverSession::pump_for(std::chrono::milliseconds duration)
{
    auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        // Keeps reading until the deadline even after output has ended; the result of each read is
        // not needed.
        pump_one(left);
    }
}

int DriverSession::send(std::string const& command, Json args)
{
    // Ids start at 1 and increase per session, so each answer can be matched to exactly one
    // request.
    int id = m_next_id++;
    m_process->write_line(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}.dump());
    return id;
}

DriverLine DriverSession::answer(int id, std::chrono::milliseconds timeout)
{
    auto find = [&]() -> std::optional<DriverLine> {
        for (auto& line : m_lines) {
            // Lines are never removed, so asking again for the same id returns the same stored
            // answer; the first line with that id wins.
            if (line.value.contains("id") && line.value["id"] == id)
                return line;
        }
        return std::nullopt;
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto found = find())
            return *found;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // Throws both on timeout and when output ends before the answer arrives.
        if (left.count() <= 0 || !pump_one(left))
            throw std::runtime_error("no answer to request " + std::to_string(id));
    }
}

DriverLine DriverSession::call(std::string const& command, Json args, std::chrono::milliseconds timeout)
{
    return answer(send(command, std::move(args)), timeout);
}

std::optional<DriverLine> DriverSession::wait_event(std::string const& name,
                                                    std::chrono::milliseconds timeout, std::size_t from)
{
    // Scanning resumes where it stopped, so lines already checked are not checked again while
    // waiting; passing lines().size() before an action limits the match to events that follow it.
    std::size_t seen = from;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < m_lines.size(); ++seen) {
            // value() with a default gives an empty string for lines without an "event" field, so
            // answers never match.
            if (m_lines[seen].value.value("event", "") == name)
                return m_lines[seen];
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump_one(left))
            return std::nullopt;
    }
}

std::vector<DriverLine> DriverSession::events(std::string const& name) const
{
    std::vector<DriverLine> found;
    for (auto& line : m_lines) {
        if (line.value.value("event", "") == name)
            found.push_back(line);
    }
    return found;
}

std::string DriverSession::log_text() const
{
    std::ifstream in(m_directory.path() / "stderr.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<int> DriverSession::finish(std::chrono::milliseconds timeout)
{
    m_process->close_input();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Drains output until the driver closes it or the deadline passes; the wait then gets its own
    // full timeout, so the whole call can take up to twice the timeout.
    while (std::chrono::steady_clock::now() < deadline && pump_one(100ms)) {
    }
    return m_process->wait(timeout);
}

SilentServer::SilentServer()
{
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed address leaves port 0, so the kernel picks a free port; getsockname then reads
    // which one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Connections complete in the kernel and sit in the listen backlog of 512; nothing ever
    // accepts them, so clients hang waiting for a reply.
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_socket, 512) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the silent server could not listen");
    m_port = ntohs(address.sin_port);
}

SilentServer::~SilentServer()
{
    if (m_socket >= 0)
        ::close(m_socket);
}

std::string SilentServer::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string read_file(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void make_socket_file(fs::path const& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit in sun_path, hence >= rather than >.
    if (path.native().size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path.string());
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int bound = ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    // errno is saved before close, which may overwrite it.
    int error = errno;
    ::close(fd);
    // The socket file stays on disk after close; bind fails if anything already exists at the
    // path.
    if (bound != 0)
        throw std::runtime_error("cannot bind " + path.string() + ": " + std::strerror(error));
}

} // namespace corvelin::testing
