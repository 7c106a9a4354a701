#pragma once
#include <any>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace Utils {

// A type-erased value shared by its copies; a default holder holds nothing. The value
// is never changed after construction, so copies may be read from any thread.
class AnyValueHolder
{
public:
    AnyValueHolder() = default;

    template<class T>
    static AnyValueHolder Make(T value)
    {
        AnyValueHolder h;
        h.m_value = boost::make_shared<const std::any>(std::move(value));
        return h;
    }

    bool Empty() const { return !m_value; }

    // The value when it is a T, else null (also for an empty holder).
    template<class T>
    const T* Get() const
    {
        return m_value ? std::any_cast<T>(m_value.get()) : nullptr;
    }

private:
    boost::shared_ptr<const std::any> m_value;
};

} // namespace Utils
