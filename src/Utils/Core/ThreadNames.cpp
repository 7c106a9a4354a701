#include "Utils/Core/ThreadNames.h"

#include <algorithm>
#include <atomic>

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/Core/DelayInit.h"
#include "Utils/Core/StringUtils.h"

namespace Utils {

namespace {
std::atomic<ThreadNames*> g_pThreadNames{nullptr};

// The start-up creates the registry on the main thread, before other threads exist, so
// "main" names the right thread.
DelayInitRegistrar g_threadNamesInit([] { ThreadNames::Instance(); }, -20);
}

ThreadNames::ThreadNames()
{
    m_entries.emplace_back(Platform::CurrentThreadId(), "main");
    ESS::SetThreadTextProvider(&Utils::ThreadText);
}

ThreadNames& ThreadNames::Instance()
{
    // A function-local static makes the creation safe even if a second thread races it.
    static ThreadNames* p = [] {
        auto* inst = new ThreadNames();
        g_pThreadNames.store(inst, std::memory_order_release);
        return inst;
    }();
    ESS_ASSERT(p != 0);
    return *p;
}

bool ThreadNames::Exists() { return g_pThreadNames.load(std::memory_order_acquire) != nullptr; }

void ThreadNames::Register(Platform::ThreadId id, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [id](const auto& e) { return e.first == id; });
    if (it != m_entries.end()) ESS_HALT(L"Duplicate thread ID " + std::to_wstring(id));
    m_entries.emplace_back(id, name);
    m_changes.fetch_add(1, std::memory_order_release);
}

void ThreadNames::Unregister(Platform::ThreadId id)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [id](const auto& e) { return e.first == id; });
    if (it == m_entries.end()) ESS_HALT(L"No thread ID " + std::to_wstring(id));
    m_entries.erase(it);
    m_changes.fetch_add(1, std::memory_order_release);
}

std::string ThreadNames::GetName(Platform::ThreadId id) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& e : m_entries)
        if (e.first == id) return e.second;
    return {};
}

const std::string& ThreadNames::CurrentName() const
{
    // A change between the count's read and the lookup only makes the next call look
    // again. The registry is never destroyed, so one copy per thread is enough.
    thread_local unsigned t_seen = ~0u;
    thread_local std::string t_name;
    const unsigned changes = m_changes.load(std::memory_order_acquire);
    if (changes != t_seen) {
        t_name = GetName(Platform::CurrentThreadId());
        t_seen = changes;
    }
    return t_name;
}

size_t ThreadNames::Count() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_entries.size();
}

std::string ThreadNames::ThreadText(Platform::ThreadId id) const
{
    std::string name = GetName(id);
    if (name.empty()) return std::to_string(id);
    return name + " (" + std::to_string(id) + ")";
}

std::string ThreadText(Platform::ThreadId id)
{
    if (!ThreadNames::Exists()) return std::to_string(id);
    return ThreadNames::Instance().ThreadText(id);
}

} // namespace Utils
