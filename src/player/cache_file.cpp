/*
 * Writes cache files so that only complete ones appear under their final name. CacheFile::create
 * opens a uniquely named temporary file next to the target, write() appends bytes and counts them,
 * and finish() syncs, closes and renames the temporary onto the target only when the count equals
 * the expected size. The destructor deletes the temporary whenever no rename happened, so every
 * early return leaves nothing behind. remove_stale_temporaries finds leftovers by the same name
 * pattern that create() builds.
 */
#include "player/cache_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace corvelin::player {

namespace fs = std::filesystem;

bool is_inside(fs::path const& path, fs::path const& directory)
{
    if (path.empty() || directory.empty() || !path.is_absolute())
        return false;
    std::error_code error;
    auto canonical_path = fs::weakly_canonical(path, error);
    if (error)
        return false;
    auto canonical_directory = fs::weakly_canonical(directory, error);
    if (error)
        return false;
    // For /cache/a/b.mp3 under /cache the relative path is a/b.mp3, so the answer is true;
    // /cache/../etc/x canonicalises to /etc/x, giving ../etc/x and false; the directory itself
    // yields "." and is refused.
    auto relative = canonical_path.lexically_relative(canonical_directory);
    if (relative.empty() || relative == ".")
        return false;
    return *relative.begin() != "..";
}

namespace {
constexpr std::string_view temporary_mark = ".part-";
constexpr std::size_t temporary_suffix = 6; // mkostemp's XXXXXX

bool is_temporary_name(std::string const& name)
{
    auto mark = name.rfind(temporary_mark);
    // Matches what create() builds: for "song.mp3.part-a1B2c3" the mark is at 8 and the size is 8
    // + 6 + 6 = 20. A mark at 0 would leave no target name.
    return mark != std::string::npos && mark > 0 &&
           name.size() == mark + temporary_mark.size() + temporary_suffix;
}
} // namespace

void remove_stale_temporaries(fs::path const& cache_directory, std::chrono::seconds age)
{
    std::error_code error;
    auto now = fs::file_time_type::clock::now();
    fs::recursive_directory_iterator it(cache_directory, fs::directory_options::skip_permission_denied,
                                        error);
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored) || !is_temporary_name(it->path().filename().string()))
            continue;
        auto written = it->last_write_time(ignored);
        // Files whose write time cannot be read are kept.
        if (!ignored && now - written > age)
            fs::remove(it->path(), ignored);
    }
}

Result<std::unique_ptr<CacheFile>> CacheFile::create(fs::path const& path, fs::path const& cache_directory)
{
    if (!is_inside(path, cache_directory))
        return Error{"缓存路径不在缓存目录内"};
    std::error_code error;
    auto target = fs::weakly_canonical(path, error);
    fs::create_directories(target.parent_path(), error);
    std::string pattern = target.string() + std::string(temporary_mark) + std::string(temporary_suffix, 'X');
    // mkostemp replaces the six X in place, so pattern then holds the real temporary name.
    int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0)
        return Error{std::strerror(errno)};
    auto file = std::unique_ptr<CacheFile>(new CacheFile);
    file->m_target = target;
    file->m_temporary = pattern;
    file->m_descriptor = descriptor;
    return file;
}

CacheFile::~CacheFile()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    if (!m_placed) {
        std::error_code ignored;
        fs::remove(m_temporary, ignored);
    }
}

bool CacheFile::write(std::span<std::uint8_t const> bytes)
{
    std::size_t done = 0;
    while (!m_failed && done < bytes.size()) {
        auto count = ::write(m_descriptor, bytes.data() + done, bytes.size() - done);
        // An interrupted call is retried; any other error or a zero-byte write marks the file
        // failed for good, and later writes do nothing.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            m_failed = true;
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    m_written += done;
    return !m_failed;
}

CacheFile::Finish CacheFile::finish(std::uint64_t expected_size)
{
    if (m_failed)
        return Finish::Failed;
    // fsync before close and rename puts the data on disk before the file can appear under its
    // target name; the descriptor is marked closed even when either call fails, so the destructor
    // does not close it again.
    if (::fsync(m_descriptor) != 0 || ::close(m_descriptor) != 0) {
        m_descriptor = -1;
        return Finish::Failed;
    }
    m_descriptor = -1;
    if (m_written != expected_size)
        return Finish::Incomplete;
    std::error_code error;
    fs::rename(m_temporary, m_target, error);
    if (error)
        return Finish::Failed;
    m_placed = true;
    return Finish::Written;
}

} // namespace corvelin::player
