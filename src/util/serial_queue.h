#pragma once

// Runs tasks one after another, in the order they were queued, on the task
// runtime's workers; never two at once. Plugins use it to keep the calls of a
// page in call order while their file or bus work stays off the event loop.
//
// Thread safety: push may be called from any thread, tasks included. Each task
// may block its worker for a short while (disk or bus I/O).

#include "platform/runtime/task_runtime.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace corvelin::util {

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    static std::shared_ptr<SerialQueue> create(std::shared_ptr<runtime::TaskRuntime> runtime = nullptr)
    {
        return std::shared_ptr<SerialQueue>(
            new SerialQueue(runtime ? std::move(runtime) : runtime::TaskRuntime::shared()));
    }

    void push(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
            if (m_running)
                return;
            m_running = true;
        }
        m_runtime->spawn([self = shared_from_this()] { self->drain(); });
    }

private:
    explicit SerialQueue(std::shared_ptr<runtime::TaskRuntime> runtime) : m_runtime(std::move(runtime)) {}

    void drain()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_tasks.empty()) {
                    m_running = false;
                    return;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    std::shared_ptr<runtime::TaskRuntime> m_runtime;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks; // Protected by m_mutex
    bool m_running = false;                    // Protected by m_mutex
};

} // namespace corvelin::util
