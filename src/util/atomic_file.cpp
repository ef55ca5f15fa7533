#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvelin::util {
namespace {

Error errno_error(std::string_view what, std::filesystem::path const& path)
{
    return Error{std::string(what) + " " + path.string() + ": " + std::strerror(errno)};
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

Result<std::string> read_whole_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return errno_error("cannot open", path);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return Error{"cannot read " + path.string()};
    return std::move(text).str();
}

} // namespace corvelin::util
