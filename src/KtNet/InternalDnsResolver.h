#pragma once
#include <string>

#include "KtNet/HostAddr.h"
#include "Utils/Core/AliveCallback.h"
#include "Utils/Core/ThreadContextChecker.h"

namespace KtNet {

// Asynchronous name resolution for a socket companion. Created, used and destroyed on
// the network thread (fatal "Current()" elsewhere); a resolution still running when it
// dies never completes.
template<class Protocol>
class InternalDnsResolver
{
public:
    using Results = typename Protocol::resolver::results_type;
    using Handler = boost::function<void(const boost::system::error_code&, Results)>;

    explicit InternalDnsResolver(boost::asio::io_context& io) : m_resolver(io) {}
    ~InternalDnsResolver() { m_context.Assert(); }

    // The host with the service name when set, else the port in decimal; endpoints come
    // in the order the system's resolver gives them.
    void Resolve(const HostAddr& addr, const Handler& done)
    {
        m_context.Assert();
        const std::string service = addr.Service().empty() ? std::to_string(addr.Port()) : addr.Service();
        m_resolver.async_resolve(addr.Host(), service, m_alive.MakeCallback<void(const boost::system::error_code&, Results)>(done));
    }

private:
    Utils::ThreadContextChecker m_context;
    typename Protocol::resolver m_resolver;
    Utils::AliveCallback<> m_alive;
};

} // namespace KtNet
