#include "iCore/MsgBase.h"

#include <atomic>
#include <mutex>

#include "iCore/IcoreAssert.h"
#include "iCore/MsgObject.h"

namespace iCore {

namespace {

// The thread counter changes under one lock so that the check at the last thread's end
// sees a settled count.
std::mutex& GPLock()
{
    static std::mutex* p = new std::mutex;  // never freed: threads may end during exit
    return *p;
}

std::atomic<int> GThreadCounter{0};
// Live messages examined at the end; messages leave it alone, so it stays 0.
std::atomic<int> Counter{0};

} // namespace

MsgBase::MsgBase(MsgObjectBase* pObject)
    : m_destination(pObject), m_pDest(pObject), m_signature(0)
{
    ICORE_ASSERT_TEXT(pObject, "pObject");
    m_signature = pObject->CheckSignature();
}

MsgBase::~MsgBase() = default;

void MsgBase::CheckDestination() const
{
    // The flag without a virtual call: a destruction from another thread rewrites the
    // object's virtual table before it raises the flag.
    ICORE_ASSERT_TEXT(!m_pDest->DestroyRequestedFlag(), "!m_destination->getDestroyRequested()");
}

bool MsgBase::DestinationDying() const { return m_pDest->DestroyRequestedFlag(); }

void MsgBase::CheckDestinationSignature() const
{
    if (m_signature != 0) m_destination->SignatureCheck(m_signature);
}

void MsgBase::CounterCheck()
{
    ICORE_ASSERT_TEXT(Counter.load() == 0, "Counter.Get() == 0");
}

ThreadMsgCounterChecker::ThreadMsgCounterChecker()
{
    std::lock_guard<std::mutex> lock(GPLock());
    GThreadCounter.fetch_add(1);
}

ThreadMsgCounterChecker::~ThreadMsgCounterChecker()
{
    std::lock_guard<std::mutex> lock(GPLock());
    ICORE_ASSERT_TEXT(GThreadCounter.load() != 0, "GThreadCounter.Get()");
    if (GThreadCounter.fetch_sub(1) == 1) MsgBase::CounterCheck();
}

int ThreadMsgCounterChecker::LiveThreads() { return GThreadCounter.load(); }

} // namespace iCore
