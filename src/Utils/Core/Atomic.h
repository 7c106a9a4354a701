#pragma once
#include <atomic>

namespace Utils {

// A word shared between threads for flags and counters: plain (relaxed) loads and
// stores, plus an atomic increment. Gives no ordering for other data: what a flag
// guards needs its own lock. Any thread.
template<class T>
class Atomic
{
public:
    explicit Atomic(T value = T()) : m_value(value) {}
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;

    T Get() const { return m_value.load(std::memory_order_relaxed); }
    void Set(T value) { m_value.store(value, std::memory_order_relaxed); }
    // Returns the value after the increment.
    T Inc() { return m_value.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    std::atomic<T> m_value;
};

} // namespace Utils
