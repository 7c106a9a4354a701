/*
 * Runs messages one at a time and releases each when its run ends, by return or by exception.
 * DoProcessMsg records the message as current, tells the profiler if one is set, then executes it;
 * error hooks come next, and the profiler's end call and the release come last.
 */
#include "iCore/MsgProcessor.h"

#include "iCore/IcoreAssert.h"
#include "iCore/MsgBase.h"

namespace iCore {

MsgProcessor::~MsgProcessor()
{
    m_profiler = Utils::SafeRef<IMsgProcessorProfiler>();
    m_runningShared.reset();
    delete m_runningMsg;  // only when destroyed from inside a message
    m_errorHooks.clear();
}

void MsgProcessor::AddErrorHook(IMsgProcessorErrorHook* hook)
{
    ESS_ASSERT(hook);
    m_errorHooks.emplace_back(hook);
}

void MsgProcessor::SetProfiler(IMsgProcessorProfiler* profiler)
{
    m_profiler = Utils::SafeRef<IMsgProcessorProfiler>(profiler);
    m_hasProfiler = profiler != nullptr;
}

void MsgProcessor::DoProcessMsg(MsgBase* pT)
{
    ICORE_ASSERT_TEXT(pT != 0, "pT != 0");
    ICORE_ASSERT_TEXT(m_runningMsg == nullptr, "");

    m_runningMsg = pT;
    // Fixed for the whole run, so the message is released the way it was taken: through the shared
    // pointer or by plain delete.
    const bool profiled = m_hasProfiler;
    if (profiled) {
        m_runningShared.reset(pT);
        m_profiler->OnMsgBegin(m_runningShared);
    }

    // Ends the message on every way out of this call.
    struct End
    {
        MsgProcessor& p;
        bool profiled;
        ~End()
        {
            if (profiled) {
                p.m_profiler->OnMsgEnd(p.m_runningShared);
                p.m_runningMsg = nullptr;
                p.m_runningShared.reset();
            } else {
                MsgBase* msg = p.m_runningMsg;
                p.m_runningMsg = nullptr;
                delete msg;
            }
        }
    } end{*this, profiled};

    try {
        pT->Execute();
    } catch (const std::exception& e) {
        bool handledByAny = false;
        // Later hooks are still asked after one has handled the error: answers of true and false
        // swallow it, two of false rethrow it.
        for (size_t i = 0; i < m_errorHooks.size(); ++i) {
            bool handled = false;
            m_errorHooks[i]->OnMsgError(e, pT, handled);
            if (handled) handledByAny = true;
        }
        if (!handledByAny) throw;
    }
}

} // namespace iCore
