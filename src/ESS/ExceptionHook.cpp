#include "ESS/ExceptionHook.h"

#include <algorithm>

#include "ESS/Assert.h"
#include "Platform/Base/WideText.h"

namespace ESS {

namespace {

HooksList* g_pHooksList = nullptr;  // guarded by the ESS mutex; never destroyed
bool g_inAbort = false;             // an abort assertion is passing through the hooks

} // namespace

std::recursive_mutex& EssMutex()
{
    // Never destroyed: a thread may still fail an assertion while statics are torn down.
    static std::recursive_mutex* p = new std::recursive_mutex();
    return *p;
}

ExceptionHook::ExceptionHook() { RegisterHook(this); }

ExceptionHook::~ExceptionHook() { UnregisterHook(this); }

void RegisterHook(ExceptionHook* pHook)
{
    std::lock_guard<std::recursive_mutex> lock(EssMutex());
    if (!g_pHooksList) g_pHooksList = new HooksList();
    ESS_ASSERT(pHook);
    g_pHooksList->Add(pHook);
}

void UnregisterHook(ExceptionHook* pHook)
{
    std::lock_guard<std::recursive_mutex> lock(EssMutex());
    HooksList* pHooksList = g_pHooksList;
    ESS_ASSERT(pHooksList);
    ESS_ASSERT(pHook);
    pHooksList->Remove(pHook);
}

void ProcessHook(const BaseException* pE)
{
    std::lock_guard<std::recursive_mutex> lock(EssMutex());
    ESS_ASSERT(pE);
    if (g_pHooksList) g_pHooksList->Call(pE);
}

void HooksList::Add(ExceptionHook* pHook)
{
    auto p = std::find(m_list.begin(), m_list.end(), pHook);
    ESS_ASSERT(p == m_list.end());
    m_list.push_front(pHook);
}

void HooksList::Remove(ExceptionHook* pHook)
{
    auto p = std::find(m_list.begin(), m_list.end(), pHook);
    ESS_ASSERT(p != m_list.end());
    m_list.erase(p);
}

void HooksList::Call(const BaseException* pE)
{
    for (ExceptionHook* pHook : m_list) {
        try {
            pHook->Hook(pE);
        } catch (const BreakHookChain&) {
            return;
        } catch (const HookRethrow&) {
            throw;
        } catch (const std::exception& e) {
            Abort(&e);
        } catch (...) {
            Abort(nullptr);
        }
    }
}

void HooksList::Abort(const std::exception* pE)
{
    std::wstring msg = L"Exception in exception hook, aborted";
    if (pE) msg += L"\n" + Platform::Utf8ToWide(pE->what());
    // The abort assertion passes through the hooks once; a hook that throws again
    // while it does ends the process without another walk.
    std::lock_guard<std::recursive_mutex> lock(EssMutex());
    const bool reentered = g_inAbort;
    g_inAbort = true;
    struct Reset
    {
        bool saved;
        ~Reset() { g_inAbort = saved; }  // only reached when a HookRethrow leaves
    } reset{reentered};
    FailAssertion(msg, ESS_HERE, !reentered);
}

} // namespace ESS
