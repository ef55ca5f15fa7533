#pragma once

// A budget of memory, in bytes, that work asks for before it runs: large
// whole-file answers to the page take their turn instead of all being held at
// once. Work that fits beside what is held runs at once; the rest waits, in the
// order it asked, and runs as soon as enough has been given back. Waiting work
// holds no thread. Work larger than the whole budget runs when nothing else
// holds any, so nothing is ever refused here.
//
// Thread safety: any thread. Admitted work runs on a task-runtime worker, never
// inside admit() or inside the release of a grant; a grant may go on any thread.

#include "platform/runtime/task_runtime.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace corvelin::util {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
public:
    // Held by admitted work for as long as its memory is in use: its bytes go
    // back to the budget when the last copy goes.
    using Grant = std::shared_ptr<void const>;

    static std::shared_ptr<MemoryBudget> create(std::size_t capacity,
                                                std::shared_ptr<runtime::TaskRuntime> runtime = nullptr);

    // Runs task on a worker, with the grant of `bytes`, once they fit.
    void admit(std::size_t bytes, std::function<void(Grant)> task);

    // What admitted work holds now.
    std::size_t held() const;

private:
    struct Waiting {
        std::size_t bytes;
        std::function<void(Grant)> task;
    };

    MemoryBudget(std::size_t capacity, std::shared_ptr<runtime::TaskRuntime> runtime)
        : m_capacity(capacity), m_runtime(std::move(runtime))
    {}

    bool fits(std::size_t bytes) const; // with m_mutex held
    void start(std::size_t bytes, std::function<void(Grant)> task);
    void release(std::size_t bytes);

    std::size_t const m_capacity;
    std::shared_ptr<runtime::TaskRuntime> const m_runtime;
    mutable std::mutex m_mutex;
    std::size_t m_held = 0;        // Protected by m_mutex
    std::deque<Waiting> m_waiting; // Protected by m_mutex
};

} // namespace corvelin::util
