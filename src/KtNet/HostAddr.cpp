/*
 * Builds host, service and port values from text or asio addresses and turns numeric ones into
 * asio endpoints without resolving names. HostAddr's constructors parse first and then assert
 * IsConsistent, a rule the endpoint conversion relies on. The separate Addr class only splits
 * "host:port" text.
 */
#include "KtNet/HostAddr.h"

#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "Utils/Core/LexicalCastV2.h"
#include "Utils/Core/ManagedList.h"
#include "Utils/Core/StringUtils.h"

namespace KtNet {

namespace {

template<class Protocol>
bool TryConvertEndPoint(const HostAddr& addr, typename Protocol::endpoint& ep)
{
    ESS_ASSERT(!addr.IsEmpty());
    if (!addr.Service().empty()) return false;
    boost::system::error_code ec;
    // The error_code overload reports a DNS name through ec instead of throwing, and ep is left
    // untouched.
    const auto ip = boost::asio::ip::make_address(addr.Host(), ec);
    if (ec) return false;
    // The cast loses nothing: without a service, a consistent non-empty address has a port in
    // 0..65535.
    ep = typename Protocol::endpoint(ip, static_cast<unsigned short>(addr.Port()));
    return true;
}

} // namespace

HostAddr::Addr::Addr(const boost::asio::ip::address& addr)
{
    boost::system::error_code ec;
    m_host = addr.to_string(ec);
    ESS_ASSERT(!ec);
}

HostAddr::Addr::Addr(const std::string& text)
{
    Utils::ManagedList<std::string> pieces;
    Utils::Split(text, "://", pieces, true);
    if (pieces.Size() == 1) {
        m_host = *pieces[0];
    } else if (pieces.Size() == 2) {
        m_service = *pieces[0];
        m_host = *pieces[1];
    } else {
        ESS_THROW_MSG(ESS::Exception, Utils::Utf8ToUnicode(text) + L" is an incorrect address");
    }
}

HostAddr::HostAddr(const boost::asio::ip::address& addr, int port) : m_addr(addr), m_port(port)
{
    ESS_ASSERT(IsConsistent());
}

HostAddr::HostAddr(const std::string& text, int port) : m_addr(text), m_port(port)
{
    ESS_ASSERT(IsConsistent());
}

HostAddr::HostAddr(SpecHost host, int port) : HostAddr(SpecHost2Str(host), port) {}

std::string HostAddr::SpecHost2Str(SpecHost host)
{
    switch (host) {
    case LoopbackV4: return "127.0.0.1";
    case LoopbackV6: return "::1";
    case BroadcastV4: return "255.255.255.255";
    case AnyV4: return "0.0.0.0";
    case AnyV6: return "::";
    }
    ESS_HALT(L"Wrong enum");
}

bool HostAddr::IsEmpty() const { return m_addr.m_host.empty() && m_addr.m_service.empty() && m_port == -1; }

bool HostAddr::IsConsistent() const
{
    if (IsEmpty()) return true;
    if (!m_addr.m_service.empty()) return m_port != -1;
    // The unsigned cast checks both ends at once, as -1 becomes 4294967295.
    return !m_addr.m_host.empty() && static_cast<unsigned>(m_port) <= 65535u;
}

bool TryConvertTcpEndPoint(const HostAddr& addr, boost::asio::ip::tcp::endpoint& ep)
{
    return TryConvertEndPoint<boost::asio::ip::tcp>(addr, ep);
}

bool TryConvertUdpEndPoint(const HostAddr& addr, boost::asio::ip::udp::endpoint& ep)
{
    return TryConvertEndPoint<boost::asio::ip::udp>(addr, ep);
}

Addr::Addr(const std::string& text, const std::string& defaultIp)
{
    const auto colon = text.find(':');
    std::string portText;
    if (colon != std::string::npos) {
        m_host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        if (defaultIp.empty())
            ESS_THROW_MSG(ESS::Exception, L"Default IP is empty for " + Utils::Utf8ToUnicode(text));
        m_host = defaultIp;
        portText = text;
    }
    m_port = Utils::LexicalCastImpl<int>(portText);
}

} // namespace KtNet
