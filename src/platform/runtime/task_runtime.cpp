#include "platform/runtime/task_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace corvelin::runtime {
namespace {

class AsioRuntime final : public TaskRuntime {
public:
    explicit AsioRuntime(unsigned worker_count) : m_work(asio::make_work_guard(m_context))
    {
        for (unsigned i = 0; i < worker_count; ++i)
            m_workers.emplace_back([this] { m_context.run(); });
    }

    ~AsioRuntime() override
    {
        m_work.reset();
        m_context.stop();
        for (auto& worker : m_workers) {
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach();
            else
                worker.join();
        }
    }

    void spawn(std::function<void()> task) override { asio::post(m_context, std::move(task)); }

    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task) override
    {
        auto timer = std::make_shared<asio::steady_timer>(m_context, delay);
        timer->async_wait([timer, task = std::move(task)](std::error_code const& error) {
            if (!error)
                task();
        });
    }

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_workers;
};

} // namespace

std::shared_ptr<TaskRuntime> TaskRuntime::create(unsigned worker_count)
{
    return std::make_shared<AsioRuntime>(std::max(2u, worker_count));
}

std::shared_ptr<TaskRuntime> TaskRuntime::shared()
{
    // Commands, stream tasks and the pre-cache worker may each block a worker
    // for a while, so the pool is wider than the core count.
    // It is never destroyed: a task blocked at exit must not hold up the process.
    static auto* instance =
        new std::shared_ptr<TaskRuntime>(create(std::max(8u, std::thread::hardware_concurrency() * 2)));
    return *instance;
}

} // namespace corvelin::runtime
