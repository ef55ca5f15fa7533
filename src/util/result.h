#pragma once

// What can fail returns a Result: its value, or the error that took its place.
// An optional stays for "there may be no value" when that is not a failure.
//
// Header only and free of the application, so every layer, the platform's
// included, may return one.

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvelin {

// Why there is no value: text for the log or for the caller's answer.
struct Error {
    std::string message;
};

// Either a T or an E. Built from either (implicitly, so `return value;` and
// `return Error{...};` both read naturally); value() only when ok(), error()
// only when !ok().
template <class T, class E = Error> class Result {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<E>>,
                  "a value and an error of one type");

public:
    template <class U = T>
    requires(std::constructible_from<T, U&&> && !std::convertible_to<U&&, E>) Result(U&& value)
        : m_state(std::in_place_index<0>, std::forward<U>(value))
    {}
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T const& value() const& { return std::get<0>(m_state); }
    T& value() & { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }

    E const& error() const& { return std::get<1>(m_state); }
    E&& error() && { return std::get<1>(std::move(m_state)); }

private:
    std::variant<T, E> m_state;
};

// Success without a value, or the error.
template <class E> class Result<void, E> {
public:
    Result() = default;
    Result(E error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    E const& error() const& { return std::get<1>(m_state); }
    E&& error() && { return std::get<1>(std::move(m_state)); }

private:
    std::variant<std::monostate, E> m_state;
};

} // namespace corvelin
