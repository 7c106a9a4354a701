#pragma once
#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

namespace Utils {

// Set-up work that static initialisers defer until the start-up calls DoInit once, on
// the main thread before other threads start; lower priority runs earlier (the program
// uses -20, -10 and 0). No lock: register during static initialisation only. An entry
// registered after DoInit never runs.
class DelayInitHost : boost::noncopyable
{
public:
    struct Entry
    {
        boost::function<void()> m_fn;
        int m_priority;
    };

    DelayInitHost() = default;

    // Ready from any static initialiser, whatever the order of units.
    static DelayInitHost& Instance();

    // Fatal "f" for an empty function.
    void Register(const boost::function<void()>& f, int priority);
    // Runs every entry in ascending priority once, then drops them. A second call is fatal
    // ("!m_initDone"); an initialiser's exception propagates and leaves the host undone.
    void DoInit();

    bool InitDone() const { return m_initDone; }
    size_t EntryCount() const { return m_entries.size(); }

private:
    bool m_initDone = false;
    std::vector<Entry> m_entries;
};

// A static object whose construction registers a delayed initialiser.
class DelayInitRegistrar : boost::noncopyable
{
public:
    template<class F>
    DelayInitRegistrar(const F& fn, int priority)
    {
        DelayInitHost::Instance().Register(boost::function<void()>(fn), priority);
    }
};

} // namespace Utils
