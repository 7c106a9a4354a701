#pragma once
#include <mutex>

#include "Utils/Core/AliveCallback.h"

namespace KtNet {

// The alive callbacks of a socket companion: handlers are wrapped on the user's thread
// (posted requests) and on the network thread, while the network thread may renew them;
// the mutex covers only the copy or replacement of the token, never a handler's run.
class LockedAliveCallback
{
public:
    template<class Sig>
    boost::function<Sig> MakeCallback(const boost::function<Sig>& fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_alive.MakeCallback<Sig>(fn);
    }

    // Owner (network) thread only.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_alive.Reset();
    }

private:
    Utils::AliveCallback<> m_alive;
    std::mutex m_mutex;
};

} // namespace KtNet
