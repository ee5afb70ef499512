#pragma once

#include <QString>

#include <optional>
#include <utility>

// Why something failed: a short English reason for the job's log ("no progress for 5 s",
// "HTTP 500", "job file shrank") and, where a caller must tell failures apart, a code of the
// part that failed (an HttpClient error, a save refusal); 0 when there is none.
struct Reason
{
    QString text;
    int code = 0;

    Reason() = default;
    Reason(QString why, int why_code = 0) : text(std::move(why)), code(why_code) {}
    Reason(const char *why, int why_code = 0) : text(QString::fromUtf8(why)), code(why_code) {}
};

// The failed side of a Result, as std::unexpected is of std::expected: `return Fail(...)`.
template <typename E> struct Failure
{
    E error;
};

inline Failure<Reason> Fail(Reason reason)
{
    return {std::move(reason)};
}

// What everything in the client that can fail returns: a value, or the reason it is missing.
// Shaped after C++23's std::expected (has_value, value, error, operator*), which the compilers
// this builds with do not all offer in C++20.
template <typename T, typename E = Reason> class [[nodiscard]] Result
{
public:
    Result(T value) : m_value(std::move(value)) {}
    template <typename F> Result(Failure<F> failure) : m_error(std::move(failure.error)) {}

    bool has_value() const { return m_value.has_value(); }
    explicit operator bool() const { return has_value(); }

    T &value() & { return *m_value; }
    const T &value() const & { return *m_value; }
    T &&value() && { return std::move(*m_value); }
    T &operator*() & { return *m_value; }
    const T &operator*() const & { return *m_value; }
    T *operator->() { return &*m_value; }
    const T *operator->() const { return &*m_value; }
    template <typename U> T value_or(U &&fallback) const
    {
        return m_value ? *m_value : static_cast<T>(std::forward<U>(fallback));
    }

    // The reason; meaningful only when there is no value.
    const E &error() const { return m_error; }

private:
    std::optional<T> m_value;
    E m_error{};
};

// Done, or the reason it was not.
template <typename E> class [[nodiscard]] Result<void, E>
{
public:
    Result() = default;
    template <typename F>
    Result(Failure<F> failure) : m_failed(true), m_error(std::move(failure.error))
    {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    const E &error() const { return m_error; }

private:
    bool m_failed = false;
    E m_error{};
};

using Done = Result<void>;
