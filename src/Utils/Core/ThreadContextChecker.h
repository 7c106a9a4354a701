#pragma once
#include "Platform/Base/ThreadId.h"

namespace Utils {

// Remembers its owner thread (the constructing one) and asserts that calls come from
// it. Fatal: Assert on another thread ("Current()"), Current on an empty checker
// ("!m_empty"); with checkOnDestroy the destructor runs Assert.
class ThreadContextChecker
{
public:
    explicit ThreadContextChecker(bool checkOnDestroy = true);
    ~ThreadContextChecker();

    // A checker bound to no thread: Assert checks nothing.
    static ThreadContextChecker MakeEmpty();

    bool Current() const;
    void Assert() const;

private:
    bool m_empty;
    Platform::ThreadId m_owner;
    bool m_checkOnDestroy;
};

} // namespace Utils
