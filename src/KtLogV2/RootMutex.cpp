#include "KtLogV2/RootMutex.h"

#include <vector>

namespace KtLogV2 {

namespace {

thread_local int t_depth = 0;
thread_local bool t_running = false;
thread_local std::vector<std::function<void()>> t_deferred;

void RunDeferred()
{
    if (t_running) return;   // an action that logs comes back here; the outer loop goes on
    t_running = true;
    while (!t_deferred.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(t_deferred);
        for (auto& fn : batch) fn();
        batch.clear();   // captured objects die here, still outside the lock
    }
    t_running = false;
}

} // namespace

void RootMutex::lock()
{
    m_mutex.lock();
    ++t_depth;
}

bool RootMutex::try_lock()
{
    if (!m_mutex.try_lock()) return false;
    ++t_depth;
    return true;
}

void RootMutex::unlock()
{
    --t_depth;
    m_mutex.unlock();
    if (t_depth == 0 && !t_deferred.empty()) RunDeferred();
}

void RunAfterRootUnlock(std::function<void()> fn)
{
    if (!fn) return;
    t_deferred.push_back(std::move(fn));
    if (t_depth == 0) RunDeferred();
}

bool RootMutexHeldByThisThread() { return t_depth > 0; }

} // namespace KtLogV2
