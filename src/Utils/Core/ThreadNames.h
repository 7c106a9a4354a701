#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Base/ThreadId.h"

namespace Utils {

// Process-wide map of thread id -> name, in registration order. Any thread; every
// operation runs under the registry's recursive mutex. Created on first use (or at
// start-up by a delayed initialiser) with the creating thread registered as "main";
// never destroyed.
class ThreadNames
{
public:
    static ThreadNames& Instance();
    static bool Exists();

    // Fatal "Duplicate thread ID <id>" when the id is present.
    void Register(Platform::ThreadId id, const std::string& name);
    // Fatal "No thread ID <id>" when the id is absent.
    void Unregister(Platform::ThreadId id);
    // Empty when the id has no entry.
    std::string GetName(Platform::ThreadId id) const;
    // The calling thread's name (empty when it registered none), from a copy each thread
    // keeps until the next registration or removal: logging asks on every record.
    const std::string& CurrentName() const;
    size_t Count() const;

    // "name (id)" or the decimal id alone when unnamed.
    std::string ThreadText(Platform::ThreadId id) const;

private:
    ThreadNames();
    mutable std::recursive_mutex m_mutex;
    std::vector<std::pair<Platform::ThreadId, std::string>> m_entries;
    std::atomic<unsigned> m_changes{0};  // registrations and removals so far
};

// Thread text of any id: uses the registry only when it already exists.
std::string ThreadText(Platform::ThreadId id);

} // namespace Utils
