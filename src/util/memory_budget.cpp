/*
 * Hands out bytes of a fixed capacity to tasks in the order they ask. admit reserves the bytes and
 * starts the task, or queues it. start wraps the bytes in a Grant whose deleter calls release,
 * which returns them and admits waiters from the front while they fit. Those waiters are started
 * only after m_mutex is dropped.
 */
#include "util/memory_budget.h"

#include <algorithm>
#include <vector>

namespace corvelin::util {

std::shared_ptr<MemoryBudget> MemoryBudget::create(std::size_t capacity,
                                                   std::shared_ptr<runtime::TaskRuntime> runtime)
{
    return std::shared_ptr<MemoryBudget>(
        new MemoryBudget(capacity, runtime ? std::move(runtime) : runtime::TaskRuntime::shared()));
}

void MemoryBudget::admit(std::size_t bytes, std::function<void(Grant)> task)
{
    {
        std::lock_guard lock(m_mutex);
        // Behind anything that waits, even if these bytes would fit: a large request is not
        // passed by a stream of smaller ones.
        if (!m_waiting.empty() || !fits(bytes)) {
            m_waiting.push_back({bytes, std::move(task)});
            return;
        }
        m_held += bytes;
    }
    start(bytes, std::move(task));
}

std::size_t MemoryBudget::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

bool MemoryBudget::fits(std::size_t bytes) const
{
    // With capacity 100, held 70 admits 30 bytes but not 31. After an oversized grant (held 120),
    // std::min keeps the subtraction from wrapping, so nothing more fits until it is returned.
    return m_held == 0 || bytes <= m_capacity - std::min(m_held, m_capacity);
}

void MemoryBudget::start(std::size_t bytes, std::function<void(Grant)> task)
{
    // The deleter's shared_ptr keeps the budget alive until the last copy of the grant goes.
    Grant grant(this, [self = shared_from_this(), bytes](void const*) { self->release(bytes); });
    m_runtime->spawn(
        [task = std::move(task), grant = std::move(grant)]() mutable { task(std::move(grant)); });
}

void MemoryBudget::release(std::size_t bytes)
{
    std::vector<Waiting> admitted;
    {
        std::lock_guard lock(m_mutex);
        m_held -= bytes;
        while (!m_waiting.empty() && fits(m_waiting.front().bytes)) {
            m_held += m_waiting.front().bytes;
            admitted.push_back(std::move(m_waiting.front()));
            m_waiting.pop_front();
        }
    }
    for (auto& waiting : admitted)
        start(waiting.bytes, std::move(waiting.task));
}

} // namespace corvelin::util
