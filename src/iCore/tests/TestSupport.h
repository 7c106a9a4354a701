#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "iCore/MsgObject.h"
#include "iCore/MsgThread.h"
#include "iCore/MsgThreadFn.h"
#include "TestSupport/MsgThread.h"

namespace iCoreTest {

// Counts its own destruction: shows whether a message holding it was deleted.
struct Probe
{
    explicit Probe(std::atomic<int>& deleted) : deleted(deleted) {}
    ~Probe() { ++deleted; }
    std::atomic<int>& deleted;
};
using ProbePtr = boost::shared_ptr<Probe>;

// A message object that records what its messages carried, in running order.
class Receiver : public iCore::MsgObject
{
public:
    using iCore::MsgObject::MsgObject;

    void On(int v)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_got.push_back(v);
    }
    void OnProbe(ProbePtr) { ++runs; }

    void Post(int v) { PutMsgToThread(iCore::MakeMsgParam(this, &Receiver::On, v, false), false); }
    void PostProbe(const ProbePtr& p) { PutMsgToThread(iCore::MakeMsgParam(this, &Receiver::OnProbe, p, false), false); }

    std::vector<int> Got()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_got;
    }

    std::atomic<int> runs{0};

private:
    std::mutex m_mutex;
    std::vector<int> m_got;
};

using ::TestSupport::Exec;

// Swallows the exceptions of a thread's messages and counts them.
struct Swallow : iCore::IMsgProcessorErrorHook, Utils::SafeRefServer
{
    void OnMsgError(const std::exception&, iCore::MsgBase*, bool& handled) override
    {
        ++calls;
        handled = true;
    }
    std::atomic<int> calls{0};
};

} // namespace iCoreTest
