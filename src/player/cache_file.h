#pragma once

// A file of the audio cache being written. The bytes go to a temporary file
// beside the target, which is renamed into place only when the count is the
// song's size, so an incomplete file never stands at a cache path. Paths
// outside the cache folder are refused.

#include "util/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace corvelin::player {

// Whether path names a file below directory once both are made canonical.
bool is_inside(std::filesystem::path const& path, std::filesystem::path const& directory);

// Removes the temporary files ("<name>.part-XXXXXX") below the cache folder
// that are older than the age: ones a killed process left behind. Younger
// ones may belong to a download that runs now.
void remove_stale_temporaries(std::filesystem::path const& cache_directory, std::chrono::seconds age);

class CacheFile {
public:
    enum class Finish { Written, Incomplete, Failed };

    // Fails when the path lies outside the cache folder or the file cannot be
    // created. Missing folders below the cache folder are created.
    static Result<std::unique_ptr<CacheFile>> create(std::filesystem::path const& path,
                                                     std::filesystem::path const& cache_directory);
    // Removes the temporary file unless finish() put it in place.
    ~CacheFile();

    bool write(std::span<std::uint8_t const> bytes);
    std::uint64_t written() const { return m_written; }
    Finish finish(std::uint64_t expected_size);

private:
    CacheFile() = default;

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    int m_descriptor = -1;
    std::uint64_t m_written = 0;
    bool m_failed = false;
    bool m_placed = false;
};

} // namespace corvelin::player
