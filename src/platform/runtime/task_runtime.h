#pragma once

// The asynchronous task runtime: a pool of worker threads running detached
// tasks, with timers. Built on standalone Asio.
//
// Thread safety: spawn and spawn_after may be called from any thread, tasks
// included. A task may block its worker (a blocking receive, a lock, a short
// sleep); the pool is sized so that a few such tasks do not starve the rest.

#include <chrono>
#include <functional>
#include <memory>

namespace corvelin::runtime {

class TaskRuntime {
public:
    // Starts worker_count threads (at least two).
    static std::shared_ptr<TaskRuntime> create(unsigned worker_count);
    // The process-wide runtime, created on first use.
    static std::shared_ptr<TaskRuntime> shared();

    virtual ~TaskRuntime() = default;

    // Runs the task on a worker as soon as one is free; nobody waits for it.
    virtual void spawn(std::function<void()> task) = 0;
    // Runs the task on a worker once the delay has passed, without holding a worker meanwhile.
    virtual void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

} // namespace corvelin::runtime
