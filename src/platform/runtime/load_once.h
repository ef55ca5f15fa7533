#pragma once

// A system library's functions, resolved on first use rather than with the program.
//
// Thread safety: `get` may be called from any thread; the first call runs the load, the others
// wait for it and then share what it made.

#include "util/result.h"

#include <mutex>
#include <optional>
#include <string>

namespace corvelin::runtime {

template <typename Functions> class LoadOnce {
public:
    // Makes the functions, or fails with the reason.
    using Load = Result<Functions> (*)();
    // Told the reason of a failed load, once.
    using Report = void (*)(std::string const& failure);

    // The functions, or null when the load failed; the load runs once for the life of the process.
    Functions const* get(Load load, Report report)
    {
        std::call_once(m_once, [&] {
            auto loaded = load();
            if (loaded)
                m_loaded = std::move(loaded).value();
            else
                report(loaded.error().message);
        });
        return m_loaded ? &*m_loaded : nullptr;
    }

private:
    std::once_flag m_once;
    std::optional<Functions> m_loaded; // Written once, inside m_once
};

} // namespace corvelin::runtime
