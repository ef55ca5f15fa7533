#pragma once

// Helpers for tests that sign files with the minisign tool.

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvelin::signing {

inline std::string read(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string base64(std::string const& bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back(); // the terminating NUL
    return out;
}

// Runs a shell command quietly; answers its exit status.
inline int run(std::string const& command)
{
    return std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
}

} // namespace corvelin::signing
