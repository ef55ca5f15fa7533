#pragma once

// An unbounded first-in first-out channel with any number of senders and one
// receiver. A send never blocks and never fails while the receiver lives; the
// receiver learns that the channel is closed once every sender is gone and the
// queue is empty.
//
// Thread safety: senders and the receiver may be used from any thread; a
// Sender may be copied freely, the Receiver is moved to its one owner.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace corvelin::runtime {

namespace detail {
template <typename T> struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;          // Protected by mutex
    std::size_t sender_count = 0; // Protected by mutex
    bool receiver_alive = true;   // Protected by mutex
};
} // namespace detail

enum class SendResult { Sent, ReceiverGone };

template <typename T> class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->sender_count;
    }
    Sender(Sender const& other) : Sender(other.m_state) {}
    Sender& operator=(Sender const& other)
    {
        if (this != &other) {
            Sender copy(other);
            std::swap(m_state, copy.m_state);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Sender() { release(); }

    SendResult send(T item) const
    {
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive)
                return SendResult::ReceiverGone;
            m_state->items.push_back(std::move(item));
        }
        m_state->ready.notify_one();
        return SendResult::Sent;
    }

private:
    void release()
    {
        if (!m_state)
            return;
        bool last = false;
        {
            std::lock_guard lock(m_state->mutex);
            last = --m_state->sender_count == 0;
        }
        if (last)
            m_state->ready.notify_all();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

enum class TryReceive { Item, Empty, Closed };

template <typename T> class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : m_state(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->items.clear();
    }

    // Blocks until an item arrives; nothing once every sender is gone and the queue is drained.
    std::optional<T> receive()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait(lock, [&] { return !m_state->items.empty() || m_state->sender_count == 0; });
        if (m_state->items.empty())
            return std::nullopt;
        T item = std::move(m_state->items.front());
        m_state->items.pop_front();
        return item;
    }

    // Never waits.
    TryReceive try_receive(T& out)
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->items.empty())
            return m_state->sender_count == 0 ? TryReceive::Closed : TryReceive::Empty;
        out = std::move(m_state->items.front());
        m_state->items.pop_front();
        return TryReceive::Item;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace corvelin::runtime
