#pragma once
#include <atomic>

#include "Utils/Core/IBasicInterface.h"

namespace iCore {

// The identity word of a message destination: non-zero while the object lives, 0 after
// its destruction. Read from any thread (atomic load); written by the owner only.
class ICheckObject
{
public:
    int CheckSignature() const { return m_checkSignature.load(std::memory_order_acquire); }
    // Fatal "signature == m_checkSignature.Get()" when the object's word changed since a
    // message copied it.
    void SignatureCheck(int signature) const;

protected:
    ICheckObject() = default;
    ~ICheckObject() = default;

    std::atomic<int> m_checkSignature{0};
};

// Source of check signatures for new objects. Any thread.
class ICheckGenerator : public Utils::IBasicInterface
{
public:
    virtual int Generate() = 0;
};

} // namespace iCore
