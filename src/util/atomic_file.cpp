#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace corvelin::util {
namespace {

Error errno_error(std::string_view what, std::filesystem::path const& path)
{
    return Error{std::string(what) + " " + path.string() + ": " + std::strerror(errno)};
}

std::string utc_stamp()
{
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Closes a descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

Result<void> write_file_atomically(std::filesystem::path const& target, std::string_view bytes,
                                   std::filesystem::perms permissions)
{
    // A name of our own per attempt, so concurrent writers of different targets never meet.
    static std::atomic<unsigned> counter{0};
    auto temporary = target;
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

    {
        auto mode = static_cast<mode_t>(permissions);
        Descriptor file{
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (file.fd < 0)
            return errno_error("cannot create", temporary);
        // Not left to the umask: an executable must come out executable.
        if (::fchmod(file.fd, mode) != 0) {
            auto error = errno_error("cannot set the permissions of", temporary);
            ::unlink(temporary.c_str());
            return error;
        }
        std::size_t written = 0;
        while (written < bytes.size()) {
            auto n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                auto error = errno_error("cannot write", temporary);
                ::unlink(temporary.c_str());
                return error;
            }
            written += static_cast<std::size_t>(n);
        }
        if (::fsync(file.fd) != 0) {
            auto error = errno_error("cannot flush", temporary);
            ::unlink(temporary.c_str());
            return error;
        }
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        auto error = errno_error("cannot replace", target);
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename itself lives in the folder's entry table.
    auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0)
        ::fsync(dir.fd);
    return {};
}

Result<std::string, ReadError> read_whole_file(std::filesystem::path const& path, std::uintmax_t limit)
{
    auto failed = [&path](ReadFailure failure, std::string_view what) {
        return ReadError{failure, errno_error(what, path).message};
    };
    // Non-blocking only for the open itself: a FIFO without a writer would hold it forever.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    auto not_regular = [&path] {
        return ReadError{ReadFailure::NotRegular, path.string() + " is not a regular file"};
    };
    if (file.fd < 0 && errno == ENOENT)
        return failed(ReadFailure::Missing, "cannot open");
    if (file.fd < 0) {
        // Some kinds refuse the open itself (a socket answers ENXIO); what is there still decides.
        int open_error = errno;
        struct stat found {};
        if (::stat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode))
            return not_regular();
        errno = open_error;
        return failed(ReadFailure::CannotOpen, "cannot open");
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        return failed(ReadFailure::CannotRead, "cannot inspect");
    if (!S_ISREG(status.st_mode))
        return not_regular();
    auto too_large = [&path, limit] {
        return ReadError{ReadFailure::TooLarge,
                         path.string() + " is larger than " + std::to_string(limit) + " bytes"};
    };
    if (static_cast<std::uintmax_t>(status.st_size) > limit)
        return too_large();
    if (int flags = ::fcntl(file.fd, F_GETFL);
        flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failed(ReadFailure::CannotRead, "cannot prepare reading");

    // The size is only a hint: a file may grow while it is read, and some (under /proc) report none.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[64 * 1024];
    while (true) {
        auto n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(ReadFailure::CannotRead, "cannot read");
        if (n == 0)
            return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > limit)
            return too_large();
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<std::filesystem::path> move_aside(std::filesystem::path const& file)
{
    auto base = file;
    base += moved_aside_infix + utc_stamp();
    auto candidate = base;
    std::error_code error;
    // symlink_status, so that a link to nothing still counts as taken.
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate, error)); ++n) {
        candidate = base;
        candidate += "-" + std::to_string(n);
    }
    std::filesystem::rename(file, candidate, error);
    if (error)
        return Error{"cannot move " + file.filename().string() + " aside: " + error.message()};
    return candidate;
}

} // namespace corvelin::util
