#pragma once

// One running instance per user. The first start takes an exclusive lock on
// "<name>.lock" and listens on the Unix socket "<name>.sock", both in the
// user's private runtime folder and readable by the user only. A later start
// finds the lock taken and hands its arguments to the first over the socket;
// each side checks that the other runs as the same user.
//
// Threads: create and send_to_running run on the calling thread (they may
// block for up to the given wait); the primary's on_args runs on a thread of
// its own, one call per second start.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "util/result.h"

namespace corvelin::instance {

struct InstanceError {
    std::string message;
};

// The lock is held by a running instance.
struct AlreadyRunning {};

class SingleInstance;

// What a start finds once it could look at the lock: it is the first (and
// holds the lock), or another instance runs.
using Acquired = std::variant<std::unique_ptr<SingleInstance>, AlreadyRunning>;

class SingleInstance {
public:
    using OnArgs = std::function<void(std::vector<std::string> args)>;

    // Fails when the lock or the socket cannot be set up at all.
    static Result<Acquired, InstanceError> create(std::filesystem::path const& folder,
                                                  std::string const& name);

    // Hands args to the running instance and waits for its receipt.
    static Result<void, InstanceError> send_to_running(std::filesystem::path const& folder,
                                                       std::string const& name,
                                                       std::vector<std::string> const& args,
                                                       std::chrono::milliseconds wait);

    // Stops accepting and releases the lock.
    ~SingleInstance();

    SingleInstance(SingleInstance const&) = delete;
    SingleInstance& operator=(SingleInstance const&) = delete;

    // Starts accepting second starts.
    void serve(OnArgs on_args);

private:
    SingleInstance(int lock_fd, int listen_fd, int wake_fd[2], std::filesystem::path socket_path);
    void accept_loop(OnArgs on_args);

    int m_lock_fd;
    int m_listen_fd;
    int m_wake_read;
    int m_wake_write;
    std::filesystem::path m_socket_path;
    std::thread m_thread;
};

} // namespace corvelin::instance
