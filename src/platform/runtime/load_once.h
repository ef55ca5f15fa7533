#pragma once

// A system library's functions, resolved on first use rather than with the program.
//
// Thread safety: `get` may be called from any thread; the first call runs the load, the others
// wait for it and then share what it made.

#include <mutex>
#include <optional>
#include <string>

namespace corvelin::runtime {

template <typename Functions> class LoadOnce {
public:
    // Makes the functions, or nothing with the reason in `failure`.
    using Load = std::optional<Functions> (*)(std::string& failure);
    // Told the reason of a failed load, once.
    using Report = void (*)(std::string const& failure);

    // The functions, or null when the load failed; the load runs once for the life of the process.
    Functions const* get(Load load, Report report)
    {
        std::call_once(m_once, [&] {
            std::string failure;
            m_loaded = load(failure);
            if (!m_loaded)
                report(failure);
        });
        return m_loaded ? &*m_loaded : nullptr;
    }

private:
    std::once_flag m_once;
    std::optional<Functions> m_loaded; // Written once, inside m_once
};

} // namespace corvelin::runtime
