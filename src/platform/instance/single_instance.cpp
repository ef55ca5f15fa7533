/*
 * Keeps one running instance per user. create takes a non-blocking exclusive flock on the lock
 * file and, while holding it, binds and listens on the Unix socket; a start that finds the lock
 * taken gets AlreadyRunning and calls send_to_running. That call connects, writes its arguments as
 * a JSON array, shuts its writing half and waits for "ok\n". serve starts a thread whose
 * accept_loop polls both the listener and the read end of a pipe, and the destructor writes one
 * byte into that pipe to end the loop before it joins the thread and closes the descriptors.
 */
#include "platform/instance/single_instance.h"

#include "platform/json/json_text.h"
#include "platform/log/log.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvelin::instance {
namespace {

// A second start's message is a JSON list of its arguments; far below this.
constexpr std::size_t max_message = 1 << 20;

// Reads errno when called, so it must follow the failing call before anything else can overwrite
// errno.
std::string errno_text(std::string const& what)
{
    return what + ": " + std::strerror(errno);
}

// Closes the descriptor on every early return; release() hands it to an owner that closes it
// itself, as SingleInstance's destructor does.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// A second start writes its whole message at once; this is plenty.
constexpr std::chrono::milliseconds peer_deadline{1000};

// sun_path must hold the path and its terminating zero, so a path whose length equals the array
// size is already refused; the copy of size()+1 bytes includes that zero.
std::optional<sockaddr_un> address_of(std::filesystem::path const& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// SO_PEERCRED reports the peer's credentials from connect time; if getsockopt fails, the peer
// counts as another user.
bool same_user(int socket_fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

// MSG_NOSIGNAL turns a peer that has closed into an EPIPE failure instead of a SIGPIPE that would
// end the process; a send of zero bytes also fails, so the loop cannot spin.
bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        auto written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reads until the other side shuts its writing half; empty on error, on
// overflow, or when the whole message has not come within the wait (a peer
// that trickles bytes gets no longer than one that sends nothing).
std::optional<std::string> read_all(int fd, std::chrono::milliseconds wait)
{
    std::string data;
    char buffer[4096];
    // One deadline for the whole message, not one per read.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // A remainder below one millisecond rounds down to zero and ends the read.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return std::nullopt;
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(got));
        // A message of exactly max_message bytes passes; one more byte fails.
        if (data.size() > max_message)
            return std::nullopt;
    }
}

} // namespace

Result<Acquired, InstanceError> SingleInstance::create(std::filesystem::path const& folder,
                                                       std::string const& name)
{
    auto lock_path = folder / (name + ".lock");
    auto socket_path = folder / (name + ".sock");
    // O_NOFOLLOW refuses a symlink in place of the lock file; mode 0600 applies only when the file
    // is created here.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0)
        return InstanceError{errno_text("cannot open " + lock_path.string())};
    // LOCK_NB makes a second start fail at once with EWOULDBLOCK instead of waiting; the lock
    // lasts as long as this descriptor stays open.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Acquired(AlreadyRunning{});
        return InstanceError{errno_text("cannot lock " + lock_path.string())};
    }
    auto address = address_of(socket_path);
    if (!address)
        return InstanceError{"socket path too long: " + socket_path.string()};
    // Holding the lock, any socket file left over belongs to an ended instance.
    ::unlink(socket_path.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd < 0)
        return InstanceError{errno_text("cannot create socket")};
    // The socket file is made with the user's bits only, never briefly wider.
    auto old_mask = ::umask(0177);
    int bound = ::bind(listener.fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address);
    ::umask(old_mask);
    if (bound != 0)
        return InstanceError{errno_text("cannot bind " + socket_path.string())};
    if (::listen(listener.fd, 8) != 0)
        return InstanceError{errno_text("cannot listen on " + socket_path.string())};
    // The read end is polled beside the listener, so a byte written to the write end wakes
    // accept_loop out of its endless poll.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0)
        return InstanceError{errno_text("cannot create pipe")};
    // Up to here, any return closes the lock and the listener through Fd; afterwards
    // SingleInstance owns them.
    return Acquired(std::unique_ptr<SingleInstance>(
        new SingleInstance(lock.release(), listener.release(), wake, socket_path)));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int wake_fd[2], std::filesystem::path socket_path)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_wake_read(wake_fd[0]), m_wake_write(wake_fd[1]),
      m_socket_path(std::move(socket_path))
{}

// Joining comes before closing, so the thread never polls a closed descriptor. The lock is closed
// last: a new instance that takes it would bind a fresh socket, and unlinking after that would
// delete its file.
SingleInstance::~SingleInstance()
{
    if (m_thread.joinable()) {
        char byte = 0;
        (void)!::write(m_wake_write, &byte, 1);
        m_thread.join();
    }
    ::unlink(m_socket_path.c_str());
    ::close(m_listen_fd);
    ::close(m_wake_read);
    ::close(m_wake_write);
    ::close(m_lock_fd);
}

// Call at most once: assigning to a joinable std::thread terminates the program.
void SingleInstance::serve(OnArgs on_args)
{
    m_thread = std::thread([this, on_args = std::move(on_args)] { accept_loop(on_args); });
}

void SingleInstance::accept_loop(OnArgs on_args)
{
    for (;;) {
        pollfd ready[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe is checked first, so shutdown wins even while clients are waiting.
        if (ready[1].revents)
            return;
        Fd client(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.fd < 0)
            continue;
        if (!same_user(client.fd)) {
            log::warn(log::target::host, "second start from another user refused");
            continue;
        }
        // One peer at a time: each has a short deadline, so none holds off the next start.
        auto message = read_all(client.fd, peer_deadline);
        if (!message)
            continue;
        // With exceptions off, text that does not parse yields a discarded value, which is not an
        // array and is dropped.
        auto args = nlohmann::json::parse(*message, nullptr, false);
        if (!args.is_array() ||
            !std::all_of(args.begin(), args.end(), [](auto const& a) { return a.is_string(); }))
            continue;
        // The receipt goes out before on_args runs, so the sender never waits on the handler; a
        // failed write is ignored. For example, ["--open","x"] reaches on_args as {"--open","x"}.
        write_all(client.fd, "ok\n");
        on_args(args.get<std::vector<std::string>>());
    }
}

Result<void, InstanceError> SingleInstance::send_to_running(std::filesystem::path const& folder,
                                                            std::string const& name,
                                                            std::vector<std::string> const& args,
                                                            std::chrono::milliseconds wait)
{
    auto address = address_of(folder / (name + ".sock"));
    if (!address)
        return InstanceError{"socket path too long"};
    // The running instance may hold the lock but not listen yet; try until the wait is over.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connection.fd < 0)
            return InstanceError{errno_text("cannot create socket")};
        // Until the first instance listens, connect fails; attempts repeat every 50 ms, about ten
        // within a 500 ms wait.
        if (::connect(connection.fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0) {
            if (!same_user(connection.fd))
                return InstanceError{"the running instance belongs to another user"};
            // Shutting the writing half is what lets the peer's read_all see the end of the
            // message.
            if (!write_all(connection.fd, json_text(nlohmann::json(args))) ||
                ::shutdown(connection.fd, SHUT_WR) != 0)
                return InstanceError{errno_text("cannot hand over the arguments")};
            // The receipt gets a full wait of its own, so the whole call can take about twice
            // wait.
            auto receipt = read_all(connection.fd, wait);
            if (!receipt || *receipt != "ok\n")
                return InstanceError{"the running instance did not confirm the arguments"};
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return InstanceError{errno_text("cannot reach the running instance")};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace corvelin::instance
