#pragma once

// A fresh folder under the system's temp directory, removed with its contents
// when the object goes. Each test gets its own, so tests may run in parallel.

#include <filesystem>
#include <string>

namespace corvelin::test {

class TempDir {
public:
    explicit TempDir(std::string const& prefix = "corvelin-test");
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace corvelin::test
